// Per-page tight levels and the bicubic widening of conservative maxima.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "paging/bicubic_bounds.h"
#include "paging/tight_bounds.h"

namespace brelmanto {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

// A page whose level-0 sample (c, r) holds 1 + (r x 640 + c) / 1e6, all positive and distinct.
SourcePage synthetic_page(std::int32_t origin_x, std::int32_t origin_y) {
  SourcePage page;
  PageLevel base{std::vector<float>(640 * 640), 0, 640};
  for (std::size_t i = 0; i < base.samples.size(); ++i) base.samples[i] = 1.0f + float(i) * 1e-6f;
  page.levels.push_back(std::move(base));
  page.origin_x = origin_x;
  page.origin_y = origin_y;
  return page;
}

float base_at(const SourcePage& page, int c, int r) { return page.levels[0].samples[std::size_t(r) * 640 + c]; }

Result<SourcePage> tight(SourcePage page, std::uint32_t lw, std::uint32_t lh, std::uint32_t geo) {
  double seconds = 0;
  return build_tight_bounds(std::move(page), true, lw, lh, geo, seconds);
}

TEST(TightBounds, FootprintsClampToTheLevelAndLeavingThePageIsInfinite) {
  // Page (0, 0): texel (0, 0) covers only level sample (0, 0), held at (64, 64); texel (40, 40)
  // covers page samples 80..82 on both axes.
  const SourcePage first = synthetic_page(-64, -64);
  auto bounds = tight(first, 1000, 1000, 0);
  ASSERT_TRUE(bounds.ok()) << bounds.error();
  ASSERT_EQ(bounds->tight_levels.size(), 4u);
  for (std::uint32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(bounds->tight_levels[i].level, i + 1);
    EXPECT_EQ(bounds->tight_levels[i].side, 320u >> i);
  }
  const auto& level1 = bounds->tight_levels[0].samples;
  EXPECT_EQ(level1[0], base_at(first, 64, 64));
  EXPECT_EQ(level1[40 * 320 + 40], base_at(first, 82, 82));
  EXPECT_EQ(bounds->tight_levels[1].samples, build_tight_parent(bounds->tight_levels[0])->samples);

  // A page at the level's top edge: rows clamp to the last level row, which the page holds, so a
  // column inside the page is finite all the way up; the last column's footprint reaches one sample
  // past the page.
  auto top = tight(synthetic_page(-64, 448), 1000, 600, 0);
  ASSERT_TRUE(top.ok());
  const auto& top1 = top->tight_levels[0].samples;
  for (std::uint32_t l = 0; l < 320; ++l) ASSERT_TRUE(std::isfinite(top1[l * 320 + 100])) << l;
  EXPECT_EQ(top1[319 * 320 + 100], base_at(top.value(), 202, 151));
  EXPECT_EQ(top1[0 * 320 + 319], kInf);

  // Offset 1, page (1, 0) of a 2000-wide level: texel column 0 covers columns 447..449, and 447 lies
  // before the page's first column.
  auto shifted = tight(synthetic_page(448, -64), 2000, 2000, 1);
  ASSERT_TRUE(shifted.ok());
  EXPECT_EQ(shifted->tight_levels[0].samples[100 * 320 + 0], kInf);
  EXPECT_TRUE(std::isfinite(shifted->tight_levels[0].samples[100 * 320 + 1]));
}

TEST(TightBounds, NegativeZeroIsAHeightButNegativeValuesAreUnusable) {
  for (auto [value, want] : {std::pair{-0.0f, 0.0f}, {-1e-7f, kInf}, {std::nanf(""), kInf}, {kInf, kInf}}) {
    SourcePage page = synthetic_page(-64, -64);
    for (float& v : page.levels[0].samples) v = 0.0f;
    page.levels[0].samples[64 * 640 + 64] = value;
    auto bounds = tight(std::move(page), 1000, 1000, 0);
    ASSERT_TRUE(bounds.ok());
    EXPECT_EQ(bounds->tight_levels[0].samples[0], want) << value;
  }
}

TEST(TightBounds, DisabledAndRefusedPages) {
  double seconds = 0.5;
  auto off = build_tight_bounds(synthetic_page(-64, -64), false, 1000, 1000, 0, seconds);
  ASSERT_TRUE(off.ok());
  EXPECT_TRUE(off->tight_levels.empty());
  EXPECT_EQ(seconds, 0.5);
  ASSERT_TRUE(build_tight_bounds(synthetic_page(-64, -64), true, 1000, 1000, 0, seconds).ok());
  EXPECT_GT(seconds, 0.5);

  SourcePage partial = synthetic_page(-64, -64);
  partial.levels[0].side = 320;
  EXPECT_EQ(tight(partial, 1000, 1000, 0).error(), "紧界缺少完整原始砖块");
  EXPECT_EQ(tight(SourcePage{}, 1000, 1000, 0).error(), "紧界缺少完整原始砖块");
  EXPECT_EQ(tight(synthetic_page(-64, -64), 1000, 1000, 2).error(), "紧界尺寸、偏移或层级无效");
  EXPECT_EQ(tight(synthetic_page(-64, -64), 0, 1000, 0).error(), "紧界尺寸、偏移或层级无效");
  EXPECT_EQ(tight(synthetic_page(-63, -64), 1000, 1000, 0).error(), "紧界原点未全局对齐");
}

// A level whose texel (c, r) holds f(c, r).
template <typename F>
PageLevel level_of(std::uint32_t level, std::uint32_t side, F f) {
  PageLevel out{std::vector<float>(std::size_t(side) * side), level, side};
  for (std::uint32_t r = 0; r < side; ++r) {
    for (std::uint32_t c = 0; c < side; ++c) out.samples[std::size_t(r) * side + c] = f(c, r);
  }
  return out;
}

TEST(BicubicBounds, WidensByOneSampleAndMapsBackOntoThePage) {
  // Level 1 of page (0, 0): output row 0 (first sample -64) takes global row 0 only, which the page
  // holds at texel row 32; row 100 takes texel rows 99..101.
  const PageLevel rows = level_of(1, 320, [](auto, auto r) { return float(r); });
  const auto by_row = build_bicubic_bounds(rows, -64, -64, 1000, 1000, 0);
  EXPECT_EQ(by_row[0], 32.0f);
  EXPECT_EQ(by_row[100 * 320 + 7], 101.0f);
  const PageLevel columns = level_of(1, 320, [](auto c, auto) { return float(c); });
  const auto by_column = build_bicubic_bounds(columns, -64, -64, 1000, 1000, 0);
  EXPECT_EQ(by_column[5 * 320 + 0], 32.0f);
  EXPECT_EQ(by_column[5 * 320 + 100], 101.0f);
  // At the source's last column the widened footprint is clamped: level 1 of a 1000-wide level,
  // page (1, 0), output column 275 (samples 998, 999) reaches global texels 498..499 only.
  const auto edge = build_bicubic_bounds(level_of(1, 320, [](auto c, auto) { return float(c); }), 448, -64, 1000,
                                         1000, 0);
  EXPECT_EQ(edge[275], 275.0f);
  EXPECT_EQ(edge[276], 275.0f);  // beyond the level: the last column's texel

  // A coarse level 5 with origin (0, 0) over a 100-sample level.
  const auto coarse = build_bicubic_bounds(level_of(5, 4, [](auto, auto r) { return float(r + 1); }), 0, 0, 100, 100, 0);
  EXPECT_EQ(coarse[0 * 4], 2.0f);
  EXPECT_EQ(coarse[1 * 4], 3.0f);
  EXPECT_EQ(coarse[2 * 4], 4.0f);
  EXPECT_EQ(coarse[3 * 4], 4.0f);

  // NaN inputs are ignored and the floor is 0; an empty level stays empty.
  const auto negative = build_bicubic_bounds(level_of(5, 2, [](auto c, auto) { return c ? std::nanf("") : -1.0f; }),
                                             0, 0, 64, 64, 0);
  EXPECT_EQ(negative, std::vector<float>(4, 0.0f));
  EXPECT_TRUE(build_bicubic_bounds(PageLevel{{}, 1, 0}, 0, 0, 10, 10, 0).empty());
}

TEST(BicubicBounds, EnabledOnlyForBicubicSurfacesUnlessSwitchedToRaw) {
  struct Case {
    const char* surface;
    const char* value;
    bool enabled;
  };
  for (const Case& c : {Case{"bilinear", nullptr, false}, Case{"bilinear", "on", false}, Case{"bicubic", nullptr, true},
                        Case{"bicubic", "RAW", true}, Case{"bicubic", "raw", false}, Case{"Bicubic", nullptr, false}}) {
    if (c.value) ::setenv("BRELMANTO_BICUBIC_BOUNDS", c.value, 1);
    else ::unsetenv("BRELMANTO_BICUBIC_BOUNDS");
    EXPECT_EQ(bicubic_bounds_enabled(c.surface), c.enabled) << c.surface << " " << (c.value ? c.value : "unset");
  }
  ::unsetenv("BRELMANTO_BICUBIC_BOUNDS");
}

}  // namespace
}  // namespace brelmanto
