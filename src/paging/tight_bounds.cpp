/*
 * Builds a pyramid of height maxima for one page. The first level takes maxima over small
 * overlapping blocks of the page's full-resolution samples, and each further level takes maxima
 * over 2 x 2 texels of the one before. Where a block needs a sample the page lacks or cannot use,
 * the texel becomes infinite, and the maximum carries that up through the parents.
 */
#include "paging/tight_bounds.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

namespace brelmanto {

Result<PageLevel> build_tight_parent(const PageLevel& level) {
  const std::uint32_t s = level.side;
  // An odd side would leave a row and column without a parent, and a wrong sample count would let
  // the loops read past the end.
  if (s < 2 || s % 2 != 0 || level.samples.size() != std::size_t(s) * s) return fail("紧界父层尺寸无效");
  const std::uint32_t half = s / 2;
  PageLevel parent{std::vector<float>(std::size_t(half) * half), level.level + 1, half};
  for (std::uint32_t i = 0; i < half; ++i) {
    for (std::uint32_t j = 0; j < half; ++j) {
      float m = std::numeric_limits<float>::quiet_NaN();
      for (std::uint32_t di = 0; di < 2; ++di) {
        for (std::uint32_t dj = 0; dj < 2; ++dj) {
          const float v = level.samples[std::size_t(2 * i + di) * s + 2 * j + dj];
          if (std::isnan(v)) continue;
          // A comparison with NaN is false, so the first real value needs the isnan test to
          // replace m. Four NaN children give a NaN parent.
          if (std::isnan(m) || v > m) m = v;
        }
      }
      parent.samples[std::size_t(i) * half + j] = m;
    }
  }
  return parent;
}

Result<SourcePage> build_tight_bounds(SourcePage page, bool enabled, std::uint32_t level_width,
                                      std::uint32_t level_height, std::uint32_t geo, double& seconds) {
  if (!enabled) {
    page.tight_levels.clear();
    return page;
  }
  const auto started = std::chrono::steady_clock::now();
  if (page.levels.empty() || page.levels[0].level != 0 || page.levels[0].side != kPageSide ||
      page.levels[0].samples.size() != std::size_t(kPageSide) * kPageSide) {
    return fail("紧界缺少完整原始砖块");
  }
  if (geo > 1 || level_width == 0 || level_height == 0) return fail("紧界尺寸、偏移或层级无效");
  // Texels cover steps of two samples, so even origins keep the blocks of different pages on one
  // common grid.
  if (page.origin_x % 2 != 0 || page.origin_y % 2 != 0) return fail("紧界原点未全局对齐");

  constexpr float kInf = std::numeric_limits<float>::infinity();
  const std::vector<float>& base = page.levels[0].samples;
  // Signed 64-bit origins let ox - geo reach -1 at the level's edge, where the clamp brings it
  // back to 0.
  const std::int64_t ox = page.origin_x;
  const std::int64_t oy = page.origin_y;
  const std::uint32_t side = kPageSide / 2;
  auto clamp_column = [&](std::int64_t v) { return std::clamp<std::int64_t>(v, 0, std::int64_t{level_width} - 1); };
  auto clamp_row = [&](std::int64_t v) { return std::clamp<std::int64_t>(v, 0, std::int64_t{level_height} - 1); };
  PageLevel first{std::vector<float>(std::size_t(side) * side, 0.0f), 1, side};
  for (std::uint32_t l = 0; l < side; ++l) {
    const std::int64_t ya = clamp_row(oy - geo + 2 * std::int64_t{l});
    const std::int64_t yb = clamp_row(oy - geo + 2 * std::int64_t{l} + 2);
    for (std::uint32_t u = 0; u < side; ++u) {
      // Both ends are inclusive, so a block spans three columns and shares one with its neighbour:
      // ox = 0, geo = 0 and u = 1 give columns 2 to 4. With geo = 1 and u = 0 the range -1 to 1 is
      // clamped to 0 to 1.
      const std::int64_t xa = clamp_column(ox - geo + 2 * std::int64_t{u});
      const std::int64_t xb = clamp_column(ox - geo + 2 * std::int64_t{u} + 2);
      float texel = 0.0f;
      for (std::int64_t y = ya; y <= yb && texel != kInf; ++y) {
        for (std::int64_t x = xa; x <= xb; ++x) {
          const std::int64_t c = x - ox;
          const std::int64_t r = y - oy;
          // The clamp keeps to the level, not to the page: with ox above 0 and geo = 1 the first
          // block starts at c = -1.
          if (c < 0 || c >= kPageSide || r < 0 || r >= kPageSide) {
            texel = kInf;
            break;
          }
          const float h = base[std::size_t(r) * kPageSide + std::size_t(c)];
          if (h < 0.0f || !std::isfinite(h)) {
            texel = kInf;
            break;
          }
          texel = std::max(texel, h);
        }
      }
      first.samples[std::size_t(l) * side + u] = texel;
    }
  }
  std::vector<PageLevel> tight;
  tight.push_back(std::move(first));
  // Level 0 stays in page.levels, so this list is one shorter than kPageLevelCount and starts at
  // level 1.
  while (tight.size() < kPageLevelCount - 1) {
    auto parent = build_tight_parent(tight.back());
    if (!parent) return fail(parent.error());
    tight.push_back(std::move(*parent));
  }
  page.tight_levels = std::move(tight);
  // Added to the caller's total; disabled or failed calls leave it unchanged.
  seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return page;
}

}  // namespace brelmanto
