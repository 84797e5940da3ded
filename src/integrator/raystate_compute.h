#pragma once
// The compute form of the RayState program: the phase machine run by a compute program over the
// whole work block or over the active-pixel list, reading and writing the state in place.
#include <string>
#include <string_view>

#include "platform/result.h"

namespace brelmanto {

// The compute program text from the main program text (through the narrow fragment form).
Result<std::string> build_raystate_compute(std::string_view main_text);

// The compute program text from an already assembled fragment form.
Result<std::string> raystate_compute_from_fragment(std::string_view fragment_text);

}  // namespace brelmanto
