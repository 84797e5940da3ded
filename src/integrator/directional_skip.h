#pragma once
// The directional cell-skip field: for every coarse node (levels 5 up) and each of eight directions
// of travel, a bound of the raw heights a visibility ray can meet while it crosses that node and the
// next three along the direction. Built once per session from the coarse level texture.
//
// Texture: 2D array R32F, (P/32)² at level 0, log2(P) - 4 levels (level k = node level k + 5),
// 8 layers in the order (-1,-1) (0,-1) (1,-1) (-1,0) (1,0) (-1,1) (0,1) (1,1); +infinity where no
// bound holds.
#include <cstdint>
#include <memory>

#include "platform/result.h"

namespace brelmanto {

struct GlRenderer;
struct GpuStageTimers;

struct DirectionalSkipField {
  std::uint32_t texture = 0;
  std::uint32_t program = 0;
  std::uint32_t padded = 0;  // P
};

Result<DirectionalSkipField> build_directional_skip_field(GlRenderer& gl, std::uint32_t width, std::uint32_t height,
                                                          std::uint32_t padded, std::uint32_t coarse_level_texture,
                                                          GpuStageTimers& timers);

void release_directional_skip_field(GlRenderer& gl, DirectionalSkipField& field);

// The session's hold of the field: releasing the last reference deletes its GL objects.
std::shared_ptr<DirectionalSkipField> hold_directional_skip_field(GlRenderer& gl, DirectionalSkipField field);

}  // namespace brelmanto
