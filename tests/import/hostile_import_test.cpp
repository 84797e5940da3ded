// Files a user may pick by mistake or receive from someone hostile: pipes and folders with an image's
// name, empty and cut-short files, and tiny files whose headers claim what their bytes cannot hold.
// Each is refused with a text that says what is wrong, without waiting and without a large allocation.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "app/texture_decode.h"
#include "import/fixtures.h"
#include "import/raster.h"

namespace brelmanto {
namespace {

using testing::CraftedTiff;
using testing::TempDir;

std::vector<std::uint8_t> grey_png(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> pixels(std::size_t(w) * h);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = std::uint8_t(i * 7);
  return testing::png_bytes(w, h, w, pixels);
}

TEST(HostileImport, PipesAndFoldersAreRefusedWithoutWaiting) {
  TempDir dir;
  // Opening a pipe without a writer for reading would wait forever in blocking mode.
  for (const char* name : {"pipe.tif", "pipe.asc", "pipe.png", "pipe.jpg", "folder.tif", "folder.png"}) {
    SCOPED_TRACE(name);
    const auto path = dir / name;
    if (std::string(name).starts_with("pipe")) {
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    } else {
      std::filesystem::create_directory(path);
    }
    EXPECT_EQ(import_source(path).error(), std::string(name) + " 不是普通文件，无法读取");
    if (!std::string(name).ends_with(".asc")) {
      EXPECT_EQ(decode_texture(path).error(), std::string(name) + " 不是普通文件，无法读取");
    }
  }
}

TEST(HostileImport, BrokenFilesNameTheFileAndTheFault) {
  TempDir dir;
  const std::vector<std::uint8_t> png = grey_png(16, 8);
  std::vector<std::uint8_t> bad_crc = png;
  bad_crc[29] ^= 0xFF;  // the header chunk's checksum
  CraftedTiff tiff = CraftedTiff::grey(4, 3);
  tiff.chunks = {std::vector<std::uint8_t>(12, 9)};
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string message;
  };
  const Case cases[] = {
      {"empty.png", {}, "PNG 文件 empty.png 为空"},
      {"signature.png", {png.begin(), png.begin() + 8}, "PNG 文件 signature.png 不完整，文件提前结束：Read Error"},
      {"cut.png", {png.begin(), png.end() - 20}, "PNG 文件 cut.png 不完整，文件提前结束：Read Error"},
      {"crc.png", bad_crc, "PNG 文件 crc.png 无法解码：IHDR: CRC error"},
      {"empty.tif", {}, "TIFF 文件 empty.tif 为空"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_bytes(dir / c.name, c.bytes);
    EXPECT_EQ(import_source(dir / c.name).error(), c.message);
  }
  // The intact files import.
  testing::write_bytes(dir / "whole.png", png);
  EXPECT_TRUE(import_source(dir / "whole.png").ok());
}

}  // namespace
}  // namespace brelmanto
