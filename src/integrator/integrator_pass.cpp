/*
 * Sets up GL for one integrator pass over the paged height field: run_paged_pass fills the frame
 * uniforms, binds the session's textures and switches on the features whose resources exist, then
 * returns without running the integrator itself. The frame uniforms must come first, because
 * capture_height_transform, set_visibility_uniforms and raster_st read values back from the
 * integrator program. With an rs_st_program in the session, raster_st finally draws camera
 * coordinates into the state array and makes the integrator program current again.
 * StatePagesBinding is separate: it puts a state array and a page table on their units and can
 * restore what was there.
 */
#include "integrator/integrator_pass.h"

#include <epoxy/gl.h>

#include <algorithm>
#include <bit>
#include <cmath>

#include "diagnostics/gpu_stage_timers.h"
#include "integrator/visibility_probe.h"
#include "integrator/walk_profile.h"
#include "integrator/ancestor_seed.h"
#include "integrator/directional_skip.h"
#include "integrator/geo_merged.h"
#include "integrator/paged_session.h"
#include "viewport/frame_uniforms.h"
#include "gl/gl_program.h"
#include "viewport/gl_renderer.h"

namespace brelmanto {
namespace {

GLint location(GLuint program, const char* name) { return glGetUniformLocation(program, name); }

// Leaves `unit` active; a caller that needs the former active unit has to save it.
void bind_unit(int unit, GLenum target, GLuint texture) {
  glActiveTexture(static_cast<GLenum>(GL_TEXTURE0 + unit));
  glBindTexture(target, texture);
}

bool finite(float v) { return std::isfinite(v); }

// The uniforms set_frame_uniforms gave the integrator program: the height transform of the bicubic
// row cache, read once per session.
Status capture_height_transform(GlRenderer& gl, PagedExportSession& session) {
  const GLuint program = session.integrator_program;
  const GLint size_loc = location(program, "mipmap_size");
  if (size_loc < 0) return fail("Bicubic行缓存缺少原mipmap_size");
  // Sized for a vec4, as glGetUniformfv writes as many floats as the uniform has components. Only
  // the third and fourth are used, as a and b of the transform.
  float size[4] = {};
  glGetUniformfv(program, size_loc, size);
  const bool quantised = gl.params.heightStep > 0.0f;
  // Without quantisation the step stays 1 and the program need not have mipmap_step.
  float step = 1.0f;
  if (quantised) {
    const GLint step_loc = location(program, "mipmap_step");
    if (step_loc < 0) return fail("Bicubic行缓存缺少原mipmap_step");
    glGetUniformfv(program, step_loc, &step);
  }
  // A uniform that was never set reads as 0, so a quantised transform with an unset step is
  // refused here.
  if (!finite(size[2]) || !finite(size[3]) || !finite(step) || (quantised && !(step > 0.0f))) {
    return fail("Bicubic行缓存高度变换无效");
  }
  // Set only once the checks have passed, so after a failure the next pass reads the uniforms
  // again; after a success run_paged_pass does not come back here.
  session.height_transform.prepared = true;
  session.height_transform.a = size[2];
  session.height_transform.b = size[3];
  session.height_transform.c = step;
  return {};
}

// The visibility probe's classifier judges rays in the walk's own space: the bound pyramid on its
// unit, the source extent with the geographic border, and the height transform and volume box the
// frame uniforms gave the integrator program.
Status set_visibility_uniforms(GlRenderer& gl, PagedExportSession& session) {
  const GLuint program = session.integrator_program;
  float size[4] = {}, lower[3] = {}, upper[3] = {};
  // Each location is checked before any value is read, because glGetUniformfv raises a GL error
  // for location -1.
  const GLint size_loc = location(program, "mipmap_size");
  if (size_loc < 0) return fail("可见性诊断缺少原uniform mipmap_size");
  const GLint lower_loc = location(program, "vol_bound[0]");
  if (lower_loc < 0) return fail("可见性诊断缺少原uniform vol_bound[0]");
  const GLint upper_loc = location(program, "vol_bound[1]");
  if (upper_loc < 0) return fail("可见性诊断缺少原uniform vol_bound[1]");
  glGetUniformfv(program, size_loc, size);
  glGetUniformfv(program, lower_loc, lower);
  glGetUniformfv(program, upper_loc, upper);
  // Zero stands for no quantisation here, whereas capture_height_transform stores 1 in that case.
  float step = 0.0f;
  if (gl.params.heightStep > 0.0f) {
    const GLint step_loc = location(program, "mipmap_step");
    if (step_loc < 0) return fail("可见性诊断缺少原mipmap_step");
    glGetUniformfv(program, step_loc, &step);
  }
  // The geographic border adds one sample on each side, hence twice the offset below. The sum is
  // formed in 64 bits so that it cannot wrap.
  const std::uint64_t offset = session.parameters.value("geo", false) ? 1 : 0;
  const std::uint64_t m =
      std::uint64_t{std::max(session.source.level_width, session.source.level_height)} + 2 * offset;
  if (m > (std::uint64_t{1} << 31)) return fail("可见性诊断逻辑尺寸溢出");
  std::uint64_t padded = 32;
  int top = 5;
  // Finds the smallest power of two, 32 or more, that covers m, with top as its log2. A geo source
  // 3600 samples wide gives m = 3602, padded = 4096 and top = 12.
  while (padded < m) {
    padded *= 2;
    ++top;
  }

  const VisibilityDiagnostics& probe = *session.visibility_diagnostics;
  glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 6, probe.buffer);
  // bind_unit changes the active unit, so the current one is read first and put back afterwards.
  GLint active = 0;
  glGetIntegerv(GL_ACTIVE_TEXTURE, &active);
  bind_unit(kUnitProbe, GL_TEXTURE_2D, probe.texture);
  glActiveTexture(static_cast<GLenum>(active));

  set_uniform_int(program, "vp_bounds", kUnitProbe);
  set_uniform_int(program, "vp_top", top);
  set_uniform_int(program, "vp_padded", static_cast<GLint>(padded));
  set_uniform_int(program, "vp_geo_offset", static_cast<GLint>(offset));
  // An unsigned uniform needs the unsigned setter; GL rejects glUniform1i for it.
  if (const GLint loc = location(program, "vp_budget"); loc >= 0) glUniform1ui(loc, 512u);
  if (const GLint loc = location(program, "vp_size"); loc >= 0) {
    glUniform2i(loc, static_cast<GLint>(session.source.level_width), static_cast<GLint>(session.source.level_height));
  }
  if (const GLint loc = location(program, "vp_height"); loc >= 0) glUniform3f(loc, size[2], size[3], step);
  if (const GLint loc = location(program, "vp_volume_min"); loc >= 0) glUniform3f(loc, lower[0], lower[1], lower[2]);
  if (const GLint loc = location(program, "vp_volume_max"); loc >= 0) glUniform3f(loc, upper[0], upper[1], upper[2]);
  return {};
}

// The compute form reads each pixel's camera coordinate from layer 18: rasterise it there with the
// same full-screen triangle (and jitter) the fragment forms are drawn with.
Status raster_st(GlRenderer& gl, PagedExportSession& session) {
  std::uint32_t w = gl.params.width, h = gl.params.height;
  // For a camera tile the aspect follows the full image, since the tile's own size would distort
  // the coordinates.
  if (gl.camera_tile) {
    w = gl.camera_tile->full_width;
    h = gl.camera_tile->full_height;
  }
  // The jitter is copied from the integrator program, where run_paged_pass has already zeroed it
  // for a surface pass. That is why this runs after those uniforms are set.
  float jitter[2] = {0.0f, 0.0f};
  if (const GLint loc = location(session.integrator_program, "pixel_jitter"); loc >= 0) {
    glGetUniformfv(session.integrator_program, loc, jitter);
  }
  // Scales the shorter side to 1: 1920 x 1080 gives an aspect of about (1.778, 1). The lower limit
  // of 1 avoids a division by zero for an empty size.
  const float m = static_cast<float>(std::max(std::min(w, h), 1u));
  glUseProgram(session.rs_st_program);
  if (const GLint loc = location(session.rs_st_program, "aspect"); loc >= 0) {
    glUniform2f(loc, static_cast<float>(w) / m, static_cast<float>(h) / m);
  }
  if (const GLint loc = location(session.rs_st_program, "pixel_jitter"); loc >= 0) glUniform2fv(loc, 1, jitter);

  glBindFramebuffer(GL_FRAMEBUFFER, session.framebuffer);
  glFramebufferTextureLayer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, session.state_array_0, 0, 18);
  const GLenum buffers[] = {GL_COLOR_ATTACHMENT0};
  glDrawBuffers(1, buffers);
  // Anything still attached at points 1 to 6 would count in the completeness check and could limit
  // the drawable area, so they are detached first.
  for (GLenum k = 1; k <= 6; ++k) glFramebufferTextureLayer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0 + k, 0, 0, 0);
  if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) return fail("源分页插值缓冲创建失败");
  {
    GpuStageScope stage(session.stage_timers, gl, kStageIntegratorDraw);
    glDrawArrays(GL_TRIANGLES, 0, 3);
    glMemoryBarrier(GL_FRAMEBUFFER_BARRIER_BIT | GL_SHADER_IMAGE_ACCESS_BARRIER_BIT);
  }
  glUseProgram(session.integrator_program);
  return {};
}

}  // namespace

// Records the current program, the active unit and the two bindings it replaces. A binding query
// answers for the active unit, so each unit is selected first and its old texture read before the
// new one is bound. The page-table unit stays active until restore.
StatePagesBinding::StatePagesBinding(std::uint32_t state_texture, std::uint32_t page_table) {
  program_ = 0;
  active_ = GL_TEXTURE0;
  glGetIntegerv(GL_CURRENT_PROGRAM, &program_);
  glGetIntegerv(GL_ACTIVE_TEXTURE, &active_);
  glActiveTexture(GL_TEXTURE0 + kUnitStateArray);
  glGetIntegerv(GL_TEXTURE_BINDING_2D_ARRAY, &state_prev_);
  glBindTexture(GL_TEXTURE_2D_ARRAY, state_texture);
  glActiveTexture(GL_TEXTURE0 + kUnitPageTable);
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &pages_prev_);
  glBindTexture(GL_TEXTURE_2D, page_table);
}

// Rebinds both textures before the active unit goes back, as glBindTexture acts on the active
// unit. The object itself is unchanged, so a repeated call sets the same state again.
void StatePagesBinding::restore() const {
  glActiveTexture(GL_TEXTURE0 + kUnitPageTable);
  glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(pages_prev_));
  glActiveTexture(GL_TEXTURE0 + kUnitStateArray);
  glBindTexture(GL_TEXTURE_2D_ARRAY, static_cast<GLuint>(state_prev_));
  glActiveTexture(static_cast<GLenum>(active_));
  glUseProgram(static_cast<GLuint>(program_));
}

Status run_paged_pass(GlRenderer& gl, PagedExportSession& session, std::uint8_t surface_pass) {
  const GLuint program = session.integrator_program;

  // Frame uniforms land on the integrator program: it stands in for the trace program meanwhile.
  const GLuint trace = gl.programs.trace;
  gl.programs.trace = program;
  Status framed = gl.hooks.frame_uniforms ? gl.hooks.frame_uniforms(gl) : set_frame_uniforms(gl);
  // The trace handle goes back before the result is examined, so a failure cannot leave the
  // integrator program in its place.
  gl.programs.trace = trace;
  if (!framed) return framed;

  // The direct glUniform calls below act on the current program, so it is made current whatever
  // the frame uniforms left bound.
  glUseProgram(program);
  if (session.walk_profile) glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 7, session.walk_profile->buffer);
  bind_unit(kUnitSkyModel, GL_TEXTURE_2D, gl.textures.sky);
  set_uniform_int(program, "tex_sky_model", kUnitSkyModel);

  set_uniform_int(program, "surface_pass", surface_pass);
  if (surface_pass != 0) {
    // The surface image samples pixel centres.
    if (const GLint loc = location(program, "pixel_jitter"); loc >= 0) {
      const float zero[2] = {0.0f, 0.0f};
      glUniform2fv(loc, 1, zero);
    }
  }

  if (const GLint loc = location(program, "pg_source_size"); loc >= 0) {
    glUniform2i(loc, static_cast<GLint>(session.source.level_width), static_cast<GLint>(session.source.level_height));
  }
  set_uniform_int(program, "pg_iteration_budget", kPagedIterationBudget);
  set_uniform_int(program, "pg_precomputed_bounds", session.bicubic_precomputed_bounds ? 1 : 0);
  // Needs both a sample already counted and a tiled output; at sample_count 0 the flag is 0 in
  // either mode.
  set_uniform_int(program, "pg_primary_cached", gl.sample_count != 0 && gl.output_tile_mode != 0 ? 1 : 0);

  bind_unit(kUnitPageAtlas, GL_TEXTURE_2D_ARRAY, session.atlas_texture);
  set_uniform_int(program, "pg_low_height", kUnitPageAtlas);
  bind_unit(kUnitPageTable, GL_TEXTURE_2D, session.page_table_texture);
  set_uniform_int(program, "pg_page_table", kUnitPageTable);
  bind_unit(kUnitCoarseLevels, GL_TEXTURE_2D, session.coarse_texture);
  set_uniform_int(program, "pg_coarse_height", kUnitCoarseLevels);
  set_uniform_int(program, "pg_tight_bounds", session.tight_mip_texture != 0 ? 1 : 0);

  // The optional blocks from here on share kUnitBoundsCoarse and kUnitBoundsLow. A later block
  // that binds the same target on a unit replaces the earlier texture, as the directional skip
  // array does with the row cache, so the order of the blocks decides which one stays.
  if (session.row_cache_texture != 0) {
    bind_unit(kUnitBoundsCoarse, GL_TEXTURE_2D_ARRAY, session.row_cache_texture);
    set_uniform_int(program, "pg_bicubic_rows", kUnitBoundsCoarse);
    if (!session.height_transform.prepared) {
      // Relies on the frame uniforms set above; a failed capture ends the pass before the
      // remaining bindings.
      if (Status s = capture_height_transform(gl, session); !s) return s;
    }
  }
  if (session.directional_skip) {
    bind_unit(kUnitBoundsCoarse, GL_TEXTURE_2D_ARRAY, session.directional_skip->texture);
    set_uniform_int(program, "dcsf_bounds", kUnitBoundsCoarse);
    // For a power of two the count of trailing zeros is its log2, so P = 4096 gives 12.
    set_uniform_int(program, "dcsf_top", std::countr_zero(session.directional_skip->padded));
    set_uniform_int(program, "dcsf_enabled", 1);
  }
  if (session.ancestor_seed) {
    // Leaf bounds claim kUnitBoundsLow further down, so the seed moves to kUnitProbe when they
    // exist.
    const int unit = session.leaf_bounds_texture != 0 ? kUnitProbe : kUnitBoundsLow;
    bind_unit(unit, GL_TEXTURE_2D_ARRAY, session.ancestor_seed->texture);
    set_uniform_int(program, "pg_ancestors_seed", unit);
    if (const GLint loc = location(program, "pg_seed_top"); loc >= 0) {
      glUniform1f(loc, static_cast<float>(std::countr_zero(session.ancestor_seed->padded)));
    }
  }
  if (session.geo_merged) {
    bind_unit(kUnitBoundsLow, GL_TEXTURE_2D_ARRAY, session.geo_merged->low);
    set_uniform_int(program, "pg_geo_merged_low", kUnitBoundsLow);
    bind_unit(kUnitBoundsCoarse, GL_TEXTURE_2D, session.geo_merged->coarse);
    set_uniform_int(program, "pg_geo_merged_coarse", kUnitBoundsCoarse);
  }
  if (session.leaf_bounds_texture != 0) {
    bind_unit(kUnitBoundsLow, GL_TEXTURE_2D_ARRAY, session.leaf_bounds_texture);
    set_uniform_int(program, "pg_leaf_bounds", kUnitBoundsLow);
  }
  if (session.tight_mip_texture != 0) {
    bind_unit(kUnitBoundsLow, GL_TEXTURE_2D_ARRAY, session.tight_mip_texture);
    set_uniform_int(program, "pg_tight_low", kUnitBoundsLow);
  }
  if (session.tight_coarse_texture != 0) {
    bind_unit(kUnitBoundsCoarse, GL_TEXTURE_2D, session.tight_coarse_texture);
    set_uniform_int(program, "pg_tight_coarse", kUnitBoundsCoarse);
  }

  bind_unit(kUnitMemoA, GL_TEXTURE_2D_ARRAY, session.memo_array_a);
  set_uniform_int(program, "pg_memo_a", kUnitMemoA);
  bind_unit(kUnitMemoB, GL_TEXTURE_2D_ARRAY, session.memo_array_b);
  set_uniform_int(program, "pg_memo_b", kUnitMemoB);

  // A program without vp_bounds skips the probe set-up, where set_visibility_uniforms would
  // otherwise fail the pass over a missing uniform.
  if (session.visibility_diagnostics && location(program, "vp_bounds") >= 0) {
    if (Status s = set_visibility_uniforms(gl, session); !s) return s;
  }

  // Blending would mix new values with those already in the target, and a scissor could leave part
  // of it unwritten. Both go off before raster_st, whose draw depends on it.
  glDisable(GL_BLEND);
  glDisable(GL_SCISSOR_TEST);

  // Comes last because it reads the final jitter. On success it leaves session.framebuffer bound
  // with layer 18 as its colour attachment 0.
  if (session.rs_st_program != 0) return raster_st(gl, session);
  return {};
}

}  // namespace brelmanto
