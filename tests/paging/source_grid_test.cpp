// Window reads and row scans of sources reopened from their files.
#include "paging/source_grid.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <tuple>

#include "import/source_files.h"
#include "paging/paged_source.h"
#include "paging/paging_fixtures.h"

namespace brelmanto {
namespace {

using testing::TempDir;

PagedSource open_source(const std::filesystem::path& path) {
  auto opened = open_paged_source(path, {0.0, 1.0}, 1, 1.0f, 0, kSessionChunkBudget);
  // EXPECT rather than ASSERT, since gtest's ASSERT macros return void and cannot stand in a
  // function with a result.
  EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.error());
  return std::move(opened).value();
}

// A step to the right adds 7 and a new row adds 1 more, modulo 256, so a window read one row off
// shows other values: at width 1030 the pixel below differs by 7 * 1030 + 1 = 7211, which is 43
// modulo 256.
std::vector<std::uint8_t> grey_ramp(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> v(std::size_t(w) * h);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = std::uint8_t(i * 7 + i / w);
  return v;
}

TEST(SourceWindow, LimitsOfWholeImageAndTiffWindows) {
  TempDir dir;
  const auto png = dir / "big.png";
  testing::write_png(png, 1030, 1025, 8, PNG_COLOR_TYPE_GRAY, grey_ramp(1030, 1025));
  PagedSource source = open_source(png);
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  const std::string refused = "源窗口超出范围或内存上限";
  struct Case {
    std::uint32_t x, y, w, h;
    bool ok;
  };
  // 1024 x 1024 is 1048576 values and is accepted; one more column still lies inside the image but
  // makes 1049600 and is refused for its size. Width 1030 from column 1 ends at 1031, past the
  // image. kMax + 1 is 0 in 32 bits, so a wrapped sum would pass for a window inside it. The last
  // case is the bottom right pixel.
  for (const Case& c : {Case{0, 0, 1024, 1024, true}, Case{0, 0, 1025, 1024, false}, Case{0, 0, 0, 1, false},
                        Case{1, 0, 1030, 1, false}, Case{kMax, 0, 1, 1, false}, Case{1029, 1024, 1, 1, true}}) {
    auto window = read_source_window(source, c.x, c.y, c.w, c.h);
    ASSERT_EQ(window.ok(), c.ok) << c.x << "," << c.y << " " << c.w << "x" << c.h;
    if (!c.ok) {
      EXPECT_EQ(window.error(), refused);
    }
  }
  // A window ending at the last column holds a decoded value everywhere.
  auto edge = read_source_window(source, 1000, 3, 30, 4);
  ASSERT_TRUE(edge.ok());
  const auto bytes = grey_ramp(1030, 1025);
  for (std::uint32_t r = 0; r < 4; ++r) {
    for (std::uint32_t c = 0; c < 30; ++c) {
      // Grey bytes come back divided by 255. The first one checked is byte 3 * 1030 + 1000 = 4090,
      // which grey_ramp made (4090 * 7 + 3) mod 256 = 217, so the window holds about 0.851.
      EXPECT_FLOAT_EQ((*edge)[r * 30 + c], bytes[(3 + r) * 1030 + 1000 + c] / 255.0f);
    }
  }

  const auto tif = dir / "small.tif";
  testing::make_tiff({.width = 8, .height = 4, .values = testing::ramp(8, 4)}).write(tif);
  PagedSource tiff = open_source(tif);
  // On a TIFF source the overflow of x + w has its own message, while the empty window below
  // shares the other refusal.
  auto overflow = read_source_window(tiff, kMax, 0, 1, 1);
  ASSERT_FALSE(overflow.ok());
  EXPECT_EQ(overflow.error(), "源窗口坐标溢出");
  auto empty = read_source_window(tiff, 0, 0, 0, 1);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error(), refused);
  auto whole = read_source_window(tiff, 0, 0, 8, 4);
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(*whole, testing::ramp(8, 4));
}

TEST(SourceRows, InterlacedPngArrivesPassByPassAndAssemblesTheSameWindow) {
  TempDir dir;
  const std::vector<std::uint8_t> pixels = {10, 20, 30, 40, 50, 60, 70, 80, 90};
  testing::write_png(dir / "plain.png", 3, 3, 8, PNG_COLOR_TYPE_GRAY, pixels, false);
  testing::write_png(dir / "adam7.png", 3, 3, 8, PNG_COLOR_TYPE_GRAY, pixels, true);
  PagedSource interlaced = open_source(dir / "adam7.png");
  std::vector<std::tuple<std::uint32_t, std::uint32_t, std::size_t>> pieces;
  ASSERT_TRUE(for_each_source_row(interlaced, [&](std::uint32_t x0, std::uint32_t y, std::span<const double> v) {
                pieces.emplace_back(x0, y, v.size());
                return Status{};
              }).ok());
  // Entries are start column, row and length. Adam7 has seven passes, and five of them hold pixels
  // of a 3 x 3 image: pass 1 gives (0,0), pass 4 (2,0), pass 5 the ends of row 2, pass 6 column 1
  // of rows 0 and 2, pass 7 the whole of row 1. So a consumer must expect neither full rows nor a
  // rising y.
  const std::vector<std::tuple<std::uint32_t, std::uint32_t, std::size_t>> expected = {
      {0, 0, 1}, {2, 0, 1}, {0, 2, 1}, {2, 2, 1}, {1, 0, 1}, {1, 2, 1}, {0, 1, 3}};
  EXPECT_EQ(pieces, expected);

  PagedSource plain = open_source(dir / "plain.png");
  auto a = read_source_window(plain, 0, 0, 3, 3);
  auto b = read_source_window(interlaced, 0, 0, 3, 3);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(*a, *b);
  EXPECT_FLOAT_EQ((*b)[4], 50 / 255.0f);
}

// The scan decodes tiles on several threads; the rows must still come one by one in the order the
// row stream gives them, edge tiles cut to the image, since the bound scan's sums follow that order.
TEST(SourceRows, TiledTiffRowsComeInTheRowStreamsOrder) {
  TempDir dir;
  using Piece = std::tuple<std::uint32_t, std::uint32_t, std::vector<double>>;
  for (const int bits : {16, 32}) {
    // 70 x 45 pixels in 16 x 16 tiles take 5 columns and 3 rows of tiles, and the last column is
    // only 70 - 64 = 6 pixels wide.
    std::vector<double> values(70 * 45);
    // The multiplier scatters the values, so swapped pieces would show: i = 1 gives 35761, i = 2
    // gives 21522. They stay below 50000 and fit 16 bits; dividing by 7 gives the 32-bit run
    // fractions.
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = double((i * 2654435761u) % 50000) / (bits == 32 ? 7.0 : 1.0);
    const auto path = dir / ("tiles" + std::to_string(bits) + ".tif");
    testing::make_tiff({.width = 70, .height = 45, .values = values, .bits = bits, .tile_width = 16, .tile_height = 16})
        .write(path);
    auto collect = [](std::vector<Piece>& out) {
      return [&out](std::uint32_t x0, std::uint32_t y, std::span<const double> v) {
        // Copied, because the comparison runs after the scan, when the span need no longer point
        // at these values.
        out.emplace_back(x0, y, std::vector<double>(v.begin(), v.end()));
        return Status{};
      };
    };
    std::vector<Piece> streamed, scanned;
    auto file = TiffFile::open(path);
    ASSERT_TRUE(file.ok());
    ASSERT_TRUE(stream_tiff_chunks(*file, collect(streamed)).ok());
    PagedSource source = open_source(path);
    ASSERT_TRUE(for_each_source_row(source, collect(scanned)).ok());
    ASSERT_EQ(streamed.size(), std::size_t{5 * 3 * 16 - 5 * 3});  // the last tile row holds 13 rows
    EXPECT_EQ(scanned, streamed) << bits << " bits";
  }
}

TEST(SourceRows, PixelValuesOfPngAndJpeg) {
  TempDir dir;
  testing::write_png(dir / "g16.png", 2, 2, 16, PNG_COLOR_TYPE_GRAY, {0x12, 0x34, 0, 0, 0, 0, 0xFF, 0xFF});
  testing::write_png(dir / "rgb.png", 2, 2, 8, PNG_COLOR_TYPE_RGB, std::vector<std::uint8_t>(12, 255));
  testing::write_jpeg(dir / "rgb.JPEG", 16, 16, 3, std::vector<std::uint8_t>(16 * 16 * 3, 255));
  auto first = [&](const std::string& name) {
    PagedSource source = open_source(dir / name);
    auto window = read_source_window(source, 0, 0, 1, 1);
    EXPECT_TRUE(window.ok()) << name << ": " << (window.ok() ? "" : window.error());
    return window.ok() ? (*window)[0] : -1.0;
  };
  // PNG stores 16-bit samples high byte first, so 0x12 0x34 is 4660. The quotient is taken in
  // float and then widened, which this exact comparison depends on.
  EXPECT_EQ(first("g16.png"), double(4660.0f / 65535.0f));
  EXPECT_EQ(first("rgb.png"), 1.0);
  EXPECT_EQ(first("rgb.JPEG"), 1.0);  // read as JPEG whatever the letter case
}

TEST(SourceRows, ReplacedFileOfAnotherSizeIsRefusedBeforeAnyRow) {
  TempDir dir;
  testing::write_png(dir / "a.png", 4, 4, 8, PNG_COLOR_TYPE_GRAY, grey_ramp(4, 4));
  testing::write_jpeg(dir / "a.jpg", 8, 8, 1, grey_ramp(8, 8));
  PagedSource png = open_source(dir / "a.png");
  PagedSource jpeg = open_source(dir / "a.jpg");
  // Both sources are already open with their old sizes when the files change: the PNG goes from 4
  // to 5 columns, the JPEG from 8 to 9 rows.
  testing::write_png(dir / "a.png", 5, 4, 8, PNG_COLOR_TYPE_GRAY, grey_ramp(5, 4));
  testing::write_jpeg(dir / "a.jpg", 8, 9, 1, grey_ramp(8, 9));
  for (PagedSource* source : {&png, &jpeg}) {
    int rows = 0;
    Status s = for_each_source_row(*source, [&](std::uint32_t, std::uint32_t, std::span<const double>) {
      ++rows;
      return Status{};
    });
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "源文件尺寸已改变，请重新导入");
    // The size is compared before the callback first runs, so a consumer gets no rows of a changed
    // image.
    EXPECT_EQ(rows, 0);
  }
}

TEST(SourceRows, UnknownExtensionsAreRefused) {
  for (const char* name : {"/tmp/x.jpe", "/tmp/noextension"}) {
    // Built by hand, without opening. The test creates neither file, yet the answer is about the
    // format, so the extension is judged before a missing file is noticed.
    PagedSource source;
    source.width = source.height = 2;
    source.whole_image = true;
    source.source_file = WholeImageFile{name};
    auto window = read_source_window(source, 0, 0, 1, 1);
    ASSERT_FALSE(window.ok());
    EXPECT_EQ(window.error(), "支持 JPG、PNG、TIFF 和 ASC");
  }
}

TEST(SourceRows, AsciiGridWindowHoldsTheFullSizeGrid) {
  TempDir dir;
  testing::write_text(dir / "g.asc",
                      "ncols 3\nnrows 2\nxllcorner 0\nyllcorner 0\ncellsize 1\nNODATA_value -9999\n1 2 3\n4 -9999 6\n");
  PagedSource source = open_source(dir / "g.asc");
  auto window = read_source_window(source, 1, 0, 2, 2);
  auto grid = read_asc_text(dir / "g.asc");
  ASSERT_TRUE(window.ok() && grid.ok());
  // The window starts at column 1 of a grid 3 wide, hence indices 1 and 2, then 4 and 5. Index 4
  // is the NODATA cell; taking it from read_asc_text ties the window to whatever that reader puts
  // there.
  const std::vector<double> expected = {grid->heights[1], grid->heights[2], grid->heights[4], grid->heights[5]};
  EXPECT_EQ(*window, expected);
}

TEST(ElevationRange, SkipsNoDataAndNonFiniteValuesAndStopsOnCancel) {
  TempDir dir;
  const double inf = std::numeric_limits<double>::infinity();
  const auto tif = dir / "r.tif";
  // With one row per strip, the first strip has the two usable values and the other two have none,
  // so they must leave the range alone. -9998.5 counts although it is close to the no-data value.
  testing::make_tiff({.width = 3, .height = 3,
                      .values = {-9999, -9998.5, 5, std::nan(""), inf, -inf, -9999, -9999, -9999},
                      .rows_per_strip = 1})
      .write(tif);
  PagedSource source = open_source(tif);
  std::atomic<bool> cancel{false};
  ElevationRangeScan range{-9999.0, cancel, inf, -inf};
  ASSERT_TRUE(scan_elevation_range(source, range).ok());
  EXPECT_EQ(range.lowest, -9998.5);
  EXPECT_EQ(range.highest, 5.0);

  // Rows of skipped values only leave the start values.
  const auto skipped = dir / "s.tif";
  testing::make_tiff({.width = 2, .height = 2, .values = {-9999, std::nan(""), inf, -9999}}).write(skipped);
  PagedSource empty = open_source(skipped);
  ElevationRangeScan none{-9999.0, cancel, inf, -inf};
  ASSERT_TRUE(scan_elevation_range(empty, none).ok());
  // lowest stays above highest, which tells a scan without usable values from a real range.
  EXPECT_EQ(none.lowest, inf);
  EXPECT_EQ(none.highest, -inf);

  // The flag is set before the scan starts, so no value may reach the range.
  cancel = true;
  testing::write_png(dir / "i.png", 3, 3, 8, PNG_COLOR_TYPE_GRAY, grey_ramp(3, 3), true);
  PagedSource png = open_source(dir / "i.png");
  ElevationRangeScan cancelled{std::nullopt, cancel, inf, -inf};
  Status s = scan_elevation_range(png, cancelled);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "已取消导出");
  EXPECT_EQ(cancelled.lowest, inf);
}

// Chunks are scanned side by side on several threads, yet equal extremes keep the first one met in
// the file: +0 and -0 compare equal, and which of them a range starts from is the first chunk's.
TEST(ElevationRange, EqualExtremesKeepTheFirstMetAcrossChunks) {
  TempDir dir;
  const double inf = std::numeric_limits<double>::infinity();
  std::atomic<bool> cancel{false};
  // Both sign orders run, so a scan that simply preferred +0 or -0 would fail one of them.
  for (const double first : {0.0, -0.0}) {
    std::vector<double> values(48 * 20, 1.0);
    // The 48 x 20 image has 3 x 2 tiles. Column 3, row 5 falls in the first; column 40, row 18
    // falls in tile column 2 of tile row 1, the sixth.
    values[5 * 48 + 3] = first;     // in the first tile
    values[18 * 48 + 40] = -first;  // in the last
    const auto tif = dir / "z.tif";
    testing::make_tiff({.width = 48, .height = 20, .values = values, .tile_width = 16, .tile_height = 16}).write(tif);
    PagedSource source = open_source(tif);
    ElevationRangeScan range{std::nullopt, cancel, inf, -inf};
    ASSERT_TRUE(scan_elevation_range(source, range).ok());
    // This passes for either zero; the sign bit below tells them apart.
    EXPECT_EQ(range.lowest, 0.0);
    EXPECT_EQ(std::signbit(range.lowest), std::signbit(first)) << first;
    EXPECT_EQ(range.highest, 1.0);
  }
}

}  // namespace
}  // namespace brelmanto
