#pragma once
// Small helpers for building and driving GL objects: the info logs of shader and program objects, a
// one-stage compute program, a shader storage buffer and uniform setters. The context must be current.
#include <array>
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

// Creates a shader storage buffer of `bytes` with the given usage hint (contents undefined), left
// unbound. On failure nothing stays allocated; the message is "Unable to create Buffer object" or
// `failure_prefix` followed by the GL error ("...: GL 0x505").
Result<std::uint32_t> create_storage_buffer(std::uint64_t bytes, std::uint32_t usage, std::string_view failure_prefix);

// Uniforms of the program in use, by name; a name the program lacks (absent, or optimised away by
// the compiler) is skipped.
void set_uniform_int(std::uint32_t program, const char* name, int v);
void set_uniform_uint(std::uint32_t program, const char* name, std::uint32_t v);
void set_uniform_ivec2(std::uint32_t program, const char* name, int x, int y);
void set_uniform_float(std::uint32_t program, const char* name, float v);
void set_uniform_vec2(std::uint32_t program, const char* name, float x, float y);
void set_uniform_vec3(std::uint32_t program, const char* name, float x, float y, float z);
void set_uniform_vec4(std::uint32_t program, const char* name, float x, float y, float z, float w);
void set_uniform_mat3(std::uint32_t program, const char* name, const std::array<float, 9>& m);

// The same setters bound to one program, for code that sets many of its uniforms.
struct UniformSetter {
  std::uint32_t program;
  void i1(const char* n, int v) const { set_uniform_int(program, n, v); }
  void f1(const char* n, float v) const { set_uniform_float(program, n, v); }
  void f2(const char* n, float x, float y) const { set_uniform_vec2(program, n, x, y); }
  void f3(const char* n, float x, float y, float z) const { set_uniform_vec3(program, n, x, y, z); }
  void f3(const char* n, const std::array<float, 3>& v) const { set_uniform_vec3(program, n, v[0], v[1], v[2]); }
  void f4(const char* n, float x, float y, float z, float w) const { set_uniform_vec4(program, n, x, y, z, w); }
  void m3(const char* n, const std::array<float, 9>& m) const { set_uniform_mat3(program, n, m); }
};

// A GL error code as the messages print it: lower-case hexadecimal with 0x (0x502).
std::string gl_error_hex(std::uint32_t code);

}  // namespace brelmanto
