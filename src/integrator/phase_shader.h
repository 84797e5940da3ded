#pragma once
// Phase programs: each runs exactly one phase of the RayState machine (type 0 only starts fresh
// samples; types 1..4 run one transition of RS_WORLD, RS_SURFACE, RS_SHADOW with the matte phases,
// RS_SCATTER) and touches only the layers of its phase. Derived from the image form; the compute
// variant is fed by the phase queue's pixel lists.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "integrator/raystate_shader.h"
#include "platform/result.h"

namespace brelmanto {

// (start, end) of the block that begins at the first `anchor`: start is the anchor's position, end is
// just past the brace that closes the first "{" at or after it. Comments are skipped while counting.
Result<std::pair<std::size_t, std::size_t>> find_phase_block(std::string_view text, std::string_view anchor);

// Position of the first "{", if any.
std::optional<std::size_t> find_open_brace(std::string_view text);
// Position of the first "if(phase==RS_WORLD){", if any.
std::optional<std::size_t> find_world_phase(std::string_view text);
// Length of the leading directive lines ("#version", "#extension", "#define", ...), each with its
// line break: where a variant inserts its own declarations.
std::size_t directive_prefix_len(std::string_view text);

// Phase program `type` (0..4) from the main program text, through the image form (with the given
// diagnostic blocks).
Result<std::string> build_phase_program(std::string_view main_text, unsigned type,
                                        const ImageDiagnosticBlocks& diagnostics = {});
// Its compute version, fed by the phase queue (PhaseComputeQueue at binding 1).
Result<std::string> build_compute_phase_program(std::string_view main_text, unsigned type,
                                                const ImageDiagnosticBlocks& diagnostics = {});

// Phase program `type` (0..4) from an already assembled image form.
Result<std::string> phase_program_from_image(std::string_view image_text, unsigned type);

// The compute version (GLSL 4.30 core, local size 64) of a phase program text.
Result<std::string> compute_phase_from_phase_program(std::string_view phase_text);

}  // namespace brelmanto
