/*
 * Exercises a PNG writer that asks a renderer callback for its pixels block by block and puts the
 * finished file in the target's place at the end. A fake renderer returns a known pattern and
 * records its calls, so the requested blocks, the raw chunk layout and the pixels decoded by
 * libpng can each be compared with computed values. Other tests stop the write at chosen points,
 * by a bad argument, a failing or short block, a process exit or taken temporary names, and then
 * look at the folder. Each writing test has its own scratch folder, so a listing shows just what
 * the writer left there.
 */
#include "export/png_output.h"

#include <gtest/gtest.h>
#include <png.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>

#include <nlohmann/json.hpp>

#include "export/export_test_util.h"

namespace brelmanto {
namespace {

using test::FakeRegionRenderer;
using test::ScratchDir;

// One PNG chunk without its length field and checksum.
struct Chunk {
  std::string type;
  std::string data;
};

// After the 8-byte signature, each chunk is a 4-byte big-endian length, a 4-byte type, the data
// and a 4-byte checksum, hence the step of 12 + length. Checksums are not compared here.
std::vector<Chunk> png_chunks(const std::string& file) {
  std::vector<Chunk> chunks;
  EXPECT_EQ(file.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  std::size_t at = 8;
  while (at + 12 <= file.size()) {
    const auto* p = reinterpret_cast<const unsigned char*>(file.data() + at);
    const std::size_t length = (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) | (std::size_t{p[2]} << 8) | p[3];
    chunks.push_back({file.substr(at + 4, 4), file.substr(at + 8, length)});
    at += 12 + length;
  }
  // Fails for stray bytes after the last chunk and also for a length that runs past the end, since
  // substr cuts the data short but the position still moves by the full length.
  EXPECT_EQ(at, file.size());
  return chunks;
}

// Decodes with libpng, keeping 16-bit samples as stored (big-endian).
std::vector<std::uint8_t> decode_png(const std::filesystem::path& path, std::uint32_t& w, std::uint32_t& h,
                                     int& depth, int& color) {
  FILE* f = std::fopen(path.c_str(), "rb");
  EXPECT_NE(f, nullptr);
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  std::vector<std::uint8_t> pixels;
  // libpng reports an error by jumping back to this point, so both the read struct and the file
  // must be released here. The vector is declared above so that the jump does not leave its scope.
  if (setjmp(png_jmpbuf(png))) {
    ADD_FAILURE() << "libpng refused the file";
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(f);
    return {};
  }
  png_init_io(png, f);
  png_read_info(png, info);
  w = png_get_image_width(png, info);
  h = png_get_image_height(png, info);
  depth = png_get_bit_depth(png, info);
  color = png_get_color_type(png, info);
  const std::size_t row = png_get_rowbytes(png, info);
  pixels.resize(row * h);
  // One pass over the rows is enough because the image is not interlaced, which the IHDR
  // comparison in the layout test confirms.
  for (std::uint32_t y = 0; y < h; ++y) png_read_row(png, pixels.data() + y * row, nullptr);
  // Reads on through IEND, so damage after the last row also ends in the error branch.
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(f);
  return pixels;
}

TEST(PngOutputTest, BandRows) {
  // In each case rows times bytes stays within 25165824: 2 x 12582912 reaches it exactly, and one
  // more byte per row leaves a single row. Short rows stop at 128. The count is not the plain
  // quotient: 125 rows of 200000 bytes would fit, yet 124 are expected.
  const std::pair<std::uint64_t, std::uint32_t> cases[] = {
      {4400, 128}, {200000, 124}, {974400, 24}, {1948800, 12}, {12582912, 2}, {12582913, 1}, {25165824, 1},
  };
  for (auto [row_bytes, rows] : cases) EXPECT_EQ(png_band_rows(row_bytes), rows) << row_bytes;
}

TEST(PngOutputTest, WritesThePixelsWithTheFixedChunkLayout) {
  for (std::uint32_t depth : {8u, 16u}) {
    SCOPED_TRACE(depth);
    ScratchDir dir;
    const std::uint32_t W = 1100, H = 300;
    FakeRegionRenderer fake;
    fake.bit_depth = depth;
    const auto target = dir / "terrain.png";
    const Status s = write_png_image(W, H, depth, target, fake.renderer());
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_EQ(dir.names(), std::vector<std::string>{"terrain.png"});

    // Bands of 128 rows (fewer at the bottom), blocks of at most 1024 columns.
    const std::uint32_t band = 128;  // 4400 or 8800 bytes per row
    std::vector<FakeRegionRenderer::Call> expected_calls;
    // 300 rows make bands of 128, 128 and 44, and 1100 columns make blocks of 1024 and 76, so six
    // calls are expected, left to right and then down.
    for (std::uint32_t y = 0; y < H; y += band) {
      const std::uint32_t rows = std::min(band, H - y);
      expected_calls.push_back({0, y, 1024, rows});
      expected_calls.push_back({1024, y, 76, rows});
    }
    ASSERT_EQ(fake.calls.size(), expected_calls.size());
    for (std::size_t i = 0; i < expected_calls.size(); ++i) {
      EXPECT_EQ(fake.calls[i].x, expected_calls[i].x);
      EXPECT_EQ(fake.calls[i].y, expected_calls[i].y);
      EXPECT_EQ(fake.calls[i].w, expected_calls[i].w);
      EXPECT_EQ(fake.calls[i].h, expected_calls[i].h);
    }

    const std::vector<Chunk> chunks = png_chunks(test::read_file(target));
    ASSERT_GE(chunks.size(), 5u);
    EXPECT_EQ(chunks[0].type, "IHDR");
    // 00 00 04 4c is 1100 and 00 00 01 2c is 300. After the depth come colour type 6, which is
    // RGBA, and zeros for compression, filter and interlace. The explicit lengths keep the zero
    // bytes in the strings.
    EXPECT_EQ(chunks[0].data, std::string("\0\0\x04\x4c\0\0\x01\x2c", 8) + static_cast<char>(depth) +
                                  std::string("\x06\0\0\0", 4));
    EXPECT_EQ(chunks[1].type, "sRGB");
    EXPECT_EQ(chunks[1].data, std::string("\x01", 1));
    EXPECT_EQ(chunks[2].type, "gAMA");
    EXPECT_EQ(chunks[2].data, std::string("\0\0\xb1\x8f", 4));  // 45455
    EXPECT_EQ(chunks.back().type, "IEND");
    EXPECT_TRUE(chunks.back().data.empty());
    for (std::size_t i = 3; i + 1 < chunks.size(); ++i) {
      EXPECT_EQ(chunks[i].type, "IDAT");
      // Every IDAT but the last must be filled to exactly 4096 bytes. The last holds whatever
      // remains, but is not empty.
      if (i + 2 < chunks.size()) {
        EXPECT_EQ(chunks[i].data.size(), 4096u);
      } else {
        EXPECT_GT(chunks[i].data.size(), 0u);
        EXPECT_LE(chunks[i].data.size(), 4096u);
      }
    }

    std::uint32_t w = 0, h = 0;
    int bit_depth = 0, color = 0;
    const std::vector<std::uint8_t> pixels = decode_png(target, w, h, bit_depth, color);
    ASSERT_EQ(w, W);
    ASSERT_EQ(h, H);
    EXPECT_EQ(bit_depth, static_cast<int>(depth));
    EXPECT_EQ(color, PNG_COLOR_TYPE_RGBA);
    // Differences are counted and checked once, because an expectation for each of the 1320000
    // samples would flood the log on failure.
    std::size_t mismatches = 0, i = 0;
    for (std::uint32_t y = 0; y < H; ++y) {
      for (std::uint32_t x = 0; x < W; ++x) {
        for (int c = 0; c < 4; ++c) {
          const std::uint16_t v = test::pattern_sample(x, y, c, depth);
          if (depth == 16) {
            // Stored big-endian: the renderer's bytes 34 12 become 12 34.
            mismatches += pixels[i] != (v >> 8) || pixels[i + 1] != (v & 0xFF);
            i += 2;
          } else {
            mismatches += pixels[i++] != v;
          }
        }
      }
    }
    EXPECT_EQ(mismatches, 0u);
  }
}

TEST(PngOutputTest, RefusesBadRequests) {
  ScratchDir dir;
  FakeRegionRenderer fake;
  EXPECT_EQ(write_png_image(10, 10, 12, dir / "a.png", fake.renderer()).error(), "PNG 位深必须为 8 或 16");
  EXPECT_EQ(write_png_image(0, 10, 8, dir / "a.png", fake.renderer()).error(), "PNG 输出尺寸超出范围");
  EXPECT_EQ(write_png_image(10, 243601, 8, dir / "a.png", fake.renderer()).error(), "PNG 输出尺寸超出范围");
  // Joining with an empty name leaves a path that ends in a separator and so has no file name.
  EXPECT_EQ(write_png_image(10, 10, 8, dir.path() / "", fake.renderer()).error(), "导出文件名无效");
  // A folder that does not exist: the system's text alone.
  EXPECT_EQ(write_png_image(10, 10, 8, dir / "missing" / "a.png", fake.renderer()).error(),
            std::system_category().message(ENOENT) + " (os error 2)");
  // Each request was refused before a block was rendered or a temporary file left in the folder.
  EXPECT_TRUE(fake.calls.empty());
  EXPECT_TRUE(dir.names().empty());
}

TEST(PngOutputTest, FailureLeavesTheOldTargetAndNoTemporary) {
  ScratchDir dir;
  const auto target = dir / "map.png";
  test::write_file(target, "old image");

  // Cancellation in the second band: the region renderer's text is passed on unchanged.
  FakeRegionRenderer cancelled;
  // The first band takes two calls, one per block, so the third call is the first block of the
  // second band. By then one band has already been handed over.
  cancelled.fail_at_call = 3;
  cancelled.on_call = [&] { EXPECT_EQ(test::read_file(target), "old image"); };
  EXPECT_EQ(write_png_image(1100, 300, 8, target, cancelled.renderer()).error(), "已取消导出");

  // A block of the wrong size.
  ExportRegionRenderer short_block = [](std::uint32_t, std::uint32_t, std::uint32_t w,
                                        std::uint32_t h) -> Result<std::vector<std::uint8_t>> {
    // One byte short of RGBA at 8 bits: 20 x 20 x 4 - 1 = 1599 bytes instead of 1600.
    return std::vector<std::uint8_t>(std::size_t{w} * h * 4 - 1);
  };
  EXPECT_EQ(write_png_image(20, 20, 8, target, short_block).error(), "PNG 渲染分块尺寸无效");

  EXPECT_EQ(test::read_file(target), "old image");
  EXPECT_EQ(dir.names(), std::vector<std::string>{"map.png"});

  // Success replaces it; during the write the old content stays in place.
  FakeRegionRenderer good;
  good.on_call = [&] { EXPECT_EQ(test::read_file(target), "old image"); };
  ASSERT_TRUE(write_png_image(20, 20, 8, target, good.renderer()).ok());
  EXPECT_NE(test::read_file(target), "old image");
  EXPECT_EQ(dir.names(), std::vector<std::string>{"map.png"});
}

TEST(PngOutputTest, ProcessDyingMidWriteLeavesOnlyThePartFile) {
  ScratchDir dir;
  const auto target = dir / "crash.png";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, which runs no destructors, so the writer gets no chance to
  // remove its temporary file. Status 0 means it ended inside the renderer callback, 1 that the
  // write returned first.
  if (child == 0) {
    FakeRegionRenderer dying;
    dying.on_call = [&] {
      if (dying.calls.size() == 3) ::_exit(0);
    };
    (void)write_png_image(1100, 300, 8, target, dying.renderer());
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  const std::vector<std::string> names = dir.names();
  ASSERT_EQ(names.size(), 1u);
  // The temporary name is a dot, the target's name, the process id, a counter and .part. The
  // target itself must not exist, as the write never finished.
  EXPECT_TRUE(std::regex_match(names[0], std::regex("\\.crash\\.png\\." + std::to_string(child) + "\\.\\d+\\.part")))
      << names[0];
}

TEST(PngOutputTest, TemporaryNameAllocationGivesUpAfterThirtyTwoExistingNames) {
  ScratchDir dir;
  const auto target = dir / "busy.png";
  const std::uint64_t next = export_temp_counter(ExportFileKind::png).load();
  // Takes the names for counter values next to next + 31, so all thirty-two attempts of the
  // following write meet an existing file.
  for (std::uint64_t seq = next; seq < next + 32; ++seq) test::write_file(dir / temp_file_name(target, seq), "");
  FakeRegionRenderer fake;
  EXPECT_EQ(write_png_image(4, 4, 8, target, fake.renderer()).error(), "无法分配 PNG 临时文件");
  EXPECT_FALSE(std::filesystem::exists(target));
  // The next name is free again.
  ASSERT_TRUE(write_png_image(4, 4, 8, target, fake.renderer()).ok());
  EXPECT_TRUE(std::filesystem::exists(target));
}

}  // namespace
}  // namespace brelmanto
