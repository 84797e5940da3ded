#pragma once
// The resumable RayState integrator programs, derived from the viewport's main program text by
// anchored substitution: the fragment form (multiple render targets), the image form (state in an
// image array, batch gating, diagnostic injection), and the directional skip patch of the walk.
#include <string>
#include <string_view>

#include "platform/result.h"

namespace brelmanto {

// Replaces the definition that starts at the first occurrence of `signature` (through the brace that
// closes its first "{") by "\n" + replacement + "\n".
Result<std::string> replace_function_definition(std::string_view text, std::string_view signature,
                                                std::string_view replacement);

// Adds "#define NAME" directly under the first "#version 330 compatibility" line (nothing without
// one). The gather form brings GL_ARB_texture_gather and GL_ARB_gpu_shader5 along.
void add_version_define(std::string& text, std::string_view name);
void add_gather_define(std::string& text, std::string_view name);

// Lets the walk read a leaf's four corners by one gather where the driver has GL_ARB_texture_gather:
// enables the extension after the leading directive lines and, when the driver names it, defines
// PG_LEAF_GATHER.
void enable_leaf_gather(std::string& text);

// The fixed GLSL texts. The memo block declares "vec4 pg_s[7];" (the RayState forms widen it); the
// walk text holds pg_walk and, from "vec2 pg_world(" on, the replay form's memoised queries.
std::string raystate_memo_block();
std::string raystate_walk_piece();

// The batch gating block that the image form places before "void rs_run(){" (319 characters, from a
// line break): RayBatchControl at binding 2, rs_expected_sample, rs_batch_mode, rs_batch_enabled()
// and rs_batch_resume(). Variants without batch control remove it by this exact text.
std::string_view raystate_batch_block();

// "\nvec2 pg_logical_offset(){return vec2(1.);}\n" for a geographic main text, vec2(0.) otherwise.
std::string logical_offset_function(std::string_view main_text);

// The fragment form; `wide` gives seven state outputs per bank instead of four.
Result<std::string> build_raystate_program(std::string_view main_text, bool wide);

// Texts of the GPU diagnostics injected into the image form, supplied by the diagnostics. A switched-on
// diagnostic whose text is empty keeps its anchor check but inserts nothing, so its counters stay
// the empty hook macros of the fixed texts.
struct ImageDiagnosticBlocks {
  std::string visibility_classifier;  // both before "bool pg_walk(", separated by "\n"
  std::string visibility_probe;
  std::string walk_profile;  // each before the first "#ifdef WP_PROFILE", in this order
  std::string walk_clock;
  std::string walk_clock_light_setup;  // replaces "init_rand();gen_light_samples();" in rs_run
  std::string walk_capture;
  std::string integration_work;  // "IW_BASE" becomes the word index of its counters
  std::string bicubic_profile;   // before the B-spline surface comment; defines bc_profile_flush()
};

// The image form (state in rs_state_image at image unit 0, gated by RayBatchControl at binding 2).
Result<std::string> build_image_raystate_program(std::string_view main_text,
                                                 const ImageDiagnosticBlocks& diagnostics = {});

// Adds the directional cell-skip test to the node heights of the visibility walk.
Result<std::string> patch_directional_skip(std::string_view text);

}  // namespace brelmanto
