/*
 * Renders node heights into lookup textures and binds them for programs that sample them.
 * prepare_walk_textures asks which samplers the program has, compares the recorded height
 * generation and layout or leaf level with the current ones, and rebuilds a texture only on a
 * mismatch. Both builders draw through with_build_state, which shares one framebuffer and the
 * height texture on unit 0. A build changes the program in use, so the caller's program is
 * selected again before its uniforms are set.
 */
#include "viewport/walk_textures.h"

#include <algorithm>
#include <string>

#include "gl/gl_program.h"
#include "viewport/gl_renderer.h"
#include "viewport/main_shader.h"
#include "viewport/sample_job.h"

namespace brelmanto {
namespace {

// Geo atlas: node k of level l covers world cells k * 2^l .. (k + 1) * 2^l - 1; level 0 is read at
// source texel k (world cell k + 1); a leaf bound at world cell k is the largest of its four corners.
constexpr std::string_view kGeoAtlasMain =
    "uniform ivec2 ga_origin;\n"
    "uniform int ga_level;\n"
    "uniform int ga_bound;\n"
    "void main(){\n"
    "  ivec2 k=ivec2(gl_FragCoord.xy)-ga_origin;\n"
    "  float v;\n"
    "  if(ga_bound!=0){\n"
    "    vec2 p=vec2(k);\n"
    "    v=max(max(geo_height(p,0.0),geo_height(p+vec2(1.0,0.0),0.0)),"
    "max(geo_height(p+vec2(0.0,1.0),0.0),geo_height(p+vec2(1.0,1.0),0.0)));\n"
    "  }else{\n"
    "    v=geo_height(ga_level==0?vec2(k+1):vec2(k<<ga_level),float(ga_level));\n"
    "  }\n"
    "  gl_FragColor=vec4(v);\n"
    "}\n";

// Walk levels: texel k of level l, or the largest of texels k .. k + (1, 1), each clamped to the level
// as the program's edge-clamped reads are.
constexpr std::string_view kWalkLevelsMain =
    "#version 330 compatibility\n"
    "uniform sampler2D mipmap;\n"
    "uniform int wl_level;\n"
    "uniform int wl_bound;\n"
    "float wl_texel(ivec2 k,ivec2 last){return texelFetch(mipmap,clamp(k,ivec2(0),last),wl_level).x;}\n"
    "void main(){\n"
    "  ivec2 k=ivec2(gl_FragCoord.xy);\n"
    "  ivec2 last=(textureSize(mipmap,0)>>wl_level)-1;\n"
    "  float v=wl_texel(k,last);\n"
    "  if(wl_bound!=0) v=max(max(v,wl_texel(k+ivec2(1,0),last)),max(wl_texel(k+ivec2(0,1),last),wl_texel(k+ivec2(1,1),last)));\n"
    "  gl_FragColor=vec4(v);\n"
    "}\n";

// Divides by 2^l and rounds up: 5 at level 1 gives 3, and at level 2 gives 2. The 64-bit sum
// cannot overflow for sides near the 32-bit limit.
std::int32_t ceil_shift(std::uint32_t v, std::uint32_t l) {
  return static_cast<std::int32_t>((std::uint64_t{v} + (std::uint64_t{1} << l) - 1) >> l);
}

// A location of -1 means the linked program has no active uniform of that name, so a sampler that
// is declared but unused counts as not read.
bool reads(GLuint program, const char* sampler) {
  return program != 0 && glGetUniformLocation(program, sampler) >= 0;
}

// Compiles once and then keeps the program without comparing the text, so a slot must be given the
// same text on each call. A failed compile leaves the slot at 0 and the next call tries again.
Status ensure_program(GLuint& slot, const std::string& text) {
  if (slot != 0) return {};
  auto program = compile_program(kFullscreenVertexShader, text);
  if (!program) return fail(program.error());
  slot = *program;
  return {};
}

Status ensure_names(GLuint& framebuffer) {
  if (framebuffer == 0) glGenFramebuffers(1, &framebuffer);
  if (framebuffer == 0) return fail("Unable to create Framebuffer object");
  return {};
}

// Draws one block of `program` into level `level` of layer `layer` of the bound array texture.
Status draw_block(GLuint texture, GLint level, GLint layer, std::int32_t x, std::int32_t y, std::int32_t w,
                  std::int32_t h) {
  glFramebufferTextureLayer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, texture, level, layer);
  if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) return fail("渲染帧缓冲创建失败");
  // The viewport confines the full-screen triangle to the block. For a block at x = 6 the first
  // fragment lies at 6.5, which truncates to 6, and subtracting an origin of 6 yields node 0.
  glViewport(x, y, w, h);
  glDrawArrays(GL_TRIANGLES, 0, 3);
  return {};
}

// Runs `passes` with blending and scissoring off and the height texture on unit 0, into the
// renderer's build framebuffer; restores blending and scissoring.
template <typename Passes>
Status with_build_state(GlRenderer& r, GLuint program, Passes&& passes) {
  const GLboolean blend = glIsEnabled(GL_BLEND);
  const GLboolean scissor = glIsEnabled(GL_SCISSOR_TEST);
  glDisable(GL_BLEND);
  glDisable(GL_SCISSOR_TEST);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, r.textures.height);
  glUseProgram(program);
  glBindVertexArray(r.vertex_array);
  set_uniform_int(program, "mipmap", 0);
  glBindFramebuffer(GL_FRAMEBUFFER, r.framebuffers.walk_build);
  // The result is held back so that the state below is restored even when a pass fails.
  Status status = passes();
  // Detaches the target, so the build framebuffer does not hold on to a texture that is sampled or
  // deleted later.
  glFramebufferTextureLayer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, 0, 0, 0);
  if (blend) glEnable(GL_BLEND);
  if (scissor) glEnable(GL_SCISSOR_TEST);
  if (!status) return status;
  return check_gl_error("构建高度层级");
}

// A fresh texture of `target` at `unit`, left bound there.
Status fresh_texture(GLuint& texture, int unit, GLenum target) {
  // The old name is deleted rather than refilled, because storage from glTexStorage2D is immutable
  // and cannot take a new size.
  if (texture != 0) glDeleteTextures(1, &texture);
  texture = 0;
  glGenTextures(1, &texture);
  if (texture == 0) return fail("Unable to create Texture object");
  glActiveTexture(GL_TEXTURE0 + unit);
  glBindTexture(target, texture);
  glTexParameteri(target, GL_TEXTURE_MIN_FILTER, GL_NEAREST_MIPMAP_NEAREST);
  glTexParameteri(target, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  return {};
}

std::uint32_t max_texture_side() {
  GLint max_size = 0;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_size);
  return static_cast<std::uint32_t>(std::max(max_size, 0));
}

// Draws the three atlas layers from the height texture, following geo_atlas_layout. The size check
// comes before the old texture is deleted, so a grid that does not fit leaves the existing atlas
// alone.
Status build_geo_atlas(GlRenderer& r) {
  const std::uint32_t max_side = max_texture_side();
  const GeoAtlasLayout layout = geo_atlas_layout(r.grid_width, r.grid_height, r.height_top_level, max_side);
  if (layout.width > max_side || layout.height > max_side) return fail("高度图超过 GPU 纹理尺寸上限");
  if (auto s = ensure_program(r.programs.geo_atlas,
                              "#version 330 compatibility\n" + geo_sampler_text() + std::string(kGeoAtlasMain));
      !s) {
    return s;
  }
  if (auto s = ensure_names(r.framebuffers.walk_build); !s) return s;
  if (auto s = fresh_texture(r.textures.geo_atlas, kGeoAtlasUnit, GL_TEXTURE_2D_ARRAY); !s) return s;
  // Only level 0 gets storage. With a mipmap minification filter, the default maximum level would
  // leave the texture incomplete.
  glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MAX_LEVEL, 0);
  // The null pointer leaves the texels undefined until the passes draw their blocks; gaps between
  // blocks stay undefined.
  glTexImage3D(GL_TEXTURE_2D_ARRAY, 0, GL_R32F, static_cast<GLsizei>(layout.width),
               static_cast<GLsizei>(layout.height), 3, 0, GL_RED, GL_FLOAT, nullptr);
  const GLuint program = r.programs.geo_atlas;
  auto status = with_build_state(r, program, [&]() -> Status {
    const float inv = 1.0f / static_cast<float>(r.height_texture_size);
    set_uniform_vec2(program, "mipmap_tex_inv_size", inv, inv);
    set_uniform_vec2(program, "geo_source_size", static_cast<float>(r.grid_width), static_cast<float>(r.grid_height));
    set_uniform_int(program, "ga_bound", 0);
    for (std::uint32_t l = 0; l < layout.level_count; ++l) {
      const auto& b = layout.levels[l];
      set_uniform_ivec2(program, "ga_origin", b[0], b[1]);
      set_uniform_int(program, "ga_level", static_cast<int>(l));
      // Level 0 goes to layer 0 and the coarser ones share layer 1. The layout stores last
      // indices, so each block is one texel wider and higher than them.
      if (auto s = draw_block(r.textures.geo_atlas, 0, l == 0 ? 0 : 1, b[0], b[1], b[2] + 1, b[3] + 1); !s) return s;
    }
    set_uniform_ivec2(program, "ga_origin", 0, 0);
    set_uniform_int(program, "ga_bound", 1);
    return draw_block(r.textures.geo_atlas, 0, 2, 0, 0, layout.bound_last[0] + 1, layout.bound_last[1] + 1);
  });
  if (!status) return status;
  // Recorded only after success, so that a failed build still counts as stale in
  // prepare_walk_textures.
  r.geo_atlas_layout = layout;
  r.geo_atlas_generation = r.height_generation;
  return {};
}

// Draws the walk's levels from leaf upward. leaf must not exceed the height texture's top level,
// which walk_leaf_level ensures by clamping.
Status build_walk_levels(GlRenderer& r, std::uint32_t leaf) {
  if (auto s = ensure_program(r.programs.walk_levels, std::string(kWalkLevelsMain)); !s) return s;
  if (auto s = ensure_names(r.framebuffers.walk_build); !s) return s;
  if (auto s = fresh_texture(r.textures.walk_levels, kWalkLevelsUnit, GL_TEXTURE_2D); !s) return s;
  const auto side = static_cast<GLsizei>(r.height_texture_size >> leaf);
  // With a 1024 texture, top level 10 and leaf 3, the side is 128 and there are 8 levels, from 128
  // down to 1.
  const auto levels = static_cast<GLsizei>(r.height_top_level + 1 - leaf);
  glTexStorage2D(GL_TEXTURE_2D, levels, GL_R32F, side, side);
  const GLuint program = r.programs.walk_levels;
  auto status = with_build_state(r, program, [&]() -> Status {
    for (GLint k = 0; k < levels; ++k) {
      set_uniform_int(program, "wl_level", static_cast<GLint>(leaf) + k);
      // Only the first level stores corner maxima; the later ones copy the height texture's own
      // texels.
      set_uniform_int(program, "wl_bound", k == 0 ? 1 : 0);
      glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, r.textures.walk_levels, k);
      if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) return fail("渲染帧缓冲创建失败");
      const std::int32_t size = std::max(side >> k, 1);
      glViewport(0, 0, size, size);
      glDrawArrays(GL_TRIANGLES, 0, 3);
    }
    return {};
  });
  if (!status) return status;
  r.walk_levels_generation = r.height_generation;
  r.walk_levels_leaf = leaf;
  return {};
}

}  // namespace

// Places the blocks without any GL call, so it can be run just to compare layouts. For a 5 x 3
// source, top level 3 and a large max_side, level 1 is {0, 0, 3, 2}, level 2 is {4, 0, 2, 1},
// level 3 is {4, 2, 1, 1}, and each layer is 7 x 4. The result can still exceed max_side, which
// build_geo_atlas checks.
GeoAtlasLayout geo_atlas_layout(std::uint32_t width, std::uint32_t height, std::uint32_t top_level,
                                std::uint32_t max_side) {
  GeoAtlasLayout g;
  // The levels array has 16 entries, so the cap at 15 keeps the loop inside it.
  g.level_count = std::min<std::uint32_t>(top_level, 15) + 1;
  g.levels[0] = {0, 0, static_cast<std::int32_t>(width) - 1, static_cast<std::int32_t>(height) - 1};
  // Layer 2 holds the leaf bounds of world cells 0 .. W, 0 .. H, where that fits.
  const auto bound_last = [&](std::uint32_t side) {
    // With max_side 16384, a side of 16384 would need 16385 texels, so its last bound cell becomes
    // 16383.
    return static_cast<std::int32_t>(std::uint64_t{side} + 1 > max_side ? side - 1 : side);
  };
  g.bound_last = {bound_last(width), bound_last(height)};
  std::int32_t w = g.bound_last[0] + 1, h = g.bound_last[1] + 1;
  // Level 1 at the origin of layer 1, the coarser ones in a column to its right.
  std::int32_t column = 0, y = 0;
  for (std::uint32_t l = 1; l < g.level_count; ++l) {
    const std::int32_t kx = ceil_shift(width, l), ky = ceil_shift(height, l);
    if (l == 1) {
      g.levels[l] = {0, 0, kx, ky};
      // Level 1 has kx + 1 nodes, so the next free column starts right after them.
      column = kx + 1;
      w = std::max(w, kx + 1);
      h = std::max(h, ky + 1);
    } else {
      g.levels[l] = {column, y, kx, ky};
      // Moves down by the block's full node count, which keeps the stacked blocks from
      // overlapping.
      y += ky + 1;
      w = std::max(w, column + kx + 1);
      h = std::max(h, y);
    }
  }
  g.width = static_cast<std::uint32_t>(w);
  g.height = static_cast<std::uint32_t>(h);
  return g;
}

std::uint32_t walk_leaf_level(const GlRenderer& r) {
  if (r.paged_height || r.output_tile_mode != 0 || r.params.surface == "bicubic") return 0;
  // A negative level of detail becomes 0 and one above the top becomes the top level, so
  // build_walk_levels has at least one level to allocate.
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(r.params.lod, 0, r.height_top_level));
}

Status prepare_walk_textures(GlRenderer& r, GLuint program) {
  // The atlas also follows the grid size and levels the geo sampler reads them with (a paged session
  // may have described another grid since).
  const GeoAtlasLayout wanted =
      geo_atlas_layout(r.grid_width, r.grid_height, r.height_top_level, max_texture_side());
  // Generation 0 is treated as not built yet. The layer's width and height need no comparison, as
  // they follow from the levels and the leaf bounds.
  if (reads(program, "geo_atlas") &&
      (r.geo_atlas_generation == 0 || r.geo_atlas_generation != r.height_generation ||
       r.geo_atlas_layout.levels != wanted.levels || r.geo_atlas_layout.level_count != wanted.level_count ||
       r.geo_atlas_layout.bound_last != wanted.bound_last)) {
    if (auto s = build_geo_atlas(r); !s) return s;
  }
  const std::uint32_t leaf = walk_leaf_level(r);
  // The leaf level is part of the test because both the texture's size and its first level depend
  // on it.
  if (reads(program, "walk_levels") && (r.walk_levels_generation == 0 ||
                                        r.walk_levels_generation != r.height_generation || r.walk_levels_leaf != leaf)) {
    if (auto s = build_walk_levels(r, leaf); !s) return s;
  }
  // Needed even when nothing was built, since the uniform calls that follow act on the program in
  // use.
  glUseProgram(program);
  bind_walk_textures(r, program);
  return {};
}

void bind_walk_textures(const GlRenderer& r, GLuint program) {
  if (reads(program, "geo_atlas")) {
    glActiveTexture(GL_TEXTURE0 + kGeoAtlasUnit);
    glBindTexture(GL_TEXTURE_2D_ARRAY, r.textures.geo_atlas);
    set_uniform_int(program, "geo_atlas", kGeoAtlasUnit);
    if (GLint at = glGetUniformLocation(program, "geo_atlas_level[0]"); at >= 0) {
      // The nested arrays are contiguous, so the levels can be sent as one run of ivec4 values.
      // Only the entries in use are sent.
      glUniform4iv(at, static_cast<GLsizei>(r.geo_atlas_layout.level_count), r.geo_atlas_layout.levels[0].data());
    }
    set_uniform_ivec2(program, "geo_atlas_bound_last", r.geo_atlas_layout.bound_last[0],
                      r.geo_atlas_layout.bound_last[1]);
  }
  if (reads(program, "walk_levels")) {
    glActiveTexture(GL_TEXTURE0 + kWalkLevelsUnit);
    glBindTexture(GL_TEXTURE_2D, r.textures.walk_levels);
    set_uniform_int(program, "walk_levels", kWalkLevelsUnit);
  }
  // Other code can then bind to unit 0 without selecting it first.
  glActiveTexture(GL_TEXTURE0);
}

}  // namespace brelmanto
