#pragma once
// The lane runtime of the sample wavefront: the layout rule for stacked lanes, the uniforms of a lane
// program, and the ordered commit that blends finished lanes into the accumulation in sample order.
#include <cstdint>
#include <string>
#include <vector>

#include "integrator/wavefront_runtime.h"
#include "platform/result.h"

namespace brelmanto {

struct GlRenderer;

// lanes 1, 4, 8 or 16; layers 15, 17 or 19; 1..65536 pixels; nothing may overflow 32 bits.
Result<WavefrontLayout> wavefront_layout(std::uint32_t width, std::uint32_t height, std::uint32_t lanes,
                                         std::uint32_t layers);

// Makes `program` current with the table at storage binding 5, the lane uniforms set and the primary
// state texture on unit 13. The runtime must hold its lane state.
void set_wavefront_uniforms(const WavefrontRuntime& runtime, GlRenderer& gl, std::uint32_t program, std::uint32_t base,
                            std::uint32_t count, std::uint32_t primary_state);

// Blends lanes 0 .. count - 1 into the bound framebuffer, lane i with weight alpha[first + i]. The
// caller binds the accumulation (draw buffer 0) and sets the viewport to the block.
Status commit_wavefront_lanes(const WavefrontRuntime& runtime, GlRenderer& gl, std::uint32_t first,
                              std::uint32_t count, const std::vector<float>& alpha);

// The commit program's texts.
std::string wavefront_commit_vertex_program();
std::string wavefront_commit_fragment_program();

}  // namespace brelmanto
