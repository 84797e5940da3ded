#pragma once
// Bicubic bounds: a level's conservative maxima widened by one sample on each side, because the
// bicubic surface between samples reaches into the neighbouring cells.
#include <cstdint>
#include <string_view>
#include <vector>

#include "paging/paged_source.h"

namespace brelmanto {

// The widened maxima of `level` (a page level with the page's origin, or a coarse level with origin
// (0, 0)), the same length as its samples.
std::vector<float> build_bicubic_bounds(const PageLevel& level, std::int32_t origin_x, std::int32_t origin_y,
                                        std::uint32_t level_width, std::uint32_t level_height, std::uint32_t geo);

// Whether an export with this surface uses the widened bounds: only "bicubic", and not when
// BRELMANTO_BICUBIC_BOUNDS is exactly "raw".
bool bicubic_bounds_enabled(std::string_view surface);

}  // namespace brelmanto
