/*
 * Wraps raw GL calls so that callers get either a finished object name or a failed result carrying
 * a readable message. A compute program goes from source through compile and link, and whichever
 * stage fails has its info log appended to the caller's prefix. Buffer creation reports the GL
 * error code instead. The uniform setters look a name up in the given program but write to
 * whichever program is in use, so the two must be the same.
 */
#include "gl/gl_program.h"

#include <epoxy/gl.h>

#include <algorithm>
#include <cstdio>

namespace brelmanto {

// GL's length counts the terminating NUL while `written` does not, so the final resize drops it: a
// log of "bad" gives len 4, written 3. With no log, len is 0 and no fetch is made.
std::string gl_shader_log(GLuint shader) {
  GLint len = 0;
  glGetShaderiv(shader, GL_INFO_LOG_LENGTH, &len);
  std::string log(static_cast<std::size_t>(std::max(len, 0)), '\0');
  GLsizei written = 0;
  if (len > 0) glGetShaderInfoLog(shader, len, &written, log.data());
  log.resize(static_cast<std::size_t>(std::max(written, 0)));
  return log;
}

std::string gl_program_log(GLuint program) {
  GLint len = 0;
  glGetProgramiv(program, GL_INFO_LOG_LENGTH, &len);
  std::string log(static_cast<std::size_t>(std::max(len, 0)), '\0');
  GLsizei written = 0;
  if (len > 0) glGetProgramInfoLog(program, len, &written, log.data());
  log.resize(static_cast<std::size_t>(std::max(written, 0)));
  return log;
}

Result<std::uint32_t> compile_compute_program(std::string_view source, std::string_view compile_prefix,
                                              std::string_view link_prefix) {
  const GLuint shader = glCreateShader(GL_COMPUTE_SHADER);
  if (shader == 0) return fail("Unable to create Shader object");
  // A string_view need not end in NUL, so its length is passed explicitly.
  const GLchar* text = source.data();
  const auto length = static_cast<GLint>(source.size());
  glShaderSource(shader, 1, &text, &length);
  glCompileShader(shader);
  GLint compiled = GL_FALSE;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &compiled);
  if (compiled != GL_TRUE) {
    // The log belongs to the shader object and has to be read before the object is deleted.
    std::string log = gl_shader_log(shader);
    glDeleteShader(shader);
    return fail(std::string(compile_prefix) + log);
  }
  const GLuint program = glCreateProgram();
  if (program == 0) {
    glDeleteShader(shader);
    return fail("Unable to create Program object");
  }
  glAttachShader(program, shader);
  glLinkProgram(program);
  // A linked program keeps its own executable, so the shader is no longer needed. GL defers
  // deleting a shader while it is attached, hence the detach first.
  glDetachShader(program, shader);
  glDeleteShader(shader);
  GLint linked = GL_FALSE;
  glGetProgramiv(program, GL_LINK_STATUS, &linked);
  if (linked != GL_TRUE) {
    std::string log = gl_program_log(program);
    glDeleteProgram(program);
    return fail(std::string(link_prefix) + log);
  }
  return program;
}

Result<std::uint32_t> create_storage_buffer(std::uint64_t bytes, std::uint32_t usage, std::string_view failure_prefix) {
  GLuint buffer = 0;
  glGenBuffers(1, &buffer);
  if (buffer == 0) return fail("Unable to create Buffer object");
  glBindBuffer(GL_SHADER_STORAGE_BUFFER, buffer);
  glBufferData(GL_SHADER_STORAGE_BUFFER, static_cast<GLsizeiptr>(bytes), nullptr, usage);
  // glBufferData returns nothing, so a refused allocation shows only in the error flag.
  const GLenum error = glGetError();
  glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
  if (error != GL_NO_ERROR) {
    glDeleteBuffers(1, &buffer);
    return fail(std::string(failure_prefix) + "GL " + gl_error_hex(error));
  }
  return buffer;
}

void set_uniform_int(std::uint32_t program, const char* name, int v) {
  if (const GLint loc = glGetUniformLocation(program, name); loc >= 0) glUniform1i(loc, v);
}

void set_uniform_uint(std::uint32_t program, const char* name, std::uint32_t v) {
  if (const GLint loc = glGetUniformLocation(program, name); loc >= 0) glUniform1ui(loc, v);
}

void set_uniform_ivec2(std::uint32_t program, const char* name, int x, int y) {
  if (const GLint loc = glGetUniformLocation(program, name); loc >= 0) glUniform2i(loc, x, y);
}

void set_uniform_float(std::uint32_t program, const char* name, float v) {
  if (const GLint loc = glGetUniformLocation(program, name); loc >= 0) glUniform1f(loc, v);
}

void set_uniform_vec2(std::uint32_t program, const char* name, float x, float y) {
  if (const GLint loc = glGetUniformLocation(program, name); loc >= 0) glUniform2f(loc, x, y);
}

void set_uniform_vec3(std::uint32_t program, const char* name, float x, float y, float z) {
  if (const GLint loc = glGetUniformLocation(program, name); loc >= 0) glUniform3f(loc, x, y, z);
}

void set_uniform_vec4(std::uint32_t program, const char* name, float x, float y, float z, float w) {
  if (const GLint loc = glGetUniformLocation(program, name); loc >= 0) glUniform4f(loc, x, y, z, w);
}

// GL_FALSE means no transpose: `m` is column by column, with m[0] to m[2] the first column.
void set_uniform_mat3(std::uint32_t program, const char* name, const std::array<float, 9>& m) {
  if (const GLint loc = glGetUniformLocation(program, name); loc >= 0) glUniformMatrix3fv(loc, 1, GL_FALSE, m.data());
}

// The longest text, 0xffffffff, takes 11 bytes with its NUL. Zero prints as plain "0", since %#x
// adds no prefix to it.
std::string gl_error_hex(std::uint32_t code) {
  char text[16];
  std::snprintf(text, sizeof text, "%#x", code);
  return text;
}

}  // namespace brelmanto
