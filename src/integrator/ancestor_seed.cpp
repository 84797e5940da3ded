/*
 * Allocates a texture array with one small layer per page slot and fills single layers with a
 * compute shader that reads the page atlas and the coarse texture. Allocation compiles the program
 * and fixes the layer count and padded size, which later fills check against the session's source.
 * GL state is saved before each block of GL work and restored on success and failure alike.
 * Ownership can then pass to a shared pointer whose deleter frees the GL objects.
 */
#include "integrator/ancestor_seed.h"

#include <epoxy/gl.h>

#include <bit>
#include <string>
#include <utility>

#include "integrator/compute_pass.h"
#include "integrator/paged_session.h"
#include "gl/gl_program.h"

std::string_view brelmanto_shader_source(std::string_view file_name);

namespace brelmanto {
Result<AncestorSeed> allocate_ancestor_seed(GlRenderer& gl, std::uint32_t layers, std::uint32_t padded) {
  auto header = build_geo_sampling_header();
  if (!header.ok()) return fail(header.error());
  // GLSL wants the version directive first, so the generated header goes between it and the shader
  // body.
  const std::string text =
      "#version 430 compatibility\n" + *header + std::string(brelmanto_shader_source("ancestor_seed.glsl"));
  // The padded size has to be a power of two because the fill pass takes its log2 from the
  // trailing zero count; 32 is the smallest size accepted.
  if (layers == 0 || padded < 32 || !std::has_single_bit(padded)) return fail("ancestor seed allocation invalid");
  auto program = compile_stage_program(gl, {{GL_COMPUTE_SHADER, text}});
  if (!program.ok()) return fail(program.error());
  AncestorSeed seed;
  seed.program = *program;
  seed.layers = layers;
  seed.padded = padded;
  GLuint texture = 0;
  glGenTextures(1, &texture);
  if (texture == 0) {
    delete_texture_and_program(0, seed.program);
    return fail("Unable to create Texture object");
  }
  seed.texture = texture;

  const ComputeGlState saved = save_compute_gl_state(gl);
  glActiveTexture(GL_TEXTURE4);
  glBindTexture(GL_TEXTURE_2D_ARRAY, seed.texture);
  glTexStorage3D(GL_TEXTURE_2D_ARRAY, 1, GL_R32F, 40, 40, static_cast<GLsizei>(layers));
  glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  // The error is read before the state is restored, so it reflects the allocation and not the
  // restoring calls.
  const GLenum error = glGetError();
  restore_compute_gl_state(saved, gl);
  if (error != GL_NO_ERROR) {
    delete_texture_and_program(seed.texture, seed.program);
    return fail(compute_pass_gl_failure("ancestor seed allocation GL", error));
  }
  return seed;
}

Status compute_ancestor_seed_page(PagedExportSession& session, GlRenderer& gl, std::int32_t page, std::uint32_t slot) {
  // A session without a seed counts as success, so the caller needs no check of its own.
  if (!session.ancestor_seed) return {};
  const AncestorSeed& seed = *session.ancestor_seed;
  const PagedSource& source = session.source;
  const std::uint32_t w = source.level_width, h = source.level_height;
  if (w == 0 || h == 0 || page < 0 || slot >= seed.layers || source.padded_size != seed.padded) {
    return fail("ancestor seed input invalid");
  }
  // Example: a level 1300 wide has 3 pages across, so page 4 is column 1, row 1, with its core at
  // (512, 512) and its origin at (448, 448).
  const std::uint32_t across = (w + 511) / 512;
  const auto id = static_cast<std::uint32_t>(page);
  const auto core_x = static_cast<std::int32_t>(512 * (id % across));
  const auto core_y = static_cast<std::int32_t>(512 * (id / across));

  const ComputeGlState saved = save_compute_gl_state(gl);
  glUseProgram(seed.program);
  glActiveTexture(GL_TEXTURE4);
  glBindTexture(GL_TEXTURE_2D_ARRAY, session.atlas_texture);
  glActiveTexture(GL_TEXTURE5);
  glBindTexture(GL_TEXTURE_2D, session.coarse_texture);
  set_uniform_int(seed.program, "pg_low_height", 4);
  set_uniform_int(seed.program, "pg_coarse_height", 5);
  set_uniform_int(seed.program, "gm_slot", static_cast<GLint>(slot));
  // For a power of two the trailing zero count is the log2: 1024 gives 10.
  set_uniform_int(seed.program, "ancestor_top", std::countr_zero(seed.padded));
  set_uniform_ivec2(seed.program, "gm_core", core_x, core_y);
  // The 64-sample margin on each side widens the 512 core to the 640 extended area.
  set_uniform_ivec2(seed.program, "gm_origin", core_x - 64, core_y - 64);
  set_uniform_ivec2(seed.program, "pg_source_size", static_cast<GLint>(w), static_cast<GLint>(h));
  set_uniform_vec2(seed.program, "geo_source_size", static_cast<float>(w), static_cast<float>(h));
  const float inv = 1.0f / static_cast<float>(seed.padded);
  set_uniform_vec2(seed.program, "mipmap_tex_inv_size", inv, inv);
  // The image is bound unlayered at this slot, so the dispatch can write only this layer and the
  // other slots keep their data.
  glBindImageTexture(1, seed.texture, 0, GL_FALSE, static_cast<GLint>(slot), GL_WRITE_ONLY, GL_R32F);
  // Five groups per axis over 40 texels means 8 texels per group, so this count is tied to the
  // layer size and the shader's local size.
  glDispatchCompute(5, 5, 1);
  compute_pass_barrier();
  const GLenum error = glGetError();
  restore_compute_gl_state(saved, gl);
  if (error != GL_NO_ERROR) return fail(compute_pass_gl_failure("ancestor seed build GL", error));
  return {};
}

void release_ancestor_seed(GlRenderer&, AncestorSeed& seed) {
  delete_texture_and_program(seed.texture, seed.program);
  seed = AncestorSeed{};
}

// The deleter keeps a plain pointer to the renderer, so the renderer must outlive the last
// reference, and that reference must be dropped where the GL context is current.
std::shared_ptr<AncestorSeed> hold_ancestor_seed(GlRenderer& gl, AncestorSeed seed) {
  GlRenderer* renderer = &gl;
  return std::shared_ptr<AncestorSeed>(new AncestorSeed(std::move(seed)), [renderer](AncestorSeed* s) {
    release_ancestor_seed(*renderer, *s);
    delete s;
  });
}

}  // namespace brelmanto
