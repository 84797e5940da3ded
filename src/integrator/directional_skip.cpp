/*
 * Builds, releases and shares the directional skip texture, which a single compute program fills.
 * The build has two saved and restored stretches of GL work: first the allocation of the mip
 * chain, then one dispatch per node level from 5 to log2 P, with the GPU stage around the second.
 * A failure after compilation deletes the program and the texture made so far, so an error leaves
 * no GL object behind.
 */
#include "integrator/directional_skip.h"

#include <epoxy/gl.h>

#include <bit>
#include <string>
#include <utility>

#include "diagnostics/gpu_stage_timers.h"
#include "integrator/compute_pass.h"

std::string_view brelmanto_shader_source(std::string_view file_name);

namespace brelmanto {
Result<DirectionalSkipField> build_directional_skip_field(GlRenderer& gl, std::uint32_t width, std::uint32_t height,
                                                          std::uint32_t padded, std::uint32_t coarse_level_texture,
                                                          GpuStageTimers& timers) {
  if (padded < 32 || padded > 32768 || !std::has_single_bit(padded)) {
    return fail("DCSF padded must be power-of-two 32..32768");
  }
  auto program = compile_stage_program(
      gl, {{GL_COMPUTE_SHADER, std::string(brelmanto_shader_source("directional_skip.glsl"))}});
  if (!program.ok()) return fail(program.error());
  DirectionalSkipField field;
  field.program = *program;
  field.padded = padded;
  GLuint texture = 0;
  glGenTextures(1, &texture);
  if (texture == 0) {
    delete_texture_and_program(0, field.program);
    return fail("Unable to create Texture object");
  }
  field.texture = texture;

  // For P = 4096, top is 12 and side is 128, so 8 mips run from 128 down to 1 texel for node
  // levels 5 to 12. P = 32 gives one mip of one texel.
  const auto top = static_cast<std::uint32_t>(std::countr_zero(padded));
  const auto side = static_cast<GLsizei>(padded / 32);
  ComputeGlState saved = save_compute_gl_state(gl);
  glActiveTexture(GL_TEXTURE4);
  glBindTexture(GL_TEXTURE_2D_ARRAY, field.texture);
  glTexStorage3D(GL_TEXTURE_2D_ARRAY, static_cast<GLsizei>(top - 4), GL_R32F, side, side, 8);
  // Nearest filtering keeps the bounds unblended: a mix of two neighbours would fall below the
  // larger one and no longer bound it.
  glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MIN_FILTER, GL_NEAREST_MIPMAP_NEAREST);
  glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  GLenum error = glGetError();
  restore_compute_gl_state(saved, gl);
  if (error != GL_NO_ERROR) {
    delete_texture_and_program(field.texture, field.program);
    return fail(compute_pass_gl_failure("DCSF allocate GL", error));
  }

  // From here on, each way out has to end the stage with this token.
  const std::uint32_t token = begin_gpu_stage(timers, gl, kStageDirectionalSkipPreparation);
  if (width == 0 || height == 0 || width > padded || height > padded) {
    end_gpu_stage(timers, gl, kStageDirectionalSkipPreparation, token);
    delete_texture_and_program(field.texture, field.program);
    return fail("DCSF source dimensions invalid");
  }
  saved = save_compute_gl_state(gl);
  glUseProgram(field.program);
  glActiveTexture(GL_TEXTURE5);
  glBindTexture(GL_TEXTURE_2D, coarse_level_texture);
  if (const GLint loc = glGetUniformLocation(field.program, "dcsf_source"); loc >= 0) glUniform1i(loc, 5);
  if (const GLint loc = glGetUniformLocation(field.program, "dcsf_source_size"); loc >= 0) {
    glUniform2i(loc, static_cast<GLint>(width), static_cast<GLint>(height));
  }
  const GLint lod_loc = glGetUniformLocation(field.program, "dcsf_lod");
  for (std::uint32_t lod = 5; lod <= top; ++lod) {
    if (lod_loc >= 0) glUniform1i(lod_loc, static_cast<GLint>(lod));
    // GL_TRUE binds the whole mip with its eight layers, so one dispatch can write all directions.
    // With P = 4096, level 5 has 128 nodes a side and takes 16 groups; level 12 has one node and
    // still takes one group.
    glBindImageTexture(1, field.texture, static_cast<GLint>(lod - 5), GL_TRUE, 0, GL_WRITE_ONLY, GL_R32F);
    const std::uint32_t groups = compute_groups(padded >> lod);
    glDispatchCompute(groups, groups, 8);
  }
  // The levels are written to an image bound write-only and the source is a separate input, so one
  // barrier after the loop is enough.
  compute_pass_barrier();
  error = glGetError();
  restore_compute_gl_state(saved, gl);
  end_gpu_stage(timers, gl, kStageDirectionalSkipPreparation, token);
  if (error != GL_NO_ERROR) {
    delete_texture_and_program(field.texture, field.program);
    return fail(compute_pass_gl_failure("DCSF build GL", error));
  }
  return field;
}

void release_directional_skip_field(GlRenderer&, DirectionalSkipField& field) {
  delete_texture_and_program(field.texture, field.program);
  field = DirectionalSkipField{};
}

std::shared_ptr<DirectionalSkipField> hold_directional_skip_field(GlRenderer& gl, DirectionalSkipField field) {
  // The deleter keeps this raw pointer, so the renderer must outlive the last reference, and that
  // reference has to be dropped where GL calls are allowed.
  GlRenderer* renderer = &gl;
  return std::shared_ptr<DirectionalSkipField>(new DirectionalSkipField(std::move(field)),
                                               [renderer](DirectionalSkipField* f) {
                                                 release_directional_skip_field(*renderer, *f);
                                                 delete f;
                                               });
}

}  // namespace brelmanto
