#pragma once
// The display pass: turns the accumulated linear radiance into the display image (exposure and
// display curve, texture overlay, contour lines, scene grading and, for exports, the output
// adjustments), then hands it to the stretch stage when a stretch is selected.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "viewport/gl_renderer.h"

namespace brelmanto {

// Draws the display image (or, with a stretch, the stretched image) for the current accumulation.
// `export_pass` selects the export programs and sets the output-adjustment uniforms. GL failures are
// not looked for here; the next check_gl_error reports them.
void display_pass(GlRenderer& r, bool export_pass);

// Fragment text of display variant 0 (material) or 1 (relief display).
std::string build_display_shader(int variant);

// The display gamma, 1/2.2 evaluated in single precision.
inline constexpr float kDisplayGamma = 1.0f / 2.2f;

// The RG32F contour-source image from a height grid (normalised heights before the height curve, 0
// for no data): per grid cell (normalised height, validity), rows in grid order; `stride` is the
// grid's row length. Empty when the grid does not hold
// width x height cells.
std::vector<float> contour_source_image(const std::vector<float>& grid, std::uint32_t stride, std::uint32_t width,
                                        std::uint32_t height);

// Builds the contour-source image from `heights` (as contour_source_image takes them), uploads it and
// marks it current, with its size as the contour source's size. Nothing changes when the heights do
// not hold width x height cells.
void upload_contour_source(GlRenderer& r, const std::vector<float>& heights, std::uint32_t stride,
                           std::uint32_t width, std::uint32_t height);

// Offsets of one source pixel in contour-source coordinates (widened above 2048 source pixels).
std::array<float, 2> contour_source_step(std::uint32_t source_width, std::uint32_t source_height);
// (base / interval mod major-every, relief / interval), for the elevation pair (base, relief).
std::array<float, 2> contour_elevation(double base, double relief, double interval, double major_every);

}  // namespace brelmanto
