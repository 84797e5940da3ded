/*
 * Checks the helpers around source files: number parsing, extension rules, the JPEG pixel limit
 * and the reading of ASC text. Each is called directly. The last test reuses one file and enlarges
 * it step by step, so its steps must stay in order.
 */
#include "import/source_files.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "import/fixtures.h"

namespace brelmanto {
namespace {

using testing::TempDir;

TEST(SourceFiles, ParsesOwnedNumbers) {
  EXPECT_EQ(parse_owned_f64(std::string(" -9999\0", 7)), -9999.0);
  // The explicit length keeps the NULs, at which a plain literal would be cut; NULs and white
  // space are dropped at both ends.
  EXPECT_EQ(parse_owned_f64(std::string("\0\0 1.5e3\t\0", 10)), 1500.0);
  EXPECT_TRUE(std::isnan(*parse_owned_f64("NaN")));
  EXPECT_EQ(parse_owned_f64("-Infinity"), -INFINITY);
  EXPECT_EQ(parse_owned_f64("+.5"), 0.5);
  EXPECT_EQ(parse_owned_f64("\u3000 7 \u2003"), 7.0);  // Unicode white space
  EXPECT_EQ(parse_owned_f64("1e999"), INFINITY);
  for (const char* bad : {"1,5", "", "0x10", "nan(1)", "1e", ".", "1 2", "- 1"}) {
    EXPECT_FALSE(parse_owned_f64(bad)) << bad;
  }
}

TEST(SourceFiles, ExtensionRules) {
  EXPECT_TRUE(is_tiff_path("D:/data/terrain.TIF"));
  EXPECT_TRUE(is_tiff_path("a.b.tiff"));
  EXPECT_FALSE(is_tiff_path(".tif"));
  EXPECT_FALSE(is_tiff_path("terrain.tif.bak"));
  EXPECT_FALSE(is_tiff_path("terrain"));
  EXPECT_FALSE(is_tiff_path("dir/.."));
  EXPECT_FALSE(is_tiff_path(std::string("x.ti\xFF")));
  EXPECT_EQ(lowercase_extension("photo.JPEG"), "jpeg");
  EXPECT_EQ(lowercase_extension("name."), "");
  EXPECT_EQ(lowercase_extension("noext"), "");
  // A byte that is not valid UTF-8 becomes U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(lowercase_extension(std::string("a.T\xFF")), "t\xEF\xBF\xBD");
  EXPECT_EQ(file_name_text(std::string("/x/b\xFFz.png")), "b\xEF\xBF\xBDz.png");
}

TEST(SourceFiles, JpegPixelLimit) {
  EXPECT_TRUE(check_jpeg_pixel_limit(16384, 16384).ok());
  // 16384 × 16384 = 268435456 pixels still pass; another 16384 do not.
  EXPECT_EQ(check_jpeg_pixel_limit(16384, 16385).error(), "JPEG 超出整图解码范围，请转换为 PNG 或分块 TIFF");
}

// The text limit is exact, and the UTF-8 test comes before the size test.
TEST(SourceFiles, AscTextLimit) {
  TempDir dir;
  const std::string head = "ncols 2\nnrows 2\n1 2 3 4\n";
  {
    std::ofstream out(dir / "exact.asc", std::ios::binary);
    out << head;
    const std::string spaces(1 << 20, ' ');
    // Spaces pad the text to exactly the limit, and writing 1 MiB at a time avoids holding it all
    // in memory.
    std::uint64_t left = kAscTextLimit - head.size();
    while (left > 0) {
      const std::size_t n = std::min<std::uint64_t>(left, spaces.size());
      out.write(spaces.data(), static_cast<std::streamsize>(n));
      left -= n;
    }
  }
  auto exact = read_asc_text(dir / "exact.asc");
  ASSERT_TRUE(exact.ok()) << exact.error();
  EXPECT_EQ(exact->name, "exact.asc");

  std::filesystem::resize_file(dir / "exact.asc", kAscTextLimit + 1);  // one NUL more
  EXPECT_EQ(read_asc_text(dir / "exact.asc").error(), "ASC 文本超过 256 MiB，请转换为分块 TIFF");

  // A two-byte character cut by the limit reads as invalid UTF-8.
  {
    std::fstream f(dir / "exact.asc", std::ios::binary | std::ios::in | std::ios::out);
    // The two bytes land at offsets limit and limit + 1. A reader that stops after limit + 1 bytes
    // gets only the first, so the text is already invalid when its size would be judged.
    f.seekp(static_cast<std::streamoff>(kAscTextLimit));
    f.write("\xC3\xA9", 2);
  }
  EXPECT_EQ(read_asc_text(dir / "exact.asc").error(), "stream did not contain valid UTF-8");
  EXPECT_EQ(read_asc_text(dir / "missing.asc").error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace brelmanto
