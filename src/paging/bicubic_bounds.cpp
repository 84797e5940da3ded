/*
 * Dilates a grid of maxima: each output cell takes the largest value found in the input cells its
 * own footprint touches once that footprint is grown by one level-0 sample per side. Page levels
 * and coarse levels go through the same loop and differ only in origin.
 */
#include "paging/bicubic_bounds.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "core/switches.h"

namespace brelmanto {

std::vector<float> build_bicubic_bounds(const PageLevel& level, std::int32_t origin_x, std::int32_t origin_y,
                                        std::uint32_t level_width, std::uint32_t level_height, std::uint32_t geo) {
  const std::int64_t n = level.side;
  std::vector<float> out(level.samples.size(), 0.0f);
  // An empty level, or one with too few samples for its side, yields zeros of the input's length.
  if (n == 0 || level.samples.size() < std::size_t(n * n)) return out;
  const std::int64_t f = std::int64_t{1} << level.level;
  const std::int64_t g = geo;
  const std::int64_t ox = origin_x;
  const std::int64_t oy = origin_y;
  const std::int64_t w1 = std::max<std::int64_t>(std::int64_t{level_width} - 1, 0);
  const std::int64_t h1 = std::max<std::int64_t>(std::int64_t{level_height} - 1, 0);
  // The clamp folds cells outside this square onto its edge cells, keeping the sample index in
  // range.
  auto to_local = [&](std::int64_t global, std::int64_t origin) {
    return std::clamp<std::int64_t>((global * f - origin) / f, 0, n - 1);  // truncates toward zero
  };
  for (std::int64_t i = 0; i < n; ++i) {
    const std::int64_t y0 = oy + i * f;
    const std::int64_t ra = std::clamp<std::int64_t>(y0 - 1 - g, 0, h1) / f;
    const std::int64_t rb = std::clamp<std::int64_t>(y0 + f + 1 - g, 0, h1) / f;
    for (std::int64_t j = 0; j < n; ++j) {
      const std::int64_t x0 = ox + j * f;
      // With f = 32, origin 0, geo 0 and a wide level, j = 1 gives x0 = 32, so ca = 31 / 32 = 0
      // and cb = 65 / 32 = 2.
      const std::int64_t ca = std::clamp<std::int64_t>(x0 - 1 - g, 0, w1) / f;
      const std::int64_t cb = std::clamp<std::int64_t>(x0 + f + 1 - g, 0, w1) / f;
      float m = 0.0f;
      for (std::int64_t b = ra; b <= rb; ++b) {
        const std::int64_t r = to_local(b, oy);
        for (std::int64_t a = ca; a <= cb; ++a) {
          const float v = level.samples[std::size_t(r * n + to_local(a, ox))];
          if (v > m) m = v;  // NaN never compares greater
        }
      }
      out[std::size_t(i * n + j)] = m;
    }
  }
  return out;
}

bool bicubic_bounds_enabled(std::string_view surface) {
  if (surface != "bicubic") return false;
  return read_word_switch("BICUBIC_BOUNDS") != "raw";
}

}  // namespace brelmanto
