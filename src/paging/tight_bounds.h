#pragma once
// Tight bounds: maxima over footprints that overlap their neighbours by one sample, +inf wherever a
// footprint holds an unusable height or leaves the page. Used for the whole-source tight pyramid of
// the bound scan and for the per-page tight levels 1 to 4.
#include <cstdint>

#include "paging/paged_source.h"
#include "platform/result.h"

namespace brelmanto {

// The parent of a level of even side s >= 2: side s / 2, level + 1, each texel the maximum of its
// 2 x 2 children with NaN ignored (NaN only when all four are NaN). No floor at 0.
Result<PageLevel> build_tight_parent(const PageLevel& level);

// Fills the page's tight levels 1 to 4 from its level 0 when `enabled`; adds the call's wall time to
// `seconds` on success. A disabled call returns the page with no tight levels.
Result<SourcePage> build_tight_bounds(SourcePage page, bool enabled, std::uint32_t level_width,
                                      std::uint32_t level_height, std::uint32_t geo, double& seconds);

}  // namespace brelmanto
