// Files a user may pick by mistake or receive from someone hostile: pipes and folders with an image's
// name, empty and cut-short files, and tiny files whose headers claim what their bytes cannot hold.
// Each is refused with a text that says what is wrong, without waiting and without a large allocation.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <optional>

#include "app/texture_decode.h"
#include "import/fixtures.h"
#include "import/raster.h"
#include "paging/paging_fixtures.h"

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
  std::vector<std::uint8_t> grey(64 * 48);
  for (std::size_t i = 0; i < grey.size(); ++i) grey[i] = std::uint8_t(i * 13);
  testing::write_jpeg(dir / "photo.jpg", 64, 48, 1, grey);
  const std::vector<std::uint8_t> jpeg = testing::read_bytes(dir / "photo.jpg");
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
      {"empty.jpg", {}, "JPEG 文件 empty.jpg 为空"},
      {"cut.jpg", {jpeg.begin(), jpeg.end() - 40}, "JPEG 文件 cut.jpg 不完整，文件提前结束：Premature end of JPEG file"},
      {"plain.jpg", {'I', 'I', '*', 0}, "JPEG 文件 plain.jpg 无法解码：Not a JPEG file: starts with 0x49 0x49"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_bytes(dir / c.name, c.bytes);
    EXPECT_EQ(import_source(dir / c.name).error(), c.message);
  }
  // The intact files import.
  testing::write_bytes(dir / "whole.png", png);
  EXPECT_TRUE(import_source(dir / "whole.png").ok());
  EXPECT_TRUE(import_source(dir / "photo.jpg").ok());
}

// The process's peak resident memory in bytes, and resetting it to the present use (Linux 4.0 on);
// nothing where the system does not offer them.
std::optional<std::uint64_t> peak_resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return std::nullopt;
}
bool reset_peak_resident() { return static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5" << std::flush); }

// A few hundred bytes whose headers claim images of gigabytes, or chunk layouts their bytes cannot
// hold: each is refused with its text, and the import's peak memory stays far below what the
// claimed size would have cost.
TEST(HostileImport, OversizedClaimsAreRefusedWithoutALargeAllocation) {
  TempDir dir;
  auto tiff = [](std::uint32_t w, std::uint32_t h, int bits, std::uint64_t compression) {
    CraftedTiff t = CraftedTiff::grey(w, h, bits);
    t.set(259, 3, {compression});
    t.chunks = {std::vector<std::uint8_t>(16, 1)};
    return t.bytes();
  };
  CraftedTiff shared_tiles = CraftedTiff::grey(100000, 100000, 16);
  shared_tiles.tiled = true;
  shared_tiles.tags.erase(278);
  shared_tiles.set(259, 3, {8});
  shared_tiles.set(339, 3, {2});
  shared_tiles.set(322, 3, {16384});
  shared_tiles.set(323, 3, {16384});
  shared_tiles.chunks = {std::vector<std::uint8_t>(16, 1)};
  shared_tiles.adjust = [](std::vector<std::uint64_t>& offsets, std::vector<std::uint64_t>& counts) {
    offsets.assign(49, offsets[0]);  // every tile on the same 16 bytes
    counts.assign(49, counts[0]);
  };
  CraftedTiff one_row_strips = CraftedTiff::grey(1000000, 1000000, 8);
  one_row_strips.set(278, 4, {1});
  one_row_strips.chunks = {std::vector<std::uint8_t>(16, 1)};
  CraftedTiff far = CraftedTiff::grey(20, 20, 4);
  far.chunks = {std::vector<std::uint8_t>(16, 1)};
  far.adjust = [](std::vector<std::uint64_t>& offsets, std::vector<std::uint64_t>& counts) {
    offsets[0] = 1000000000;
    counts[0] = 200;
  };
  std::vector<std::uint8_t> jpeg;
  {
    testing::write_jpeg(dir / "small.jpg", 16, 16, 1, std::vector<std::uint8_t>(256, 90));
    jpeg = testing::read_bytes(dir / "small.jpg");
    for (std::size_t i = 0; i + 9 < jpeg.size(); ++i) {
      if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
        jpeg[i + 5] = 0x40, jpeg[i + 6] = 0x00, jpeg[i + 7] = 0x40, jpeg[i + 8] = 0x00;  // 16384 x 16384
        break;
      }
    }
  }
  // Chunks and segments of padding that hold no image data make a file long enough for its claim.
  auto with_png_chunk = [](std::vector<std::uint8_t> png, const char* type, std::size_t size, std::uint8_t fill) {
    std::vector<std::uint8_t> chunk = {std::uint8_t(size >> 24), std::uint8_t(size >> 16), std::uint8_t(size >> 8),
                                       std::uint8_t(size)};
    chunk.insert(chunk.end(), type, type + 4);
    chunk.resize(chunk.size() + size, fill);
    const std::uint32_t crc = static_cast<std::uint32_t>(::crc32(0, chunk.data() + 4, static_cast<uInt>(size + 4)));
    chunk.insert(chunk.end(), {std::uint8_t(crc >> 24), std::uint8_t(crc >> 16), std::uint8_t(crc >> 8), std::uint8_t(crc)});
    png.insert(png.begin() + 33, chunk.begin(), chunk.end());  // after the header chunk
    return png;
  };
  const std::vector<std::uint8_t> claim = testing::png_bytes(16384, 16384, 4, {0, 0, 0, 0});
  std::vector<std::uint8_t> commented = jpeg;
  for (int i = 0; i < 9; ++i) {
    std::vector<std::uint8_t> segment = {0xFF, 0xFE, 0xFF, 0xFF};
    segment.resize(65537, 'x');
    commented.insert(commented.begin() + 2, segment.begin(), segment.end());  // after the start of image
  }
  std::vector<std::uint8_t> trailing = jpeg;
  trailing.resize(trailing.size() + 600000, 0);  // after the end of image
  const std::string tiff_fault = " 不完整或已损坏：";
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string message;
  };
  const Case cases[] = {
      {"strip.tif", tiff(1000000, 1000000, 8, 1), "TIFF 文件 strip.tif" + tiff_fault + "TIFF 分块数据量与图像尺寸不符"},
      {"rows.tif", one_row_strips.bytes(), "TIFF 文件 rows.tif" + tiff_fault + "TIFF 分块索引不完整"},
      {"nibbles.tif", tiff(16384, 16384, 4, 1), "TIFF 文件 nibbles.tif" + tiff_fault + "TIFF 分块数据量与图像尺寸不符"},
      {"zstd.tif", tiff(16384, 16384, 8, 50000), "TIFF 文件 zstd.tif" + tiff_fault + "TIFF 分块数据量与图像尺寸不符"},
      {"deflate.tif", tiff(20000, 20000, 16, 8), "TIFF 文件 deflate.tif" + tiff_fault + "TIFF 分块数据量与图像尺寸不符"},
      {"tiles.tif", shared_tiles.bytes(), "TIFF 文件 tiles.tif" + tiff_fault + "TIFF 分块数据量与图像尺寸不符"},
      {"far.tif", far.bytes(), "TIFF 文件 far.tif" + tiff_fault + "TIFF 分块数据超出文件范围"},
      {"huge.png", testing::png_bytes(0x7FFFFFFF, 0x7FFFFFFF, 4, {0, 0, 0, 0}),
       "图像尺寸 2147483647×2147483647 不受支持（此格式范围 2×2 至 81200×81200）"},
      {"wide.png", testing::png_bytes(81200, 81200, 4, {0, 0, 0, 0}), "PNG 文件 wide.png 不完整：数据不足以构成 81200×81200 的图像"},
      {"text.png", with_png_chunk(claim, "tEXt", 270000, 'x'), "PNG 文件 text.png 不完整：数据不足以构成 16384×16384 的图像"},
      {"junk.png", with_png_chunk(claim, "IDAT", 270000, 0), "PNG 文件 junk.png 无法解码：IDAT: unknown compression method"},
      {"huge.jpg", jpeg, "JPEG 文件 huge.jpg 不完整：数据不足以构成 16384×16384 的图像"},
      {"comment.jpg", commented, "JPEG 文件 comment.jpg 不完整：数据不足以构成 16384×16384 的图像"},
      {"trailing.jpg", trailing,
       "JPEG 文件 trailing.jpg 不完整，图像数据提前结束：Corrupt JPEG data: premature end of data segment"},
      {"huge.asc", {}, "ASC 网格数量或 cellsize 无效"},
  };
  const bool measured = reset_peak_resident() && peak_resident_bytes();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name).ends_with(".asc")) {
      testing::write_text(dir / c.name, "ncols 81200\nnrows 81200\n1 2 3 4\n");
    } else {
      testing::write_bytes(dir / c.name, c.bytes);
    }
    reset_peak_resident();
    const std::optional<std::uint64_t> before = peak_resident_bytes();
    EXPECT_EQ(import_source(dir / c.name).error(), c.message);
    if (measured) {
      EXPECT_LT(*peak_resident_bytes() - *before, std::uint64_t{64} << 20);
    }
  }
  if (!measured) GTEST_SKIP() << "the system does not report peak memory; only the messages were checked";
}

}  // namespace
}  // namespace brelmanto
