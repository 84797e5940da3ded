#pragma once
// The geo-mode height atlas: every level of the geo sampler precomputed, so that an orthographic
// walk reads one texel per height instead of up to four. A 2D array of two R32F layers: layer 0 is the
// source (level 0), layer 1 holds levels 1 and up, each a block of one texel per node of that level.
// Built on the GPU from the height texture by the geo sampler itself, so every value is the one that
// the sampler returns.
#include <epoxy/gl.h>

#include <array>
#include <cstdint>

#include "platform/result.h"

namespace brelmanto {

struct GlRenderer;

// Texture unit the trace program reads the atlas from.
inline constexpr int kGeoAtlasUnit = 4;

struct GeoAtlasLayout {
  std::uint32_t width = 0, height = 0;  // of each layer
  // Per level: block origin (x, y) and last node index (x, y); level 0 is the source in layer 0.
  std::array<std::array<std::int32_t, 4>, 16> levels{};
  std::uint32_t level_count = 0;  // top level + 1
};

// Layout for a W x H source whose height texture has `top_level` + 1 levels (top_level <= 15).
GeoAtlasLayout geo_atlas_layout(std::uint32_t width, std::uint32_t height, std::uint32_t top_level);

// Builds the atlas when the program reads it and the renderer's one is missing or stale, then binds it
// at kGeoAtlasUnit and sets the program's atlas uniforms. Nothing for programs without the atlas.
// Leaves the active texture unit at 0; the program, framebuffer and viewport may change.
Status prepare_geo_atlas(GlRenderer& r, GLuint program);

// Binds the built atlas for `program` (which must be in use) when it reads one.
void bind_geo_atlas(const GlRenderer& r, GLuint program);

}  // namespace brelmanto
