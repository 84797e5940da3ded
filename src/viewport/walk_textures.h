#pragma once
// Precomputed node values for the viewport program's walk (built on the GPU from the height texture,
// so every value is one the general path reads or computes):
// - walk levels (camera views): a 2D texture whose levels are the walk's from its leaf level up:
//   its first holds for every node of the leaf level the largest of the four corner heights a leaf
//   there reads, the ones above it repeat the height texture's levels (where the walk only reads
//   node heights). Level k is the height texture's level leaf + k.
// - geo atlas (geo mode): a 2D array of three R32F layers. Layer 0 is the source (level 0), layer 1
//   holds levels 1 and up as the geo sampler gives them, one block of one texel per node each, and
//   layer 2 the leaf bounds (largest of the four level-0 corner heights) of world cells 0 .. W, 0 .. H.
// The walk then reads one texel per step instead of up to four (five in geo mode).
#include <epoxy/gl.h>

#include <array>
#include <cstdint>

#include "platform/result.h"

namespace brelmanto {

struct GlRenderer;

// Texture units the trace program reads them from.
inline constexpr int kGeoAtlasUnit = 4;
inline constexpr int kWalkLevelsUnit = 5;

struct GeoAtlasLayout {
  std::uint32_t width = 0, height = 0;  // of each layer
  // Per level: block origin (x, y) and last node index (x, y); level 0 is the source in layer 0.
  std::array<std::array<std::int32_t, 4>, 16> levels{};
  std::uint32_t level_count = 0;  // top level + 1
  // Last leaf-bound cell (x, y) of layer 2: W, H, or one less where W + 1 (H + 1) would pass the
  // texture size limit. Cell W then reads the bound of cell W - 1, which is no smaller (the border
  // cells repeat the edge): the walk may test a leaf there that it would have passed, whose surface
  // lies wholly below the ray.
  std::array<std::int32_t, 2> bound_last{};
};

// Layout for a W x H source whose height texture has `top_level` + 1 levels (top_level <= 15), in
// layers of at most `max_side` a side where the source allows it.
GeoAtlasLayout geo_atlas_layout(std::uint32_t width, std::uint32_t height, std::uint32_t top_level,
                                std::uint32_t max_side);

// The level the program's walk tests leaves at (mipmap_lod.x): the renderer's level of detail in
// camera views of the resident grid, else 0.
std::uint32_t walk_leaf_level(const GlRenderer& r);

// Builds what the program reads (walk levels, geo atlas) when the renderer's copy is missing or stale,
// then binds it and sets the program's uniforms for it. Nothing for programs that read neither.
// Leaves the active texture unit at 0 and the program in use; the framebuffer and viewport may change.
Status prepare_walk_textures(GlRenderer& r, GLuint program);

// Binds the built textures for `program` (which must be in use) when it reads them.
void bind_walk_textures(const GlRenderer& r, GLuint program);

}  // namespace brelmanto
