/*
 * Builds the next coarser visibility level by merging each 2 x 2 block of (min, max) pairs into
 * one, reading the input level without changing it.
 */
#include "paging/visibility_bounds.h"

#include <cmath>
#include <limits>

namespace brelmanto {

Result<VisibilityLevel> build_visibility_parent(const VisibilityLevel& level) {
  const std::uint32_t s = level.side;
  if (s < 2 || s % 2 != 0 || level.samples.size() != std::size_t(s) * s) return fail("可见性界父层输入无效");
  const std::uint32_t half = s / 2;
  constexpr float kInf = std::numeric_limits<float>::infinity();
  VisibilityLevel parent{std::vector<std::pair<float, float>>(std::size_t(half) * half), level.level + 1, half};
  for (std::uint32_t i = 0; i < half; ++i) {
    for (std::uint32_t j = 0; j < half; ++j) {
      float lo = kInf;
      float hi = -kInf;
      for (std::uint32_t di = 0; di < 2; ++di) {
        for (std::uint32_t dj = 0; dj < 2; ++dj) {
          const auto& [a, b] = level.samples[std::size_t(2 * i + di) * s + 2 * j + dj];
          // Comparisons with NaN are false, so a NaN never replaces the running value; four NaN
          // minima leave lo at +inf and four NaN maxima leave hi at -inf.
          if (a < lo) lo = a;
          if (b > hi) hi = b;
        }
      }
      parent.samples[std::size_t(i) * half + j] = {lo, hi};
    }
  }
  return parent;
}

}  // namespace brelmanto
