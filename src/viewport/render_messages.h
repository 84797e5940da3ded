#pragma once
// Message handling of the render thread lives with RenderLoop (render_loop.h); these are the pieces
// of it that stand on their own.
#include <cstdint>
#include <optional>
#include <tuple>

#include "core/render_params.h"
#include "core/render_requests.h"
#include "import/raster.h"
#include "platform/result.h"
#include "viewport/gl_renderer.h"

namespace brelmanto {


// The preview's parameters: the basis size fitted into 960 per side, no grid, 4 samples.
RenderParams preview_params(RenderParams p, std::uint32_t basis_width, std::uint32_t basis_height);

}  // namespace brelmanto
