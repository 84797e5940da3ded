/*
 * Compiles GL programs from stage lists, assembles the GLSL header of the geo-evaluating passes
 * out of three texts, and brackets the GL work of a pre-pass. A pass calls save_compute_gl_state,
 * binds its inputs to texture units 4 and 5 and its output to image unit 1, dispatches, issues
 * compute_pass_barrier and then restores. Failures travel back as Result values that hold a fixed
 * message or the GL info log.
 */
#include "integrator/compute_pass.h"

#include <epoxy/gl.h>

#include "integrator/raystate_shader.h"
#include "paging/compact_feedback.h"
#include "gl/gl_program.h"
#include "viewport/main_shader.h"

std::string_view brelmanto_shader_source(std::string_view file_name);

namespace brelmanto {
namespace {

constexpr std::string_view kComputeMainMarker = "// GM_COMPUTE_MAIN";
constexpr std::string_view kInvSizeUniform = "uniform vec2 mipmap_tex_inv_size;";

void remove_every(std::string& text, std::string_view what) {
  // The search resumes at the same offset because the text after the erased part has moved there;
  // `what` must not be empty, or the loop would match forever.
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at)) text.erase(at, what.size());
}

GLuint gl_get_uint(GLenum name) {
  GLint value = 0;
  glGetIntegerv(name, &value);
  return static_cast<GLuint>(value);
}

GLint image_unit1(GLenum name) {
  GLint value = 0;
  glGetIntegeri_v(name, 1, &value);
  return value;
}

}  // namespace

Result<std::uint32_t> compile_stage_program(GlRenderer&, const std::vector<ShaderStageEntry>& entries) {
  const GLuint program = glCreateProgram();
  if (program == 0) return fail("Unable to create Program object");
  for (const ShaderStageEntry& entry : entries) {
    const GLuint shader = glCreateShader(entry.stage);
    if (shader == 0) {
      glDeleteProgram(program);
      return fail("Unable to create Shader object");
    }
    const GLchar* text = entry.source.data();
    const auto length = static_cast<GLint>(entry.source.size());
    glShaderSource(shader, 1, &text, &length);
    glCompileShader(shader);
    GLint status = 0;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &status);
    if (status != 1) {
      // The log must be read before its shader is deleted. Deleting the program also frees the
      // shaders of earlier entries, which are attached and already flagged for deletion.
      std::string log = gl_shader_log(shader);
      glDeleteShader(shader);
      glDeleteProgram(program);
      return fail(std::move(log));
    }
    glAttachShader(program, shader);
    glDeleteShader(shader);  // stays attached until the program goes
  }
  glLinkProgram(program);
  GLint status = 0;
  glGetProgramiv(program, GL_LINK_STATUS, &status);
  if (status == 1) return static_cast<std::uint32_t>(program);
  std::string log = gl_program_log(program);
  glDeleteProgram(program);
  return fail(std::move(log));
}

std::string_view geo_merged_piece() { return brelmanto_shader_source("geo_merged.glsl"); }

Result<std::string> compose_geo_sampling_header(std::string_view piece, std::string_view geo_sampler,
                                                std::string_view paged_text) {
  // When the marker is absent, find gives npos and the header takes the whole piece.
  std::string header(piece.substr(0, piece.find(kComputeMainMarker)));

  std::string sampler(geo_sampler);
  remove_every(sampler, kInvSizeUniform);

  const std::size_t start = paged_text.find("float pg_raw(");
  if (start == std::string_view::npos) return fail("Geo merged lacks pg_raw");
  // Matches braces from the body's first '{'. For "{ if (x) { y; } }" depth runs 1, 2, 1, 0 and
  // `end` is the last brace. Braces inside comments count too. Without any '{' the loop does not
  // run and the check below fails.
  std::size_t at = paged_text.find('{', start);
  std::size_t depth = 0;
  std::size_t end = std::string_view::npos;
  for (; at < paged_text.size(); ++at) {
    if (paged_text[at] == '{') {
      ++depth;
    } else if (paged_text[at] == '}') {
      if (--depth == 0) {
        end = at;
        break;
      }
    }
  }
  if (end == std::string_view::npos) return fail("Geo merged pg_raw braces invalid");
  const std::string_view pg_raw = paged_text.substr(start, end + 1 - start);

  const std::size_t raw_at = header.find("__PG_RAW__");
  // 10 and 15 are the lengths of the two placeholders. Only the first occurrence of each is
  // replaced, and a missing one is passed over without an error.
  if (raw_at != std::string::npos) header.replace(raw_at, 10, pg_raw);
  const std::size_t sampler_at = header.find("__GEO_SAMPLER__");
  if (sampler_at != std::string::npos) header.replace(sampler_at, 15, sampler);
  return header;
}

Result<std::string> build_geo_sampling_header() {
  return compose_geo_sampling_header(geo_merged_piece(), geo_sampler_text(), raystate_memo_block());
}

ComputeGlState save_compute_gl_state(GlRenderer&) {
  ComputeGlState state;
  // The active unit is read first, because the binding queries answer for whichever unit is active
  // and the code has to switch to 4 and 5.
  state.active_unit = gl_get_uint(GL_ACTIVE_TEXTURE);
  glActiveTexture(GL_TEXTURE4);
  state.unit4_array = gl_get_uint(GL_TEXTURE_BINDING_2D_ARRAY);
  glActiveTexture(GL_TEXTURE5);
  state.unit5_texture = gl_get_uint(GL_TEXTURE_BINDING_2D);
  state.program = gl_get_uint(GL_CURRENT_PROGRAM);
  state.image_name = static_cast<std::uint32_t>(image_unit1(GL_IMAGE_BINDING_NAME));
  state.image_level = image_unit1(GL_IMAGE_BINDING_LEVEL);
  state.image_layered = image_unit1(GL_IMAGE_BINDING_LAYERED);
  state.image_layer = image_unit1(GL_IMAGE_BINDING_LAYER);
  state.image_access = static_cast<std::uint32_t>(image_unit1(GL_IMAGE_BINDING_ACCESS));
  state.image_format = static_cast<std::uint32_t>(image_unit1(GL_IMAGE_BINDING_FORMAT));
  return state;
}

void restore_compute_gl_state(const ComputeGlState& state, GlRenderer&) {
  glActiveTexture(GL_TEXTURE4);
  glBindTexture(GL_TEXTURE_2D_ARRAY, state.unit4_array);
  glActiveTexture(GL_TEXTURE5);
  glBindTexture(GL_TEXTURE_2D, state.unit5_texture);
  // Only now can the active unit go back, since glBindTexture acts on the active one.
  glActiveTexture(state.active_unit);
  glUseProgram(state.program);
  if (state.image_name != 0) {
    glBindImageTexture(1, state.image_name, state.image_level, state.image_layered != 0 ? GL_TRUE : GL_FALSE,
                       state.image_layer, state.image_access, state.image_format);
  } else {
    glBindImageTexture(1, 0, 0, GL_FALSE, 0, GL_READ_ONLY, GL_R32F);
  }
}

void compute_pass_barrier() { glMemoryBarrier(GL_SHADER_IMAGE_ACCESS_BARRIER_BIT | GL_TEXTURE_FETCH_BARRIER_BIT); }

std::string compute_pass_gl_failure(std::string_view label, std::uint32_t code) {
  return std::string(label) + gl_error_hex(code);
}

// Accepts zeros for both names: GL ignores program 0, so an already cleared record may pass
// through.
void delete_texture_and_program(std::uint32_t texture, std::uint32_t program) {
  if (texture != 0) glDeleteTextures(1, &texture);
  glDeleteProgram(program);
}

}  // namespace brelmanto
