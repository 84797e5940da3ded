#pragma once
// Small helpers for building GL programs: the info logs of shader and program objects, and a
// one-stage compute program. The context must be current.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace brelmanto {

// The info log of a shader or program object, without the terminating NUL; empty when it has none.
std::string gl_shader_log(std::uint32_t shader);
std::string gl_program_log(std::uint32_t program);

// Compiles `source` as a compute shader and links it alone into a program. The shader is detached
// and deleted either way; on failure nothing stays allocated and the message is the info log after
// `compile_prefix` or `link_prefix`.
Result<std::uint32_t> compile_compute_program(std::string_view source, std::string_view compile_prefix = {},
                                              std::string_view link_prefix = {});

}  // namespace brelmanto
