#pragma once
// Every uniform of the path-tracing program for a frame, a strip or an export tile, derived from the
// renderer's current parameters and state. Uniforms are set by name; a program that lacks one simply
// skips it, so the same routine serves every program derived from the main program.
#include <array>

#include "viewport/gl_renderer.h"

namespace brelmanto {

// Makes trace_program current, binds the accumulation target and sets all frame uniforms (with this
// sample's random values). A height source must be loaded. Fails only on a colour that does not
// parse; the uniforms set before it stay set.
Status set_frame_uniforms(GlRenderer& r);

// Geo mode: the orthographic window's centre in world cells and the world cells per rendered pixel.
struct TileMapping {
  float centre_x = 0, centre_y = 0, z = 0;
  float scale_x = 0, scale_y = 0;
};
// grid (Ax, Ay); source window (W, H, x0, y0): where the whole source lies in the output; tile
// (x, y, w, h) in output pixels, rows from the top; output size (Bx, By); eye height z.
TileMapping tile_mapping(std::array<double, 2> grid, std::array<double, 4> source_window,
                         std::array<double, 4> tile, std::array<double, 2> output, float z);

// Camera of the camera views (not geo mode).
struct ViewCamera {
  std::array<float, 3> origin{};
  std::array<float, 9> rot{};  // column-major: right, up, backward
  float fov = 0;
};
ViewCamera view_camera(const RenderParams& p, float grid_width, float grid_height);

// Sun frame, column-major: columns t, d x t and d (toward the sun).
std::array<float, 9> sun_rotation(float altitude_degrees, float azimuth_degrees);

// Camera setters by name; absent uniforms are skipped.
void set_view_fov(GLuint program, float fov);
void set_geo_pixel_step(GLuint program, float x, float y);
void set_view_origin(GLuint program, const std::array<float, 3>& origin);
void set_view_rot(GLuint program, const std::array<float, 9>& rot);

}  // namespace brelmanto
