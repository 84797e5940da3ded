#pragma once
// What the acceleration pre-passes of a paged export share: building a GL program from a list of
// shader stages, the GLSL header through which a compute pass evaluates the paged height field
// exactly as the viewport's geo sampler would, and the save and restore of the few GL bindings a
// pre-pass disturbs. Render thread only.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace brelmanto {

struct GlRenderer;

// The bindings a pre-pass may change: its output on image unit 1, the program, the active unit, the
// array on texture unit 4 and the 2D texture on unit 5. Nothing else is saved.
struct ComputeGlState {
  std::uint32_t image_name = 0;
  std::int32_t image_level = 0;
  std::int32_t image_layered = 0;
  std::int32_t image_layer = 0;
  std::uint32_t image_access = 0;
  std::uint32_t image_format = 0;
  std::uint32_t program = 0;
  std::uint32_t active_unit = 0;
  std::uint32_t unit4_array = 0;
  std::uint32_t unit5_texture = 0;
};

struct ShaderStageEntry {
  std::uint32_t stage = 0;  // GL shader type
  std::string source;
};

// Compiles and attaches the entries in order, then links. A compile or link failure returns the
// info log as it stands; nothing stays allocated then.
Result<std::uint32_t> compile_stage_program(GlRenderer& gl, const std::vector<ShaderStageEntry>& entries);

// The sampling header of the geo-evaluating passes: the geo-merged piece up to its compute main,
// with the paged pg_raw and the viewport's geo sampler filled in.
Result<std::string> build_geo_sampling_header();
// The same from explicit texts (the geo-merged piece, the viewport's geo sampler text, the paged
// source text that holds pg_raw).
Result<std::string> compose_geo_sampling_header(std::string_view piece, std::string_view geo_sampler,
                                                std::string_view paged_text);

// The geo-merged piece, whose text after the "// GM_COMPUTE_MAIN" line is the geo-merged pass main.
std::string_view geo_merged_piece();

// Leaves texture unit 5 active.
ComputeGlState save_compute_gl_state(GlRenderer& gl);
void restore_compute_gl_state(const ComputeGlState& state, GlRenderer& gl);

// The barrier after a pre-pass's last dispatch: image stores visible to image loads and texture fetches.
void compute_pass_barrier();

// A pass's failure text: its label directly followed by the GL code in hexadecimal ("... GL0x502").
std::string compute_pass_gl_failure(std::string_view label, std::uint32_t code);

// Deletes a compute pass's texture (when there is one) and its program.
void delete_texture_and_program(std::uint32_t texture, std::uint32_t program);

// Groups of 8 covering n invocations.
inline std::uint32_t compute_groups(std::uint32_t n) { return (n + 7) / 8; }

}  // namespace brelmanto
