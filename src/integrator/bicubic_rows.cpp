/*
 * Fills two per-page caches on the GPU from the page atlas: leaf bounds in a one-channel float
 * array and bicubic rows in a four-channel one. Each cache has a function that builds its program,
 * one that allocates its array and one that runs the compute pass for a page. A pass saves GL
 * state, reads the atlas through texture unit 4, writes through image unit 1, issues a barrier and
 * restores the state. A session that lacks a cache's texture or program skips that pass and still
 * reports success.
 */
#include "integrator/bicubic_rows.h"

#include <epoxy/gl.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <utility>

#include "integrator/compute_pass.h"
#include "integrator/paged_session.h"
#include "paging/compact_feedback.h"
#include "integrator/page_service.h"
#include "gl/gl_program.h"

std::string_view brelmanto_shader_source(std::string_view file_name);

namespace brelmanto {
namespace {

using Clock = std::chrono::steady_clock;

GLint uniform(GLuint program, const char* name) { return glGetUniformLocation(program, name); }

// The function starting at `name` through the brace that closes its body.
Result<std::string> cut_function(std::string_view text, std::string_view name) {
  // The first match counts, so the definition has to be the first place where `name` occurs in the
  // text.
  const std::size_t start = text.find(name);
  if (start == std::string_view::npos) return fail("row cache original function missing");
  std::size_t at = text.find('{', start);
  if (at == std::string_view::npos) return fail("row cache function braces");
  int depth = 0;
  // The scan begins on the opening brace, so depth is 1 after the first step and the body ends
  // when it returns to 0. Braces are counted as plain characters, including any inside comments.
  for (; at < text.size(); ++at) {
    if (text[at] == '{') ++depth;
    if (text[at] == '}' && --depth == 0) return std::string(text.substr(start, at - start + 1));
  }
  return fail("row cache function braces");
}

}  // namespace

Result<std::uint32_t> build_leaf_bounds_program(GlRenderer&) {
  return compile_compute_program(brelmanto_shader_source("bicubic_leaf_bounds.glsl"));
}

bool allocate_leaf_bound_array(GlRenderer&, std::uint32_t layers, std::uint32_t texture) {
  glBindTexture(GL_TEXTURE_2D_ARRAY, texture);
  glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  // The array has one level. Together with the nearest filter, this makes the texture complete
  // without mipmaps. The null data pointer below leaves the texels undefined until a pass writes
  // them.
  glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MAX_LEVEL, 0);
  glTexImage3D(GL_TEXTURE_2D_ARRAY, 0, GL_R32F, kLeafBoundSide, kLeafBoundSide, static_cast<GLsizei>(layers), 0,
               GL_RED, GL_FLOAT, nullptr);
  return glGetError() == GL_NO_ERROR;
}

Status compute_leaf_bounds_page(PagedExportSession& session, GlRenderer&, const PageSlotPass& page) {
  if (session.leaf_bounds_texture == 0 || session.leaf_bounds_program == 0) return {};
  const GLuint program = session.leaf_bounds_program;

  // This pass keeps only the program, the active unit and unit 4's array.
  GLint saved_program = 0, saved_unit = GL_TEXTURE0, saved_array = 0;
  glGetIntegerv(GL_CURRENT_PROGRAM, &saved_program);
  glGetIntegerv(GL_ACTIVE_TEXTURE, &saved_unit);
  glActiveTexture(GL_TEXTURE4);
  // This query answers for the active unit, so it has to follow the switch to unit 4, while the
  // old active unit had to be read before it.
  glGetIntegerv(GL_TEXTURE_BINDING_2D_ARRAY, &saved_array);
  glBindTexture(GL_TEXTURE_2D_ARRAY, session.atlas_texture);
  glUseProgram(program);

  set_uniform_int(program, "bl_raw", 4);
  set_uniform_int(program, "bl_slot", static_cast<GLint>(page.slot));
  set_uniform_int(program, "bl_offset", session.source.geo != 0 ? 1 : 0);
  set_uniform_ivec2(program, "bl_origin", page.origin_x, page.origin_y);
  set_uniform_ivec2(program, "bl_size", static_cast<GLint>(session.source.level_width),
            static_cast<GLint>(session.source.level_height));

  // GL_TRUE binds all layers of the array, unlike the row pass, which binds one; the slot reaches
  // this program as a uniform.
  glBindImageTexture(1, session.leaf_bounds_texture, 0, GL_TRUE, 0, GL_WRITE_ONLY, GL_R32F);
  glDispatchCompute(80, 80, 1);
  compute_pass_barrier();

  glBindImageTexture(1, 0, 0, GL_FALSE, 0, GL_WRITE_ONLY, GL_R32F);
  // Unit 4 must still be active here, so its array goes back before the old active unit does.
  glBindTexture(GL_TEXTURE_2D_ARRAY, static_cast<GLuint>(saved_array));
  glActiveTexture(static_cast<GLenum>(saved_unit));
  glUseProgram(static_cast<GLuint>(saved_program));

  const GLenum error = glGetError();
  if (error != GL_NO_ERROR) return fail("Bicubic叶界计算失败 GL " + gl_error_hex(error));
  return {};
}

Result<std::string> bicubic_row_program_text(std::string_view surface_text, bool quantised) {
  auto header = build_geo_sampling_header();
  if (!header.ok()) return fail(header.error());
  auto raw = cut_function(surface_text, "float bc_raw(");
  if (!raw.ok()) return fail(raw.error());
  // Both functions are cut from the surface shader's own text, so an edit there reaches the row
  // cache as well. Renaming either one makes this build fail with an error.
  auto bezier = cut_function(surface_text, "vec4 bc_to_bezier(");
  if (!bezier.ok()) return fail(bezier.error());
  // #version has to come first, and GLSL needs names declared before use, which fixes the order:
  // header, uniforms, cut functions, main part.
  std::string text = "#version 430 compatibility\n" + *header + "\n#define BC_LEAF_BOUND_TEX\n";
  // The define has no line end of its own; the newline that opens the next string closes it.
  if (quantised) text += "#define OPT_LEVEL";
  text += "\nuniform vec2 bc_source_size;uniform vec2 bc_source_offset;uniform vec4 mipmap_size;uniform float "
          "mipmap_step;\n";
  text += *raw + "\n" + *bezier + "\n";
  text += brelmanto_shader_source("bicubic_rows_main.glsl");
  return text;
}

Result<std::uint32_t> build_bicubic_row_variant(GlRenderer& gl, bool quantised) {
  auto text = bicubic_row_program_text(brelmanto_shader_source("bicubic_surface.glsl"), quantised);
  if (!text.ok()) return fail(text.error());
  return compile_stage_program(gl, {{GL_COMPUTE_SHADER, std::move(*text)}});
}

bool allocate_bicubic_row_array(GlRenderer&, std::uint32_t layers, std::uint32_t texture, double& seconds) {
  const auto t0 = Clock::now();
  glBindTexture(GL_TEXTURE_2D_ARRAY, texture);
  glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MAX_LEVEL, 0);
  glTexImage3D(GL_TEXTURE_2D_ARRAY, 0, GL_RGBA32F, kBicubicRowWidth, kBicubicRowHeight, static_cast<GLsizei>(layers),
               0, GL_RGBA, GL_FLOAT, nullptr);
  const GLenum error = glGetError();
  // Adds to the caller's total instead of replacing it, on failure too, so several allocations can
  // share one timer.
  seconds += std::chrono::duration<double>(Clock::now() - t0).count();
  return error == GL_NO_ERROR;
}

Status compute_bicubic_rows_page(PagedExportSession& session, GlRenderer& gl, std::uint32_t page_id,
                                 std::uint32_t slot) {
  if (session.row_cache_texture == 0 || session.row_cache_program == 0) return {};
  const HeightTransform& t = session.height_transform;
  if (!t.prepared) return fail("Bicubic行缓存须先准备高度变换");
  const PagedSource& src = session.source;
  const std::uint32_t w = src.level_width, h = src.level_height;
  // Pages are numbered row by row in steps of 512 texels. A width of 1300 gives 3 across, so page
  // 7 starts at x 512, y 1024. A width of 0 yields 1 to keep the modulo defined and is refused
  // below. The 64-bit products let the range check catch a large page id instead of wrapping.
  const std::uint32_t across = w == 0 ? 1 : (w + 511) / 512;
  const std::uint64_t core_x = std::uint64_t{512} * (page_id % across);
  const std::uint64_t core_y = std::uint64_t{512} * (page_id / across);

  // These checks run before any GL state changes, so their return needs no restore. has_single_bit
  // is false for 0, which keeps the reciprocal below from dividing by zero; for a power of two it
  // is also exact, as 4096 gives 0.000244140625.
  if (!std::isfinite(t.a) || !std::isfinite(t.b) || !std::isfinite(t.c) || !(t.c > 0.0f) || core_x > 0x7fffffffu ||
      core_y > 0x7fffffffu || w == 0 || h == 0 || !std::has_single_bit(src.padded_size)) {
    return fail("Bicubic row input invalid");
  }

  const GLuint program = session.row_cache_program;
  const ComputeGlState saved = save_compute_gl_state(gl);
  glUseProgram(program);
  glActiveTexture(GL_TEXTURE4);
  glBindTexture(GL_TEXTURE_2D_ARRAY, session.atlas_texture);
  set_uniform_int(program, "pg_low_height", 4);
  set_uniform_int(program, "gm_slot", static_cast<GLint>(slot));
  set_uniform_ivec2(program, "gm_core", static_cast<GLint>(core_x), static_cast<GLint>(core_y));
  set_uniform_ivec2(program, "pg_source_size", static_cast<GLint>(w), static_cast<GLint>(h));
  set_uniform_vec2(program, "bc_source_size", static_cast<float>(w), static_cast<float>(h));
  set_uniform_vec2(program, "bc_source_offset", 1.0f, 1.0f);
  const float inv = 1.0f / static_cast<float>(src.padded_size);
  set_uniform_vec2(program, "mipmap_tex_inv_size", inv, inv);
  // The height transform travels in three parts: a and b in the last two components of
  // mipmap_size, c in mipmap_step. A uniform that the linker removed has location -1 and is
  // skipped.
  if (const GLint loc = uniform(program, "mipmap_size"); loc >= 0) glUniform4f(loc, 0.0f, 0.0f, t.a, t.b);
  if (const GLint loc = uniform(program, "mipmap_step"); loc >= 0) glUniform1f(loc, t.c);

  // One layer of the array, bound as a 2D image.
  glBindImageTexture(1, session.row_cache_texture, 0, GL_FALSE, static_cast<GLint>(slot), GL_WRITE_ONLY, GL_RGBA32F);
  glDispatchCompute(65, 65, 1);
  compute_pass_barrier();
  // The error is read before the restore, so it describes this pass and not the restoring calls,
  // and it is returned after the restore, so a failure leaves the state restored too.
  const GLenum error = glGetError();
  restore_compute_gl_state(saved, gl);
  if (error != GL_NO_ERROR) return fail(compute_pass_gl_failure("Bicubic row build GL", error));
  return {};
}

}  // namespace brelmanto
