/*
 * Renders the terrain heights, level by level, into a two-layer texture array and hands it to
 * programs that sample it. Work enters through prepare_geo_atlas, which rebuilds when the recorded
 * generation does not match the height texture's and then binds. A build takes each level's block
 * from geo_atlas_layout and draws one triangle per level with the viewport set to that block. The
 * layout is kept in the renderer, because the reading program needs the same block table.
 * bind_geo_atlas builds nothing, so it depends on an earlier successful build.
 */
#include "viewport/geo_atlas.h"

#include <algorithm>
#include <string>

#include "viewport/gl_program.h"
#include "viewport/gl_renderer.h"
#include "viewport/main_shader.h"
#include "viewport/sample_job.h"

namespace brelmanto {
namespace {

// Node k of level l covers world cells k * 2^l .. (k + 1) * 2^l - 1; level 0 is read at source texel
// k (world cell k + 1).
constexpr std::string_view kBuildMain =
    "uniform ivec2 ga_origin;\n"
    "uniform int ga_level;\n"
    "void main(){\n"
    "  ivec2 k=ivec2(gl_FragCoord.xy)-ga_origin;\n"
    "  vec2 p=ga_level==0?vec2(k+1):vec2(k<<ga_level);\n"
    "  gl_FragColor=vec4(geo_height(p,float(ga_level)));\n"
    "}\n";

// Divides v by 2^l, rounding up: v = 5 and l = 1 give (5 + 1) >> 1 = 3. The sum is taken in 64
// bits so that it cannot wrap for a large v.
std::int32_t ceil_shift(std::uint32_t v, std::uint32_t l) {
  return static_cast<std::int32_t>((std::uint64_t{v} + (std::uint64_t{1} << l) - 1) >> l);
}

// A location of -1 means that the program has no active uniform of that name. Program 0 is ruled
// out first, since asking it for a location is a GL error.
bool reads_atlas(GLuint program) { return program != 0 && glGetUniformLocation(program, "geo_atlas") >= 0; }

// glUniform calls act on the current program, so `program` must be in use here.
void set_levels(const GlRenderer& r, GLuint program) {
  if (GLint at = glGetUniformLocation(program, "geo_atlas_level[0]"); at >= 0) {
    glUniform4iv(at, static_cast<GLsizei>(r.geo_atlas_layout.level_count), r.geo_atlas_layout.levels[0].data());
  }
  if (GLint at = glGetUniformLocation(program, "geo_atlas"); at >= 0) glUniform1i(at, kGeoAtlasUnit);
}

Status build(GlRenderer& r) {
  const GeoAtlasLayout layout = geo_atlas_layout(r.grid_width, r.grid_height, r.height_top_level);
  if (r.programs.geo_atlas == 0) {
    auto program = compile_program(kFullscreenVertexShader,
                                   "#version 330 compatibility\n" + geo_sampler_text() + std::string(kBuildMain));
    if (!program) return fail(program.error());
    r.programs.geo_atlas = *program;
  }
  if (r.textures.geo_atlas == 0) {
    glGenTextures(1, &r.textures.geo_atlas);
    if (r.textures.geo_atlas == 0) return fail("Unable to create Texture object");
  }
  if (r.framebuffers.geo_atlas == 0) {
    glGenFramebuffers(1, &r.framebuffers.geo_atlas);
    if (r.framebuffers.geo_atlas == 0) return fail("Unable to create Framebuffer object");
  }
  // The storage is specified anew on each build, so a source of another size fits the same texture
  // name.
  glActiveTexture(GL_TEXTURE0 + kGeoAtlasUnit);
  glBindTexture(GL_TEXTURE_2D_ARRAY, r.textures.geo_atlas);
  glTexImage3D(GL_TEXTURE_2D_ARRAY, 0, GL_R32F, static_cast<GLsizei>(layout.width),
               static_cast<GLsizei>(layout.height), 2, 0, GL_RED, GL_FLOAT, nullptr);
  glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MAX_LEVEL, 0);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, r.textures.height);

  const GLboolean blend = glIsEnabled(GL_BLEND);
  const GLboolean scissor = glIsEnabled(GL_SCISSOR_TEST);
  // Blending would mix heights with the old texels and a scissor box would cut blocks off. Both
  // are put back after the loop, which is why a failure inside it breaks instead of returning.
  glDisable(GL_BLEND);
  glDisable(GL_SCISSOR_TEST);
  const GLuint program = r.programs.geo_atlas;
  glUseProgram(program);
  glBindVertexArray(r.vertex_array);
  const UniformSetter u{program};
  u.i1("mipmap", 0);
  const float inv = 1.0f / static_cast<float>(r.height_texture_size);
  u.f2("mipmap_tex_inv_size", inv, inv);
  u.f2("geo_source_size", static_cast<float>(r.grid_width), static_cast<float>(r.grid_height));
  glBindFramebuffer(GL_FRAMEBUFFER, r.framebuffers.geo_atlas);
  Status status;
  for (std::uint32_t l = 0; l < layout.level_count && status.ok(); ++l) {
    const auto& b = layout.levels[l];
    // Only levels 0 and 1 bring in a new layer, so the completeness check below is needed just for
    // those two.
    glFramebufferTextureLayer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, r.textures.geo_atlas, 0, l == 0 ? 0 : 1);
    if (l <= 1 && glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
      status = fail("渲染帧缓冲创建失败");
      break;
    }
    set_uniform_ivec2(program, "ga_origin", b[0], b[1]);
    set_uniform_int(program, "ga_level", static_cast<int>(l));
    // b[2] and b[3] are last node indices, hence the + 1 to get the block's size in texels.
    glViewport(b[0], b[1], b[2] + 1, b[3] + 1);
    glDrawArrays(GL_TRIANGLES, 0, 3);
  }
  // The framebuffer stays bound, so the atlas is detached to keep later sampling from forming a
  // feedback loop.
  glFramebufferTextureLayer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, 0, 0, 0);
  if (blend) glEnable(GL_BLEND);
  if (scissor) glEnable(GL_SCISSOR_TEST);
  if (!status) return status;
  if (auto s = check_gl_error("构建高程图集"); !s) return s;
  // Recorded only after success; a failed build leaves the old generation and is tried again on
  // the next call.
  r.geo_atlas_layout = layout;
  r.geo_atlas_generation = r.height_generation;
  return {};
}

}  // namespace

// A 5 x 3 source with top_level 3 gives four levels. Level 1 has last node (3, 2) at the origin,
// so the column starts at x = 4; level 2, last node (2, 1), goes to (4, 0) and level 3, last node
// (1, 1), to (4, 2). Both layers become 7 x 4, large enough for the source and for the blocks.
GeoAtlasLayout geo_atlas_layout(std::uint32_t width, std::uint32_t height, std::uint32_t top_level) {
  GeoAtlasLayout g;
  g.level_count = std::min<std::uint32_t>(top_level, 15) + 1;
  g.levels[0] = {0, 0, static_cast<std::int32_t>(width) - 1, static_cast<std::int32_t>(height) - 1};
  std::int32_t w = static_cast<std::int32_t>(width), h = static_cast<std::int32_t>(height);
  // Level 1 at the origin of layer 1, the coarser ones in a column to its right.
  std::int32_t column = 0, y = 0;
  for (std::uint32_t l = 1; l < g.level_count; ++l) {
    const std::int32_t kx = ceil_shift(width, l), ky = ceil_shift(height, l);
    if (l == 1) {
      g.levels[l] = {0, 0, kx, ky};
      column = kx + 1;
      h = std::max(h, ky + 1);
    } else {
      g.levels[l] = {column, y, kx, ky};
      y += ky + 1;
      w = std::max(w, column + kx + 1);
      h = std::max(h, y);
    }
    w = std::max(w, kx + 1);
  }
  g.width = static_cast<std::uint32_t>(w);
  g.height = static_cast<std::uint32_t>(h);
  return g;
}

Status prepare_geo_atlas(GlRenderer& r, GLuint program) {
  if (!reads_atlas(program)) return {};
  // Both generations are 0 before any height upload, so equality alone would pass an atlas that
  // was never built.
  if (r.geo_atlas_generation != r.height_generation || r.geo_atlas_generation == 0) {
    if (auto s = build(r); !s) return s;
  }
  // A build leaves its own program current, and the uniforms set next must reach the caller's.
  glUseProgram(program);
  bind_geo_atlas(r, program);
  return {};
}

void bind_geo_atlas(const GlRenderer& r, GLuint program) {
  if (!reads_atlas(program)) return;
  glActiveTexture(GL_TEXTURE0 + kGeoAtlasUnit);
  glBindTexture(GL_TEXTURE_2D_ARRAY, r.textures.geo_atlas);
  glActiveTexture(GL_TEXTURE0);
  set_levels(r, program);
}

}  // namespace brelmanto
