// The bound scan: coarse levels, tight pyramid, visibility layer, level grid, progress and cancel.
#include "paging/source_bounds.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "paging/paging_fixtures.h"
#include "paging/tight_bounds.h"
#include "support/env_guard.h"

namespace brelmanto {
namespace {

using testing::TempDir;

constexpr float kInf = std::numeric_limits<float>::infinity();

using ScopedEnv = testing::EnvGuard;

// What a scan needs from its caller. progress refers to the three members above it, so they are
// declared first and the struct has to outlive the scan.
struct Scan {
  std::atomic<bool> cancel{false};
  std::uint32_t last = 0;
  SharedStatus status;
  PreparationProgress progress{cancel, last, status};
};

// A failed open is recorded with EXPECT, because ASSERT cannot be used in a function that returns
// a value; value() is still called afterwards.
PagedSource open_tiff(const std::filesystem::path& path, const testing::TiffLayout& layout, std::uint32_t factor,
                      std::uint32_t geo = 0, std::pair<double, double> range = {0, 1000}) {
  testing::make_tiff(layout).write(path);
  auto source = open_paged_source(path, range, factor, 1.0f, geo, kSessionChunkBudget);
  EXPECT_TRUE(source.ok()) << (source.ok() ? "" : source.error());
  return std::move(source).value();
}

// Heights of a level-factor-1 source, indexed by level coordinates (Y from the last row up).
struct Heights {
  const PagedSource& s;
  const std::vector<double>& values;
  float at(std::int64_t X, std::int64_t Y) const {
    X = std::clamp<std::int64_t>(X, 0, s.level_width - 1);
    Y = std::clamp<std::int64_t>(Y, 0, s.level_height - 1);
    // Level rows count from the bottom, file rows from the top: with 70 rows, Y = 0 reads row 69
    // and Y = 66 reads row 3. Indexing by s.width is right only at factor 1, where level and file
    // have the same columns.
    return normalise_height(s, values[std::size_t(s.level_height - 1 - Y) * s.width + X]);
  }
};

// Recomputes the finest bounds by brute force and compares them exactly, which works because
// minima and maxima copy heights and no sum rounds at factor 1.
TEST(SourceBounds, LevelsMatchTheirFootprintsWithAndWithoutOffset) {
  ScopedEnv tight("BRELMANTO_TIGHT_BOUNDS", "on");
  ScopedEnv probe("BRELMANTO_VISIBILITY_PROBE", "on");
  TempDir dir;
  const std::uint32_t w = 100, h = 70;
  std::vector<double> values(w * h);
  // Values run from 1 to 997, inside the range 0..1000, so only the sample set to -5 falls below
  // it.
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = double((i * 7919) % 997) + 1;
  values[40 * w + 50] = -5;  // below the range: a negative height
  values[3 * w + 98] = std::nan("");
  for (std::uint32_t geo : {0u, 1u}) {
    PagedSource s = open_tiff(dir / "b.tif", {.width = w, .height = h, .values = values, .rows_per_strip = 7}, 1, geo);
    Scan scan;
    auto coarse = build_source_bounds(s, scan.progress);
    ASSERT_TRUE(coarse.ok()) << coarse.error();
    EXPECT_EQ(scan.status.copy().exportProgress, 5u);
    Heights heights{s, values};

    // Coarse: padded 128 -> sides 4, 2, 1; texel (c, r) spans level samples 32c..32c + 62.
    ASSERT_EQ(coarse->size(), 3u);
    EXPECT_EQ((*coarse)[0].side, 4u);
    // Level k has cells of 2^k samples: 32 is level 5, and halving side 4 twice leads to level 7
    // with side 1.
    EXPECT_EQ((*coarse)[2].level, 7u);
    for (std::uint32_t r = 0; r < 4; ++r) {
      for (std::uint32_t c = 0; c < 4; ++c) {
        // Starting at 0 gives the coarse bound a floor, so the negative sample has no effect here,
        // unlike in the tight bound.
        float want = 0;
        // Neighbouring footprints overlap: texel 0 covers 0..62 and texel 1 covers 32..94. For r =
        // 3 the rows 96..158 lie wholly outside the 70 rows and all clamp to level row 69.
        for (std::int64_t Y = 32 * r; Y <= 32 * r + 62; ++Y) {
          for (std::int64_t X = 32 * c; X <= 32 * c + 62; ++X) want = std::max(want, heights.at(X, Y));
        }
        EXPECT_EQ((*coarse)[0].samples[r * 4 + c], want) << "coarse " << c << "," << r;
      }
    }
    EXPECT_EQ((*coarse)[1].samples, half_max_reduce((*coarse)[0].samples, 4));

    // Tight and visibility: n = 100 + 2 geo -> T = 128, level 5 of side 4; footprints 32c - geo .. 32c + 32 - geo.
    auto tight_levels = tight_hierarchy(s);
    // Both calls return what the scan stored in s, so they have to follow build_source_bounds.
    auto visibility = visibility_coarse_layer(s);
    ASSERT_TRUE(tight_levels.ok() && visibility.ok());
    ASSERT_EQ(tight_levels->size(), 3u);
    ASSERT_EQ(visibility->size(), 3u);
    EXPECT_EQ((*tight_levels)[0].side, 4u);
    for (std::int64_t r = 0; r < 4; ++r) {
      for (std::int64_t c = 0; c < 4; ++c) {
        // A negative height anywhere in the footprint makes the tight bound infinite; otherwise it
        // is the maximum, not below 0. The visibility pair is the plain minimum and maximum.
        float want = 0, lo = kInf, hi = -kInf;
        // t is signed 64-bit, so 32 * 0 - 1 is -1 and clamps to 0 instead of wrapping. With geo 1
        // and size 100, t = 0 gives 0..31 and t = 3 gives 95..99. Both ends are inclusive, so
        // neighbours share one sample.
        auto span = [&](std::int64_t t, std::uint32_t size) {
          return std::pair{std::clamp<std::int64_t>(32 * t - geo, 0, size - 1),
                           std::clamp<std::int64_t>(32 * t + 32 - geo, 0, size - 1)};
        };
        const auto [x0, x1] = span(c, s.level_width);
        const auto [y0, y1] = span(r, s.level_height);
        for (std::int64_t Y = y0; Y <= y1; ++Y) {
          for (std::int64_t X = x0; X <= x1; ++X) {
            const float v = heights.at(X, Y);
            want = v < 0 ? kInf : std::max(want, v);
            lo = std::min(lo, v);
            hi = std::max(hi, v);
            // Nothing can lift infinity, so the search stops early and leaves lo and hi incomplete
            // for the block below.
            if (want == kInf) break;
          }
          if (want == kInf) break;
        }
        if (want == kInf) {  // finish min and max over the whole footprint
          lo = kInf, hi = -kInf;
          for (std::int64_t Y = y0; Y <= y1; ++Y) {
            for (std::int64_t X = x0; X <= x1; ++X) lo = std::min(lo, heights.at(X, Y)), hi = std::max(hi, heights.at(X, Y));
          }
        }
        EXPECT_EQ((*tight_levels)[0].samples[r * 4 + c], want) << "tight " << c << "," << r << " geo " << geo;
        EXPECT_EQ((*visibility)[0].samples[r * 4 + c], std::pair(lo, hi)) << "visibility " << c << "," << r;
      }
    }
    auto parent = build_tight_parent((*tight_levels)[0]);
    ASSERT_TRUE(parent.ok());
    EXPECT_EQ((*tight_levels)[1].samples, parent->samples);
  }
}

TEST(SourceBounds, OffsetWidensTheTightPyramidOnlyWhenItCrossesAPowerOfTwo) {
  ScopedEnv tight("BRELMANTO_TIGHT_BOUNDS", "on");
  ScopedEnv probe("BRELMANTO_VISIBILITY_PROBE", nullptr);
  TempDir dir;
  struct Case {
    std::uint32_t side, geo, tight_side;
  };
  // The pyramid covers side + 2 geo samples, rounded up to a power of two, in cells of 32. Side
  // 128 gives 4 cells, but with geo 1 it is 130, so 256 and 8 cells. Side 31 gives 32 and 1 cell,
  // but with geo 1 it is 33, so 64 and 2 cells.
  for (const Case& c : {Case{128, 0, 4}, Case{128, 1, 8}, Case{31, 0, 1}, Case{31, 1, 2}}) {
    PagedSource s = open_tiff(dir / "t.tif", {.width = c.side, .height = 3, .values = std::vector<double>(c.side * 3, 1.0)},
                              1, c.geo);
    Scan scan;
    ASSERT_TRUE(build_source_bounds(s, scan.progress).ok());
    auto levels = tight_hierarchy(s);
    ASSERT_TRUE(levels.ok());
    EXPECT_EQ(levels->front().side, c.tight_side) << c.side << " geo " << c.geo;
    EXPECT_EQ(levels->back().side, 1u);
    EXPECT_FALSE(s.visibility_levels);
  }
}

TEST(SourceBounds, LevelGridOnlyWhenTheScanOrderMatchesPagesAndItFits) {
  ScopedEnv tight("BRELMANTO_TIGHT_BOUNDS", nullptr);
  ScopedEnv probe("BRELMANTO_VISIBILITY_PROBE", nullptr);
  TempDir dir;
  const std::uint32_t w = 130, h = 90;
  std::vector<double> values(w * h);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = double((i * 31) % 500) + 0.25;
  struct Case {
    std::uint32_t tile;
    std::uint64_t budget;
    bool grid;
  };
  // At factor 4 the level is 33 x 23 floats, 3036 bytes, so a budget of 3035 is refused and 3036
  // is enough. Tiles of 64 hold whole 4 x 4 cells; tiles of 50 cut cells at their edges and get no
  // grid even with a megabyte allowed.
  for (const Case& c : {Case{0, 1 << 20, true}, Case{64, 1 << 20, true}, Case{50, 1 << 20, false},
                        Case{64, 33 * 23 * 4 - 1, false}, Case{64, 33 * 23 * 4, true}}) {
    PagedSource s = open_tiff(dir / "g.tif", {.width = w, .height = h, .values = values, .tile_width = c.tile,
                                              .tile_height = c.tile},
                              4);
    s.level_grid_budget = c.budget;
    Scan scan;
    ASSERT_TRUE(build_source_bounds(s, scan.progress).ok());
    ASSERT_EQ(bool(s.level_grid), c.grid) << "tile " << c.tile << " budget " << c.budget;
    if (!c.grid) continue;
    EXPECT_EQ(s.level_grid->size(), 33u * 23);
    // Pages from the grid are the pages the file gives.
    auto from_grid = build_source_page(s, 0, 0);
    // Dropping the grid makes the second call take its samples from the file.
    s.level_grid.reset();
    auto from_file = build_source_page(s, 0, 0);
    ASSERT_TRUE(from_grid.ok() && from_file.ok());
    EXPECT_EQ(from_grid->levels[0].samples, from_file->levels[0].samples);
  }
  // Interlaced PNGs deliver pixels out of row order: a grid only at level factor 1.
  std::vector<std::uint8_t> pixels(20 * 20, 9);
  testing::write_png(dir / "i.png", 20, 20, 8, PNG_COLOR_TYPE_GRAY, pixels, true);
  // At factor 1 a cell is complete with its one sample, whatever the order; at factor 2 its
  // samples are spread over different passes.
  for (std::uint32_t factor : {1u, 2u}) {
    auto s = open_paged_source(dir / "i.png", {0, 1}, factor, 1.0f, 0, kSessionChunkBudget);
    ASSERT_TRUE(s.ok());
    s->level_grid_budget = 1 << 20;
    Scan scan;
    ASSERT_TRUE(build_source_bounds(*s, scan.progress).ok());
    EXPECT_EQ(bool(s->level_grid), factor == 1);
  }
}

// The contour heights, built only when asked: per cell the mean of its valid level cells' heights
// before the height curve, rows bottom first; the level itself up to 2048 samples a side, a reduced
// grid above.
TEST(SourceBounds, ContourHeightsAreTheLevelBeforeTheCurveReducedAbove2048) {
  ScopedEnv tight("BRELMANTO_TIGHT_BOUNDS", nullptr);
  ScopedEnv probe("BRELMANTO_VISIBILITY_PROBE", nullptr);
  // The longer side is capped at 2048 and the other scaled alike and rounded to nearest: 3 * 2048
  // / 4100 = 1.498 gives 1, and 1000 * 2048 / 3000 = 682.7 gives 683.
  EXPECT_EQ(contour_heights_size(2048, 700), std::pair(2048u, 700u));
  EXPECT_EQ(contour_heights_size(4100, 3), std::pair(2048u, 1u));
  EXPECT_EQ(contour_heights_size(1000, 3000), std::pair(683u, 2048u));
  TempDir dir;
  struct Case {
    std::uint32_t width, height, factor;
  };
  // At factor 2 the 9 x 7 file makes a 5 x 4 level, with partial cells at the right and bottom and
  // no reduction; the 4100 x 3 file exceeds the cap and becomes 2048 x 1.
  for (const Case& c : {Case{9, 7, 2}, Case{4100, 3, 1}}) {
    SCOPED_TRACE(c.width);
    std::vector<double> values(std::size_t(c.width) * c.height);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = double((i * 37) % 900) + 50;
    values[0] = values[1] = values[c.width] = values[c.width + 1] = std::nan("");  // one level cell without data
    // At factor 2 this leaves the second cell three valid samples, whose mean must ignore the
    // fourth.
    values[2] = std::nan("");
    testing::make_tiff({.width = c.width, .height = c.height, .values = values, .rows_per_strip = 2})
        .write(dir / "c.tif");
    auto opened = open_paged_source(dir / "c.tif", {0, 1000}, c.factor, 3.0f, 0, kSessionChunkBudget);
    ASSERT_TRUE(opened.ok()) << opened.error();
    PagedSource& s = *opened;
    Scan scan;
    ASSERT_TRUE(build_source_bounds(s, scan.progress).ok());
    // Setting contour_wanted takes effect only at the next scan, so the same source is scanned
    // twice.
    EXPECT_FALSE(s.contour_heights);
    s.contour_wanted = true;
    ASSERT_TRUE(build_source_bounds(s, scan.progress).ok());
    ASSERT_TRUE(s.contour_heights);
    const ContourHeights& contour = *s.contour_heights;
    const auto [cw, ch] = contour_heights_size(s.level_width, s.level_height);
    ASSERT_EQ(contour.width, cw);
    ASSERT_EQ(contour.height, ch);
    ASSERT_EQ(contour.heights.size(), std::size_t(cw) * ch);

    std::vector<double> sums(contour.heights.size(), 0.0);
    std::vector<int> counts(contour.heights.size(), 0);
    const std::uint32_t b = c.factor;
    for (std::uint32_t Y = 0; Y < s.level_height; ++Y) {
      for (std::uint32_t X = 0; X < s.level_width; ++X) {
        double sum = 0;
        int n = 0;
        // Level row Y counts from the bottom, but covers b file rows counted from the top. For 7
        // rows and b = 2, Y = 3 reads rows 0 and 1, while Y = 0 reads row 6 alone because the end
        // is cut at the image height.
        for (std::uint32_t y = (s.level_height - 1 - Y) * b; y < std::min(c.height, (s.level_height - Y) * b); ++y) {
          for (std::uint32_t x = X * b; x < std::min(c.width, (X + 1) * b); ++x) {
            const double v = values[std::size_t(y) * c.width + x];
            if (std::isfinite(v)) sum += v, ++n;
          }
        }
        const float h = n == 0 ? 0.0f : normalise_height_before_curve(s, sum / n);
        // A height of 0 or less counts as no data: it enters neither sum nor count, so it cannot
        // pull a cell's mean down.
        if (h <= 0.0f) continue;
        // Integer division spreads level cells over contour cells: with 4100 columns onto 2048, X
        // = 0..2 fall in column 0 and X = 3 and 4 in column 1. The 64-bit casts keep the products
        // from overflowing.
        const std::size_t cell = std::size_t(std::uint64_t{Y} * ch / s.level_height) * cw + std::uint64_t{X} * cw / s.level_width;
        sums[cell] += h;
        counts[cell] += 1;
      }
    }
    for (std::size_t i = 0; i < sums.size(); ++i) {
      // Compared with a small tolerance, since this loop adds level rows from the bottom up and
      // the scan may add them in another order.
      EXPECT_FLOAT_EQ(contour.heights[i], counts[i] == 0 ? 0.0f : static_cast<float>(sums[i] / counts[i])) << i;
    }
    // Contour rows start at the bottom, so the file's top-left cell opens the last row. At factor
    // 1 the reduced cell there also collects valid samples, so the check is for factor 2 only.
    if (b == 2) {
      EXPECT_EQ(contour.heights[(ch - 1) * cw], 0.0f);  // the top-left cell has no data
    }
  }
}

// Everything a scan stores, to compare two scans bit for bit.
struct Products {
  // A product that was not built stays an empty list. Infinite bounds compare equal, but a NaN
  // would make two identical scans differ, as NaN never equals itself.
  std::vector<std::vector<float>> coarse, tight;
  std::vector<std::vector<std::pair<float, float>>> visibility;
  std::vector<float> grid, contour;
  bool operator==(const Products&) const = default;
};

// Copies the results out of the source, because the test scans that source again with other band
// sizes. A failed scan gives empty products besides the recorded failure.
Products scan_products(PagedSource& s, std::size_t band_samples) {
  Scan scan;
  auto coarse = build_source_bounds(s, scan.progress, band_samples);
  EXPECT_TRUE(coarse.ok()) << (coarse.ok() ? "" : coarse.error());
  EXPECT_EQ(scan.status.copy().exportProgress, 5u);
  Products p;
  if (!coarse.ok()) return p;
  for (const PageLevel& level : *coarse) p.coarse.push_back(level.samples);
  for (const PageLevel& level : s.tight_levels.value_or(std::vector<PageLevel>{})) p.tight.push_back(level.samples);
  for (const VisibilityLevel& level : s.visibility_levels.value_or(std::vector<VisibilityLevel>{})) {
    p.visibility.push_back(level.samples);
  }
  if (s.level_grid) p.grid.assign(s.level_grid->data(), s.level_grid->data() + s.level_grid->size());
  if (s.contour_heights) p.contour = s.contour_heights->heights;
  return p;
}

// The scan adds up bands of rows on all cores. However the bands fall (every piece a band of its
// own, level rows, level cells, coarse and tight rows and contour rows cut between bands) the
// results are those of one band, down to the order of every sum: for rows in strips, the sample
// by sample pass over the file gives the same level grid and contour heights.
TEST(SourceBounds, BandsOfAnySizeGiveTheSameBounds) {
  ScopedEnv tight("BRELMANTO_TIGHT_BOUNDS", "on");
  ScopedEnv probe("BRELMANTO_VISIBILITY_PROBE", "on");
  TempDir dir;
  // Magnitudes from 1e-6 to 1e6, so that sums round and their order shows.
  auto heights = [](std::uint32_t w, std::uint32_t h) {
    std::vector<double> values(std::size_t(w) * h);
    for (std::size_t i = 0; i < values.size(); ++i) {
      values[i] = (double((i * 2654435761u) % 99991) / 97.0 - 30.0) * std::pow(10.0, double(i * 7 % 13) - 6.0);
    }
    values[values.size() / 3] = std::nan("");
    values[values.size() / 2] = -500;  // below the range
    return values;
  };
  struct Case {
    const char* what;
    testing::TiffLayout layout;
    std::uint32_t factor, geo;
  };
  // The layouts put cells across boundaries: two-row cells over strips of three rows, 4 x 4 cells
  // over 10 x 6 tiles, and 5 level rows onto 2 contour rows, which take 3 and 2 of them.
  const Case cases[] = {
      {"strips of 3 rows, factor 2", {.width = 75, .height = 261, .values = heights(75, 261), .rows_per_strip = 3}, 2, 1},
      {"tiles 10 x 6, factor 4", {.width = 47, .height = 29, .values = heights(47, 29), .tile_width = 10, .tile_height = 6}, 4, 0},
      {"contour rows of several level rows", {.width = 4100, .height = 5, .values = heights(4100, 5), .rows_per_strip = 2}, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::make_tiff(c.layout).write(dir / "b.tif");
    auto opened = open_paged_source(dir / "b.tif", {0, 1000}, c.factor, 2.5f, c.geo, kSessionChunkBudget);
    ASSERT_TRUE(opened.ok()) << opened.error();
    PagedSource& s = *opened;
    s.level_grid_budget = 1 << 30;
    s.contour_wanted = true;
    const Products whole = scan_products(s, kBoundBandSamples);
    // tile_width is 0 for strips, so the remainder is 0 and a grid is expected; 10 % 4 = 2 means
    // none.
    ASSERT_EQ(whole.grid.empty(), c.layout.tile_width % c.factor != 0);  // no grid from cells across tiles
    ASSERT_FALSE(whole.contour.empty());
    ASSERT_FALSE(whole.tight.empty());
    ASSERT_FALSE(whole.visibility.empty());
    for (const std::size_t band : {1u, 7u, 64u, 1000u}) {
      EXPECT_TRUE(scan_products(s, band) == whole) << "bands of " << band;
    }
    if (c.layout.tile_width != 0) continue;

    // Strips deliver rows whole and in order: cells sum their samples row by row, and contour cells
    // take level rows from the first source row on.
    const std::uint32_t b = c.factor, w = c.layout.width, h = c.layout.height;
    const auto [cw, ch] = contour_heights_size(s.level_width, s.level_height);
    std::vector<double> sums(std::size_t(cw) * ch, 0.0);
    std::vector<std::uint32_t> counts(sums.size(), 0);
    // k counts level rows from the top of the file, Y the same rows from the bottom. Looping over
    // k adds the contour sums in file order; looping over Y would reverse them and could change
    // the last bits, which the exact comparison below would notice.
    for (std::uint32_t k = 0; k < s.level_height; ++k) {
      const std::uint32_t Y = s.level_height - 1 - k;
      for (std::uint32_t X = 0; X < s.level_width; ++X) {
        double sum = 0;
        std::uint32_t n = 0;
        for (std::uint32_t y = k * b; y < std::min(h, (k + 1) * b); ++y) {
          for (std::uint32_t x = X * b; x < std::min(w, (X + 1) * b); ++x) {
            const double v = static_cast<float>(c.layout.values[std::size_t(y) * w + x]);  // as stored
            if (std::isfinite(v)) sum += v, ++n;
          }
        }
        const double mean = n == 0 ? std::nan("") : sum / n;
        // The level grid keeps file order, top row first, whereas contour rows start at the
        // bottom. An empty cell passes NaN on, so the expected value is whatever normalise_height
        // gives for no data.
        EXPECT_EQ(whole.grid[std::size_t(k) * s.level_width + X], normalise_height(s, mean)) << X << "," << k;
        const float before = normalise_height_before_curve(s, mean);
        if (before <= 0.0f) continue;
        const std::size_t cell = std::size_t(std::uint64_t{Y} * ch / s.level_height) * cw + std::uint64_t{X} * cw / s.level_width;
        sums[cell] += before;
        counts[cell] += 1;
      }
    }
    for (std::size_t i = 0; i < sums.size(); ++i) {
      ASSERT_EQ(whole.contour[i], counts[i] == 0 ? 0.0f : static_cast<float>(sums[i] / counts[i])) << i;
    }
  }

  // Interlaced PNG rows complete out of order, pass by pass; their pixels are copied into bands.
  std::vector<std::uint8_t> pixels(37 * 23);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = std::uint8_t((i * 131) % 251);
  testing::write_png(dir / "i.png", 37, 23, 8, PNG_COLOR_TYPE_GRAY, pixels, true);
  // 37 x 23 is no multiple of the 8 x 8 Adam7 pattern, so the passes meet cut blocks at the edges.
  for (const std::uint32_t factor : {1u, 2u}) {
    SCOPED_TRACE(factor);
    auto opened = open_paged_source(dir / "i.png", {0, 1}, factor, 1.0f, 1, kSessionChunkBudget);
    ASSERT_TRUE(opened.ok()) << opened.error();
    opened->level_grid_budget = 1 << 30;
    opened->contour_wanted = true;
    const Products whole = scan_products(*opened, kBoundBandSamples);
    for (const std::size_t band : {1u, 5u, 100u}) {
      EXPECT_TRUE(scan_products(*opened, band) == whole) << "bands of " << band;
    }
  }
}

TEST(SourceBounds, RepeatedRowsCancelAndMissingProducts) {
  ScopedEnv tight("BRELMANTO_TIGHT_BOUNDS", "ON");  // only exactly "on" switches it on
  ScopedEnv probe("BRELMANTO_VISIBILITY_PROBE", nullptr);
  TempDir dir;
  PagedSource s = open_tiff(dir / "r.tif", {.width = 4, .height = 4, .values = testing::ramp(4, 4)}, 1);
  {
    Scan scan;
    BoundAccumulator a(s, scan.progress);
    // Three of the four samples leave row 0 unfinished; the same piece sent again has to be
    // refused, not counted twice.
    const std::vector<double> piece = {1, 2, 3};
    ASSERT_TRUE(accumulate_bound_rows(a, 0, 0, piece).ok());
    Status again = accumulate_bound_rows(a, 0, 0, piece);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), "源分页扫描行重复");
  }
  {
    Scan scan;
    BoundAccumulator a(s, scan.progress);
    ASSERT_TRUE(accumulate_bound_rows(a, 0, 0, std::vector<double>{1, 2, 3, 4}).ok());
    EXPECT_EQ(scan.status.copy().exportProgress, 1u);
    // The accumulator sees the flag through progress, so cancelling works between two calls, and
    // the refused row leaves the progress where it was.
    scan.cancel = true;
    Status cancelled = accumulate_bound_rows(a, 0, 1, std::vector<double>{1, 2, 3, 4});
    ASSERT_FALSE(cancelled.ok());
    EXPECT_EQ(cancelled.error(), "已取消导出");
    EXPECT_EQ(scan.status.copy().exportProgress, 1u);
  }
  {
    Scan scan;
    scan.cancel = true;
    auto cancelled = build_source_bounds(s, scan.progress);
    ASSERT_FALSE(cancelled.ok());
    EXPECT_EQ(cancelled.error(), "已取消导出");
  }
  // A cancelled attempt does not block a later scan of the same source. This one succeeds with
  // both optional products switched off, and asking for them gives an error, not an empty list.
  Scan scan;
  ASSERT_TRUE(build_source_bounds(s, scan.progress).ok());
  EXPECT_EQ(tight_hierarchy(s).error(), "紧层级尚未完成源扫描");
  EXPECT_EQ(visibility_coarse_layer(s).error(), "可见性粗层尚未完成源扫描");
}

TEST(TightParent, OddSidesNaNAndNoFloor) {
  const float nan = std::nanf("");
  // A parent halves its child's side, so an odd side (3) and a side of 1 are both refused.
  EXPECT_EQ(build_tight_parent(PageLevel{std::vector<float>(9, 1), 5, 3}).error(), "紧界父层尺寸无效");
  EXPECT_EQ(build_tight_parent(PageLevel{{1}, 5, 1}).error(), "紧界父层尺寸无效");
  // NaN entries are skipped, so the single number wins; four NaN, as in the next case, stay NaN
  // instead of becoming 0.
  auto one = build_tight_parent(PageLevel{{1, nan, nan, nan}, 5, 2});
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->samples, std::vector<float>{1});
  EXPECT_EQ(one->level, 6u);
  auto none = build_tight_parent(PageLevel{{nan, nan, nan, nan}, 5, 2});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(std::isnan(none->samples[0]));
  // Negative values are kept: the largest of -1 to -4 is -1, where a floor would give 0.
  EXPECT_EQ(build_tight_parent(PageLevel{{-1, -2, -3, -4}, 5, 2})->samples, std::vector<float>{-1});
}

}  // namespace
}  // namespace brelmanto
