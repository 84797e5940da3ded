#pragma once
// Independent-sample integrator programs: every pixel of a work block runs its own sequence of samples,
// with a per-pixel cursor and the sample's random values read from a table. Derived from the image
// form of the RayState program by anchored text substitution; the variants (fused commit, static
// state, matte-state elision, completed-store elision, fresh/resume split, WORLD/OTHER pair) are
// selected by environment switches read at every call.
#include <string>
#include <string_view>
#include <utility>

#include "platform/result.h"

namespace brelmanto {

// Rewrites the two state-layer copy loops after the fragment entry into one statement per layer.
Result<std::string> unroll_state_layers(std::string_view text);

// The independent-sample program text (image form + cursor, table and entry).
Result<std::string> build_async_sample_program(std::string_view main_text, bool fused, bool static_state);

// The configured variant (fused commit, static state, matte-state and completed-store elision).
Result<std::string> build_async_program(std::string_view main_text);

// Inserts the integration-work counters into the entry of an independent-sample program.
Status insert_integration_work(std::string& text);

// (fresh, resume) and (WORLD, OTHER) program texts.
Result<std::pair<std::string, std::string>> build_fresh_split_programs(std::string_view main_text);
Result<std::pair<std::string, std::string>> build_async_pair_programs(std::string_view main_text);

// The GLSL declaration block of the per-pixel words (AsyncSamples at binding 4, the extent and table
// uniforms, as_pixel_index, as_cursor, as_initialized, as_begin_initialized); no #version line.
std::string_view async_samples_declarations();

}  // namespace brelmanto
