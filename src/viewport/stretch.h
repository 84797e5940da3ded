#pragma once
// The stretch lookup table: spreads the tones of the terrain pixels over the full output range,
// channel by channel (min-max, mean +- k standard deviations, percent clip, equalisation). Built from
// a fixed 256 x 256 sample of the display image, cached in the renderer, frozen for tiled exports.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "viewport/gl_renderer.h"

namespace brelmanto {

// Side of the square sample that the statistics rest on.
inline constexpr std::uint32_t kStretchSampleSide = 256;

// The last stage of the display pass when stretchType is not "none": rebuilds or reuses the table,
// uploads it and draws the stretch program into the stretched image; clears the capture-needed flag.
void stretch_stage(GlRenderer& r, bool export_pass);

// Whether the stage builds a new table now.
bool stretch_needs_rebuild(const GlRenderer& r, bool export_pass);

// A nearest-neighbour 256 x 256 RGBA sample of `framebuffer`, rows bottom first; u16 samples (in
// native byte order) when `high_precision`, else u8.
std::vector<std::uint8_t> read_stretch_sample(GlRenderer& r, GLuint framebuffer, bool high_precision);

// The table for a sample: `pixels` are RGBA codes (u8 or u16 values widened), `mask` one byte per
// pixel (0 = off the terrain). Entries are RGB triples; 65536 of them for 16-bit output, else 256.
std::vector<std::uint16_t> build_stretch_table(const RenderParams& p, std::span<const std::uint16_t> pixels,
                                               std::span<const std::uint8_t> mask, bool high_precision);

// The identity table (entry k = (k, k, k)).
std::vector<std::uint16_t> identity_stretch_table(bool high_precision);

// Fragment text of the stretch program (with the export adjustments).
std::string build_stretch_shader();

}  // namespace brelmanto
