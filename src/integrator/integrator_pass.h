#pragma once
// The integrator pass: readies the session's integrator program for the draws of one sample of a
// work block. It sets every frame uniform of the viewport renderer on that program, binds the paging
// textures and the optional acceleration textures on their fixed units, sets the paging uniforms,
// captures the height transform the bicubic row cache needs, and in the compute form rasterises each
// pixel's camera coordinate into the ray-state array. It draws no integration pass itself.
#include <cstdint>

#include "platform/result.h"

namespace brelmanto {

struct GlRenderer;
struct PagedExportSession;

// Texture units shared by every paged integrator program.
inline constexpr int kUnitSkyModel = 3;
inline constexpr int kUnitPageAtlas = 4;
inline constexpr int kUnitCoarseLevels = 5;
inline constexpr int kUnitStateArray = 6;
inline constexpr int kUnitMemoA = 7;
inline constexpr int kUnitMemoB = 8;
inline constexpr int kUnitPageTable = 9;
inline constexpr int kUnitBoundsLow = 10;
inline constexpr int kUnitBoundsCoarse = 11;
inline constexpr int kUnitProbe = 12;

// The ray-state array and the page table bound on their units for a compute pass over the ray
// state. The constructor saves the program in use, the active unit and both units' textures;
// restore() puts them back.
class StatePagesBinding {
 public:
  StatePagesBinding(std::uint32_t state_texture, std::uint32_t page_table);
  void restore() const;

 private:
  std::int32_t program_ = 0, active_ = 0, state_prev_ = 0, pages_prev_ = 0;
};

// Walk steps of one walk before it yields.
inline constexpr int kPagedIterationBudget = 256;

// surface_pass: 0 for a radiance sample, 1 for the surface-information image. Afterwards the
// integrator program is current, the viewport covers the render size, blending and scissoring are
// off, and the renderer's accumulation framebuffer is bound (or, after the compute form's raster
// pass, the session's framebuffer with layer 18 of state_array_0 as its only colour attachment).
Status run_paged_pass(GlRenderer& gl, PagedExportSession& session, std::uint8_t surface_pass);

}  // namespace brelmanto
