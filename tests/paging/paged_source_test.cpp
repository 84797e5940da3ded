// Opening sources for paging, page builds and the height normalisation.
#include "paging/paged_source.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "paging/paging_fixtures.h"

namespace brelmanto {
namespace {

using testing::TempDir;

// Small TIFF, PNG and text files are written to a temporary directory and opened for paging, then
// judged by the exact error text or by the sizes and samples that come back. open_error reduces an
// open to its message, empty on success, so refusals and acceptances read alike. Page tests
// recompute each level-0 sample from the raw values with expected_height, which relies on
// normalise_height, and derive the coarser levels with half_max_reduce. Those two functions have
// tests of their own that need no file, only a hand-filled PagedSource or a plain vector.
std::string open_error(const std::filesystem::path& path, std::pair<double, double> range, std::uint32_t factor = 1,
                       float curve = 1.0f, std::uint32_t geo = 0) {
  auto opened = open_paged_source(path, range, factor, curve, geo, kSessionChunkBudget);
  return opened.ok() ? "" : opened.error();
}

// The path does not exist, so getting the argument message instead of a file error shows that the
// arguments are checked first.
TEST(OpenPagedSource, RefusesBadArgumentsBeforeTouchingTheFile) {
  const std::filesystem::path missing = "/nonexistent/x.tif";
  // Factor 3 is refused, while 1, 2 and 4 are opened by other tests here.
  EXPECT_EQ(open_error(missing, {0, 1}, 3), "源分页参数无效");
  EXPECT_EQ(open_error(missing, {0, 1}, 1, 0.0f), "源分页参数无效");
  EXPECT_EQ(open_error(missing, {0, 1}, 1, std::nanf("")), "源分页参数无效");
  EXPECT_EQ(open_error(missing, {0, 1}, 1, std::numeric_limits<float>::infinity()), "源分页参数无效");
  // The last argument may be 0 or 1; 2 is the first value past that.
  EXPECT_EQ(open_error(missing, {0, 1}, 1, 1.0f, 2), "源分页参数无效");
}

TEST(OpenPagedSource, LevelAndPaddedSizes) {
  TempDir dir;
  struct Case {
    std::uint32_t w, h, factor, lw, lh, padded;
  };
  // Level sides are divided by the factor and rounded up, so 2 / 4 gives 1. The padded size is the
  // next power of two that holds the longer side, but at least 32: 250 gives 256, 20 and 1 give
  // 32, 1000 gives 1024.
  for (const Case& c : {Case{1000, 300, 4, 250, 75, 256}, Case{20, 20, 1, 20, 20, 32}, Case{2, 2, 4, 1, 1, 32},
                        Case{1000, 300, 1, 1000, 300, 1024}}) {
    // The name holds only the width, so the last case rewrites s1000.tif. The source of the first
    // case is destroyed by then, as it lives for one pass of the loop.
    const auto path = dir / ("s" + std::to_string(c.w) + ".tif");
    testing::make_tiff({.width = c.w, .height = c.h, .values = std::vector<double>(std::size_t(c.w) * c.h, 1.0), .bits = 16})
        .write(path);
    auto source = open_paged_source(path, {0, 10}, c.factor, 1.0f, 0, kSessionChunkBudget);
    ASSERT_TRUE(source.ok()) << source.error();
    EXPECT_EQ(source->level_width, c.lw);
    EXPECT_EQ(source->level_height, c.lh);
    EXPECT_EQ(source->padded_size, c.padded);
    EXPECT_FALSE(source->whole_image);
    EXPECT_FALSE(source->level_grid);
  }
}

TEST(OpenPagedSource, TiffChecks) {
  TempDir dir;
  // Makes a valid 4 x 4 file, lets the caller change its tags before it is written, and returns
  // the path. Each refusal below thus comes from the one edit.
  auto write = [&](const std::string& name, auto&& edit) {
    auto t = testing::make_tiff({.width = 4, .height = 4, .values = testing::ramp(4, 4)});
    edit(t);
    t.write(dir / name);
    return dir / name;
  };
  // The upper-case suffix must be recognised as TIFF too.
  const auto plain = write("plain.TIFF", [](auto&) {});
  EXPECT_EQ(open_error(plain, {3, 3}), "");  // min = max is accepted
  EXPECT_EQ(open_error(plain, {4, 3}), "源高程范围无效");
  EXPECT_EQ(open_error(plain, {0, std::nan("")}), "源高程范围无效");
  EXPECT_EQ(open_error(plain, {-1e308, 1e308}), "源高程范围无效");  // the span overflows
  // Tag 274 is Orientation, stored as a SHORT (type 3). Value 1 is the top-left origin and passes;
  // 6 means a rotated image.
  EXPECT_EQ(open_error(write("o1.tif", [](auto& t) { t.set(274, 3, {1}); }), {0, 1}), "");
  EXPECT_EQ(open_error(write("o6.tif", [](auto& t) { t.set(274, 3, {6}); }), {0, 1}),
            "暂不支持含旋转 Orientation 标签的 TIFF，请先转为左上角原点");
  // Photometric RGB (262), three samples per pixel (277) and a bit depth for each (258). The pixel
  // data is still the one-band ramp, so the refusal rests on the tags.
  EXPECT_EQ(open_error(write("rgb.tif", [](auto& t) {
                         t.set(262, 3, {2});
                         t.set(277, 3, {3});
                         t.set(258, 3, {32, 32, 32});
                       }),
                       {0, 1}),
            "源窗口目前仅支持单波段 DEM TIFF");
  auto narrow = testing::make_tiff({.width = 1, .height = 4, .values = {1, 2, 3, 4}});
  narrow.write(dir / "narrow.tif");
  EXPECT_EQ(open_error(dir / "narrow.tif", {0, 1}), "TIFF 尺寸 1×4 无法构建地形，宽高均需至少 2 像元");
}

TEST(OpenPagedSource, NoDataIsRoundedToSinglePrecisionOnlyForFloatSamples) {
  TempDir dir;
  // TIFF ASCII values include their closing NUL, so it is appended by hand. Tag 42113 is where
  // GDAL keeps the no-data value as text.
  const std::string text = std::string("-9999.1") + '\0';
  for (int bits : {32, 16}) {
    auto t = testing::make_tiff({.width = 2, .height = 2, .values = {1, 2, 3, 4}, .bits = bits});
    t.ascii[42113] = text;
    const auto path = dir / ("n" + std::to_string(bits) + ".tif");
    t.write(path);
    auto source = open_paged_source(path, {0, 10}, 1, 1.0f, 0, kSessionChunkBudget);
    ASSERT_TRUE(source.ok()) << source.error();
    ASSERT_TRUE(source->no_data.has_value());
    // In single precision -9999.1 becomes -9999.099609375. A float sample widened to double has
    // that value and would never equal the unrounded one, so the rounding is what lets it match;
    // for 16-bit samples the parsed double is kept.
    EXPECT_EQ(*source->no_data, bits == 32 ? double(-9999.1f) : -9999.1);
  }
}

TEST(OpenPagedSource, WholeImageChecks) {
  TempDir dir;
  // One column more than the largest accepted width, 81200.
  testing::write_png(dir / "wide.png", 81201, 10, 8, PNG_COLOR_TYPE_GRAY, std::vector<std::uint8_t>(81201 * 10, 1));
  EXPECT_EQ(open_error(dir / "wide.png", {0, 1}), "图像尺寸 81201×10 不受支持（此格式范围 2×2 至 81200×81200）");
  testing::write_text(dir / "a.bmp", "BM");
  // The same file with a reversed range and then a valid one shows the order of checks: the range
  // comes before the format.
  EXPECT_EQ(open_error(dir / "a.bmp", {1, 0}), "源高程范围无效");
  EXPECT_EQ(open_error(dir / "a.bmp", {0, 1}), "支持 JPG、PNG、TIFF 和 ASC");
  // The span is not tested for whole images.
  testing::write_png(dir / "ok.png", 3, 2, 8, PNG_COLOR_TYPE_GRAY, std::vector<std::uint8_t>(6, 1));
  // This span overflows a double and is refused for a TIFF above. The 3 x 2 image at factor 2 also
  // shows rounding up, to a level of 2 x 1.
  auto source = open_paged_source(dir / "ok.png", {-1e308, 1e308}, 2, 1.0f, 1, kSessionChunkBudget);
  ASSERT_TRUE(source.ok()) << source.error();
  EXPECT_TRUE(source->whole_image);
  EXPECT_EQ(source->level_width, 2u);
  EXPECT_EQ(source->level_height, 1u);
  EXPECT_FALSE(source->no_data);
}

TEST(Normalisation, TiffUnclampedImageClampedAndHeightCurve) {
  PagedSource tiff;
  tiff.range_min = 100;
  tiff.range_max = 200;
  // The bits are compared to pin the exact float. The bottom of the range maps to this small
  // positive floor because 0 is kept for samples without elevation.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(normalise_height(tiff, 100)), 0x358637BDu);  // 1e-6
  EXPECT_EQ(normalise_height(tiff, 200), 1.0f);
  EXPECT_LT(normalise_height(tiff, 99), 0.0f);  // below the range, not clamped
  EXPECT_EQ(normalise_height(tiff, std::nan("")), 0.0f);
  // 150 lies in the middle of the range, so only the no-data match can turn it into 0.
  tiff.no_data = 150;
  EXPECT_EQ(normalise_height(tiff, 150), 0.0f);
  tiff.range_max = tiff.range_min;
  // With equal ends there is no span to divide by, and a height far outside still gets the floor.
  EXPECT_EQ(normalise_height(tiff, 5000), kHeightFloor);

  PagedSource image;
  image.whole_image = true;
  image.range_min = 0;
  image.range_max = 0.5;
  EXPECT_EQ(normalise_height(image, 0.0), 0.0f);  // an exact 0 is no elevation even inside the window
  EXPECT_EQ(normalise_height(image, 0.9), 1.0f);  // clamped
  // Tiny but not zero, so it counts as an elevation and gets the floor, unlike the exact 0 above.
  EXPECT_EQ(normalise_height(image, 1e-30), kHeightFloor);

  PagedSource curved;
  curved.range_min = 0;
  curved.range_max = 1;
  curved.height_curve = 4;
  // Curve 4 brings the middle 0.5 down to 0.2 and, as the next two lines check, leaves both ends
  // in place. The curve comes before the scaling by the span and the added floor.
  EXPECT_NEAR(normalise_height(curved, 0.5), 0.2f * kHeightSpan + kHeightFloor, 1e-6);
  EXPECT_EQ(normalise_height(curved, 0.0), kHeightFloor);
  EXPECT_EQ(normalise_height(curved, 1.0), 1.0f);
}

TEST(HalfMaxReduce, ThreeWideFootprintsNaNIgnoredFloorAtZero) {
  const float nan = std::nanf("");
  // The four inputs are one 2 x 2 block; the NaN is skipped and the largest of the rest is 3.
  EXPECT_EQ(half_max_reduce({1, 2, 3, nan}, 2), std::vector<float>{3});
  EXPECT_EQ(half_max_reduce({-1, -2, -3, -4}, 2), std::vector<float>{0});
  // Output cell i covers inputs 2i to 2i + 2, clamped to the last one. With a side of 4 those are
  // 0..2 and 2..3, so index 2 belongs to both cells and index 3 to the second alone.
  std::vector<float> level(16, 1.0f);
  level[3 * 4 + 3] = 9;  // reached only by the footprint rows and columns 2..4 (clamped)
  EXPECT_EQ(half_max_reduce(level, 4), (std::vector<float>{1, 1, 1, 9}));
  level[3 * 4 + 3] = 1;
  level[2 * 4 + 2] = 9;  // shared by every output's footprint
  EXPECT_EQ(half_max_reduce(level, 4), (std::vector<float>{9, 9, 9, 9}));
}

// What a page sample must hold: the normalised mean of the valid source samples of the clamped level
// sample, accumulated row by row, left to right.
float expected_height(const PagedSource& s, const std::vector<double>& values, std::int64_t X, std::int64_t Y) {
  // Clamping to the level makes apron samples and those past the far edge repeat the nearest edge
  // sample.
  X = std::clamp<std::int64_t>(X, 0, s.level_width - 1);
  Y = std::clamp<std::int64_t>(Y, 0, s.level_height - 1);
  const std::uint32_t b = s.level_factor;
  // Level row 0 is the bottom of the image, but the groups of rows are counted from its top. With
  // 5 rows and factor 2 the level has 3 rows: Y = 2 starts at source row 0 and Y = 0 at row 4,
  // which it has to itself.
  const std::int64_t row0 = (s.level_height - 1 - Y) * b;
  double sum = 0;
  std::uint32_t count = 0;
  // Cut at the image edge, so a partial cell averages just the samples it has.
  for (std::int64_t y = row0; y < std::min<std::int64_t>(row0 + b, s.height); ++y) {
    for (std::int64_t x = X * b; x < std::min<std::int64_t>(X * b + b, s.width); ++x) {
      const double v = values[std::size_t(y) * s.width + x];
      if (!std::isfinite(v) || (s.no_data && v == *s.no_data)) continue;
      sum += v;
      ++count;
    }
  }
  // A cell without a valid sample passes NaN on, which normalises to 0, and the division by zero
  // is avoided.
  return normalise_height(s, count ? sum / count : std::nan(""));
}

void expect_page_matches(PagedSource& source, const std::vector<double>& values, std::uint32_t px, std::uint32_t py) {
  auto page = build_source_page(source, px, py);
  ASSERT_TRUE(page.ok()) << page.error();
  // The product is converted to signed before 64 is taken off, so page 0 starts at -64 instead of
  // wrapping. A page is 640 wide: 512 of its own with an apron of 64 on either side.
  EXPECT_EQ(page->origin_x, std::int32_t(px * 512) - 64);
  EXPECT_EQ(page->origin_y, std::int32_t(py * 512) - 64);
  EXPECT_EQ(page->key, make_page_key(px, py));
  ASSERT_EQ(page->levels.size(), 5u);
  // Stops after five mismatches, since a wrong page could otherwise report 409600 of them.
  int mismatches = 0;
  for (std::int64_t r = 0; r < 640 && mismatches < 5; ++r) {
    for (std::int64_t c = 0; c < 640 && mismatches < 5; ++c) {
      const float want = expected_height(source, values, page->origin_x + c, page->origin_y + r);
      const float got = page->levels[0].samples[std::size_t(r) * 640 + c];
      // Written as a negated equality so that a NaN on either side counts as a mismatch.
      if (!(want == got)) {
        ++mismatches;
        ADD_FAILURE() << "page (" << px << "," << py << ") sample (" << c << "," << r << "): " << got << " want " << want;
      }
    }
  }
  for (std::uint32_t l = 1; l < 5; ++l) {
    EXPECT_EQ(page->levels[l].level, l);
    EXPECT_EQ(page->levels[l].side, 640u >> l);
    // Each level is reduced from the one before it, whose side is passed: level 1 comes from 640
    // and level 4 from 80.
    EXPECT_EQ(page->levels[l].samples, half_max_reduce(page->levels[l - 1].samples, 640u >> (l - 1)));
  }
  EXPECT_TRUE(page->tight_levels.empty());
}

TEST(SourcePage, PagesRepeatTheEdgesAndFlipRowsAtEveryLevelFactor) {
  TempDir dir;
  struct Case {
    std::uint32_t w, h, factor, tile;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pages;
  };
  // In the last case a factor of 4 does not divide the tile side of 50, so the level cell of
  // columns 48..51 takes samples from two tiles.
  const std::vector<Case> cases = {
      {1000, 1000, 1, 0, {{0, 0}, {1, 1}}},  // columns and rows 1000..1087 repeat 999
      {1000, 600, 1, 0, {{1, 1}}},           // page rows 152..639 repeat level row 599
      {5, 5, 2, 0, {{0, 0}}},                // edge cells average 1 x 2, 2 x 1 and 1 x 1 samples
      {1030, 70, 4, 50, {{0, 0}}},           // tiles not a multiple of the factor
  };
  for (const Case& c : cases) {
    std::vector<double> values(std::size_t(c.w) * c.h);
    // 37 and 1001 have no common factor, so any 1001 samples in a row are all different and a
    // shifted read shows up. The values run from 0 to 1000, the range given to the open.
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = double((i * 37) % 1001);
    // Indices 0, 1, 5 and 6 are the top-left block of a 5-wide image. No other of its 25 values is
    // 7, so just this one cell ends up without elevation.
    if (c.w == 5) values[0] = values[1] = values[5] = values[6] = 7;  // an all-no-data 2 x 2 block
    const auto path = dir / ("p" + std::to_string(c.w) + "x" + std::to_string(c.h) + ".tif");
    testing::make_tiff({.width = c.w, .height = c.h, .values = values, .bits = 16, .tile_width = c.tile,
                        .tile_height = c.tile})
        .write(path);
    auto source = open_paged_source(path, {0, 1000}, c.factor, 1.0f, 0, kSessionChunkBudget);
    ASSERT_TRUE(source.ok()) << source.error();
    if (c.w == 5) source->no_data = 7;
    for (auto [px, py] : c.pages) expect_page_matches(*source, values, px, py);
  }
}

TEST(SourcePage, PageRangeAndCoordinateLimits) {
  TempDir dir;
  testing::make_tiff({.width = 300, .height = 300, .values = std::vector<double>(90000, 5), .bits = 16}).write(dir / "a.tif");
  auto source = open_paged_source(dir / "a.tif", {0, 10}, 1, 1.0f, 0, kSessionChunkBudget);
  ASSERT_TRUE(source.ok());
  EXPECT_TRUE(build_source_page(*source, 0, 0).ok());
  // A 300 x 300 level has the single page (0, 0). Page 0x800000 would start at sample 0x800000 x
  // 512 = 2^32, which wraps to 0 in 32 bits and would pass for the first page, so it has its own
  // message.
  for (auto [px, py, message] : {std::tuple{0u, 1u, "源分页超出范围"}, std::tuple{1u, 0u, "源分页超出范围"},
                                 std::tuple{0x800000u, 0u, "源分页坐标溢出"}, std::tuple{0u, 0x800000u, "源分页坐标溢出"}}) {
    auto page = build_source_page(*source, px, py);
    ASSERT_FALSE(page.ok());
    EXPECT_EQ(page.error(), message);
  }
}

TEST(SourcePage, WholeImagePageKeepsExactZeroAsNoElevation) {
  TempDir dir;
  testing::write_png(dir / "z.png", 2, 2, 8, PNG_COLOR_TYPE_GRAY, {0, 51, 102, 255});
  auto source = open_paged_source(dir / "z.png", {0.0, 1.0}, 1, 1.0f, 0, kSessionChunkBudget);
  ASSERT_TRUE(source.ok());
  auto page = build_source_page(*source, 0, 0);
  ASSERT_TRUE(page.ok()) << page.error();
  // Level row 0 is the last image row (102, 255); level row 1 the first (0, 51).
  const auto& s = page->levels[0].samples;
  // Level sample (0, 0) sits at row 64, column 64, behind the apron. Its byte 102 is 0.4 of full
  // scale before the span and floor are applied.
  EXPECT_EQ(s[64 * 640 + 64], float(102 / 255.0f) * kHeightSpan + kHeightFloor);
  EXPECT_EQ(s[64 * 640 + 65], 1.0f);
  EXPECT_EQ(s[65 * 640 + 64], 0.0f);
  EXPECT_EQ(s[0], s[64 * 640 + 64]);  // the apron repeats the first level sample
}

}  // namespace
}  // namespace brelmanto
