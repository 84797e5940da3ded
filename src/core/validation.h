#pragma once
// Checks of a RenderParams before it reaches the render thread. Each check returns nothing or the
// one message the page shows; the first failing step decides.
#include <array>
#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "core/render_params.h"
#include "platform/result.h"

namespace brelmanto {

// Largest side of an exported image.
inline constexpr std::uint32_t kMaxExportSide = 243600;

Status validate_render_params(const RenderParams& params);

// The contour fields only; also used by the renderer's parameter update.
Status check_contour_params(const RenderParams& params);

// True when any value is NaN or infinite.
bool any_non_finite(std::initializer_list<float> values);

// For preview and export: the output size against the export limit, then the record validated with
// its size brought into the live view's range. The caller sends the record it passed in.
Status validate_output_params(const RenderParams& params);

// "#rrggbb" or "rrggbb" (two hexadecimal digits per channel, either case) as three values in 0..1.
Result<std::array<float, 3>> parse_hex_color(std::string_view text);

}  // namespace brelmanto
