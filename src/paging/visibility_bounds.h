#pragma once
// The visibility layer: (min, max) height pairs over the tight pyramid's footprints.
#include "paging/paged_source.h"
#include "platform/result.h"

namespace brelmanto {

// The parent of a level of even side: each pair the smallest minimum and largest maximum of its four
// children, NaN ignored. Fails with "可见性界父层输入无效" for an odd side or a wrong length.
Result<VisibilityLevel> build_visibility_parent(const VisibilityLevel& level);

}  // namespace brelmanto
