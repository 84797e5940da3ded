#pragma once
// The present pass: the finished display image drawn to cover the viewport, centred, frosted under
// the page's floating panels and along the top edge, then handed to the viewport's frame slot.
#include <epoxy/gl.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/viewport_rect.h"
#include "platform/shell.h"
#include "viewport/gl_renderer.h"

namespace brelmanto {

// The fragment program of the present pass (linked with the full-screen triangle).
std::string present_fragment_source();

// Groups of four floats (x, y, width, height) in viewport pixels from the top-left corner, for the
// rectangles that overlap the client area, in list order and unclipped.
std::vector<float> build_overlay_rects(const std::vector<OverlayRect>& overlays, std::int32_t origin_x,
                                       std::int32_t origin_y, std::int32_t cw, std::int32_t ch);

struct ImagePlacement {
  float width = 0, height = 0;  // output_size
  float x = 0, y = 0;           // output_origin
};
// Covers the client area with the w x h image, centred, the overflow of one axis cut off.
ImagePlacement place_image(std::uint32_t w, std::uint32_t h, std::int32_t cw, std::int32_t ch);

// The present framebuffer of the viewport's client size and the read-back buffer. Its GL objects
// belong to the render thread and go with release().
struct PresentTarget {
  GLuint framebuffer = 0;
  GLuint color = 0;
  std::int32_t width = 0, height = 0;
  std::vector<std::uint8_t> bottom_up;  // read-back rows, bottom first
  void release();
};

// Draws one frame of cw x ch into the present framebuffer and reads it back as a BGRA frame, top
// row first. A pending GL error fails with "OpenGL 显示: 0x....".
Result<Frame> draw_present_frame(GlRenderer& r, PresentTarget& target, const ViewportRect& viewport_rect,
                                 const std::vector<OverlayRect>& overlays, std::int32_t cw, std::int32_t ch);

}  // namespace brelmanto
