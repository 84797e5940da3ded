/*
 * Runs one compute program in two ways: build_geo_merged writes the coarse texture once, one node
 * level per mip, and compute_geo_merged_page writes a single layer of the low texture for one
 * page. Both call bind_geo_merged_inputs for the shared inputs, then set the origin, and the level
 * and edge for each dispatch. The page step depends on the record a successful build returned; a
 * session without one gets plain success. The GeoMerged record owns both textures and the program
 * until release_geo_merged or the shared pointer's deleter removes them.
 */
#include "integrator/geo_merged.h"

#include <epoxy/gl.h>

#include <bit>
#include <string>
#include <utility>

#include "diagnostics/gpu_stage_timers.h"
#include "integrator/compute_pass.h"
#include "integrator/paged_session.h"
#include "gl/gl_program.h"

namespace brelmanto {
namespace {

constexpr std::string_view kComputeMainMarker = "// GM_COMPUTE_MAIN";

bool valid_padded(std::uint32_t p) { return p >= 32 && std::has_single_bit(p); }

// Serves half-built records too: zero texture names are skipped.
void delete_all(GLuint low, GLuint coarse, GLuint program) {
  if (low != 0) glDeleteTextures(1, &low);
  if (coarse != 0) glDeleteTextures(1, &coarse);
  glDeleteProgram(program);
}

// Binds on the active unit, so the caller first selects unit 4 or 5, the ones whose bindings are
// saved. `layers` counts only for the array target. Nearest filtering returns stored maxima
// unblended.
void define_storage(GLenum target, GLuint texture, GLsizei levels, GLsizei side, GLsizei layers) {
  glBindTexture(target, texture);
  if (target == GL_TEXTURE_2D_ARRAY) {
    glTexStorage3D(target, levels, GL_R32F, side, side, layers);
  } else {
    glTexStorage2D(target, levels, GL_R32F, side, side);
  }
  glTexParameteri(target, GL_TEXTURE_MIN_FILTER, GL_NEAREST_MIPMAP_NEAREST);
  glTexParameteri(target, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
}

}  // namespace

Result<GeoMerged> build_geo_merged(GlRenderer& gl, std::uint32_t width, std::uint32_t height, std::uint32_t padded,
                                   std::uint32_t atlas_texture, std::uint32_t coarse_level_texture,
                                   std::uint32_t page_slots, GpuStageTimers& timers) {
  if (page_slots == 0 || !valid_padded(padded)) return fail("Geo merged allocation invalid");
  auto header = build_geo_sampling_header();
  if (!header.ok()) return fail(header.error());
  const std::string_view piece = geo_merged_piece();
  const std::size_t marker = piece.find(kComputeMainMarker);
  // Without the marker the main part is empty and the header already contains the whole piece, so
  // no text appears twice.
  const std::string_view main = marker == std::string_view::npos ? std::string_view{}
                                                                  : piece.substr(marker + kComputeMainMarker.size());
  auto program = compile_stage_program(
      gl, {{GL_COMPUTE_SHADER, "#version 430 compatibility\n" + *header + std::string(main)}});
  if (!program.ok()) return fail(program.error());

  GeoMerged merged;
  merged.program = *program;
  merged.layers = page_slots;
  merged.padded = padded;
  GLuint names[2] = {0, 0};
  for (GLuint& name : names) {
    glGenTextures(1, &name);
    if (name == 0) {
      // If the first name fails, names[0] is still 0 and is skipped; if the second fails, names[0]
      // is the texture to delete.
      delete_all(names[0], 0, merged.program);
      return fail("Unable to create Texture object");
    }
  }
  merged.low = names[0];
  merged.coarse = names[1];

  const std::uint32_t side = padded / 32;
  // For P = 4096, side is 128 and bit_width gives 8 mips, 128 down to 1. That matches the loop
  // below, where lod 5 to 12 writes mips 0 to 7.
  const auto coarse_levels = static_cast<GLsizei>(std::bit_width(side));  // floor(log2(P / 32)) + 1
  ComputeGlState saved = save_compute_gl_state(gl);
  glActiveTexture(GL_TEXTURE4);
  define_storage(GL_TEXTURE_2D_ARRAY, merged.low, 4, 320, static_cast<GLsizei>(page_slots));
  glActiveTexture(GL_TEXTURE5);
  define_storage(GL_TEXTURE_2D, merged.coarse, coarse_levels, static_cast<GLsizei>(side), 1);
  GLenum error = glGetError();
  restore_compute_gl_state(saved, gl);
  if (error != GL_NO_ERROR) {
    delete_all(merged.low, merged.coarse, merged.program);
    return fail(compute_pass_gl_failure("Geo merged allocation GL", error));
  }

  const std::uint32_t token = begin_gpu_stage(timers, gl, kStageGeoMergedPreparation);
  if (width == 0 || height == 0) {
    // Both textures and the program exist by now, so this refusal must close the stage and delete
    // them.
    end_gpu_stage(timers, gl, kStageGeoMergedPreparation, token);
    delete_all(merged.low, merged.coarse, merged.program);
    return fail("Geo merged coarse arguments invalid");
  }
  saved = save_compute_gl_state(gl);
  // The coarse levels belong to no page, so core and slot are zero and the grid starts at the
  // origin.
  bind_geo_merged_inputs(gl, merged.program, atlas_texture, coarse_level_texture, 0, 0, 0, width, height, padded);
  set_uniform_ivec2(merged.program, "gm_origin", 0, 0);
  const auto top = static_cast<std::uint32_t>(std::countr_zero(padded));
  for (std::uint32_t lod = 5; lod <= top; ++lod) {
    const std::uint32_t edge = padded >> lod;
    set_uniform_int(merged.program, "gm_lod", static_cast<GLint>(lod));
    set_uniform_ivec2(merged.program, "gm_edge", static_cast<GLint>(edge), static_cast<GLint>(edge));
    glBindImageTexture(1, merged.coarse, static_cast<GLint>(lod - 5), GL_FALSE, 0, GL_WRITE_ONLY, GL_R32F);
    glDispatchCompute(compute_groups(edge), compute_groups(edge), 1);
  }
  compute_pass_barrier();
  error = glGetError();
  restore_compute_gl_state(saved, gl);
  end_gpu_stage(timers, gl, kStageGeoMergedPreparation, token);
  if (error != GL_NO_ERROR) {
    delete_all(merged.low, merged.coarse, merged.program);
    return fail(compute_pass_gl_failure("Geo merged coarse GL", error));
  }
  return merged;
}

// Call it between a save and its restore, since it replaces the program and the bindings of units
// 4 and 5. The caller still has to set gm_origin, gm_lod and gm_edge before dispatching.
void bind_geo_merged_inputs(GlRenderer&, std::uint32_t program, std::uint32_t atlas_texture,
                            std::uint32_t coarse_level_texture, std::int32_t core_x, std::int32_t core_y,
                            std::uint32_t slot, std::uint32_t width, std::uint32_t height, std::uint32_t padded) {
  glUseProgram(program);
  glActiveTexture(GL_TEXTURE4);
  glBindTexture(GL_TEXTURE_2D_ARRAY, atlas_texture);
  glActiveTexture(GL_TEXTURE5);
  glBindTexture(GL_TEXTURE_2D, coarse_level_texture);
  set_uniform_int(program, "pg_low_height", 4);
  set_uniform_int(program, "pg_coarse_height", 5);
  set_uniform_int(program, "gm_slot", static_cast<GLint>(slot));
  set_uniform_ivec2(program, "gm_core", core_x, core_y);
  set_uniform_ivec2(program, "pg_source_size", static_cast<GLint>(width), static_cast<GLint>(height));
  set_uniform_vec2(program, "geo_source_size", static_cast<float>(width), static_cast<float>(height));
  // The inverse is taken of the padded side, whereas the two size uniforms carry the unpadded
  // extent. P = 4096 gives 0.000244140625.
  const float inv = 1.0f / static_cast<float>(padded);
  set_uniform_vec2(program, "mipmap_tex_inv_size", inv, inv);
}

Status compute_geo_merged_page(PagedExportSession& session, GlRenderer& gl, std::int32_t page, std::uint32_t slot) {
  if (!session.geo_merged) return {};
  const GeoMerged& merged = *session.geo_merged;
  const PagedSource& source = session.source;
  const std::uint32_t w = source.level_width, h = source.level_height;
  // The slot must name an existing layer, and the source must have the same P as the build,
  // because merged.padded supplies the inverse size below.
  if (w == 0 || h == 0 || page < 0 || slot >= merged.layers || source.padded_size != merged.padded) {
    return fail("Geo merged low arguments invalid");
  }
  // Pages are numbered row by row, 512 samples apart. A width of 1300 gives 3 pages across, so
  // page 7 lies in column 1, row 2 and its core starts at (512, 1024).
  const std::uint32_t across = (w + 511) / 512;
  const auto id = static_cast<std::uint32_t>(page);
  const auto core_x = static_cast<std::int32_t>(512 * (id % across));
  const auto core_y = static_cast<std::int32_t>(512 * (id / across));

  const ComputeGlState saved = save_compute_gl_state(gl);
  bind_geo_merged_inputs(gl, merged.program, session.atlas_texture, session.coarse_texture, core_x, core_y, slot, w,
                         h, merged.padded);
  // The 640-sample page area extends 64 samples beyond the 512 core on each side. Page 0 therefore
  // starts at (-64, -64), which is why the coordinates are signed.
  set_uniform_ivec2(merged.program, "gm_origin", core_x - 64, core_y - 64);
  for (std::uint32_t lod = 1; lod <= 4; ++lod) {
    // Edges are 320, 160, 80 and 40, dispatched as 40, 20, 10 and 5 groups a side.
    const std::uint32_t edge = 640 >> lod;
    set_uniform_int(merged.program, "gm_lod", static_cast<GLint>(lod));
    set_uniform_ivec2(merged.program, "gm_edge", static_cast<GLint>(edge), static_cast<GLint>(edge));
    // GL_FALSE with the slot as layer exposes only this page's layer, so the other slots keep
    // their contents.
    glBindImageTexture(1, merged.low, static_cast<GLint>(lod - 1), GL_FALSE, static_cast<GLint>(slot), GL_WRITE_ONLY,
                       GL_R32F);
    glDispatchCompute(compute_groups(edge), compute_groups(edge), 1);
  }
  compute_pass_barrier();
  const GLenum error = glGetError();
  restore_compute_gl_state(saved, gl);
  if (error != GL_NO_ERROR) return fail(compute_pass_gl_failure("Geo merged low GL", error));
  return {};
}

void release_geo_merged(GlRenderer&, GeoMerged& merged) {
  delete_all(merged.low, merged.coarse, merged.program);
  // With the names back at zero, a second release deletes nothing.
  merged = GeoMerged{};
}

std::shared_ptr<GeoMerged> hold_geo_merged(GlRenderer& gl, GeoMerged merged) {
  // The deleter captures this pointer, so the renderer must still exist when the last reference
  // goes.
  GlRenderer* renderer = &gl;
  return std::shared_ptr<GeoMerged>(new GeoMerged(std::move(merged)), [renderer](GeoMerged* m) {
    release_geo_merged(*renderer, *m);
    delete m;
  });
}

}  // namespace brelmanto
