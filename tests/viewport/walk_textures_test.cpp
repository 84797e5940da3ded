// The walk textures: the geo atlas layout keeps every level block inside its layer and apart from the
// others, with the leaf bounds of cells 0 .. W, 0 .. H where the texture size allows, one cell fewer
// where it does not; the walk levels hold, from the leaf level up, the values the walk read from the
// height texture's full pyramid of leaf bounds and heights.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>

#include "support/renderer_fixture.h"
#include "viewport/gl_renderer.h"
#include "viewport/walk_textures.h"

namespace brelmanto {
namespace {

TEST(GeoAtlasLayout, BlocksFitTheLayersAndTheBoundsShrinkOnlyAtTheSizeLimit) {
  struct Case {
    std::uint32_t w, h, top, max_side;
    std::int32_t bound_x, bound_y;
  };
  const Case cases[] = {
      {37, 23, 6, 16384, 37, 23}, {2, 2, 1, 16384, 2, 2},       {4096, 4096, 12, 16384, 4096, 4096},
      {64, 40, 6, 64, 63, 40},    {4097, 64, 13, 4097, 4096, 64}, {16384, 16384, 14, 16384, 16383, 16383},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h) + " max " + std::to_string(c.max_side));
    const GeoAtlasLayout g = geo_atlas_layout(c.w, c.h, c.top, c.max_side);
    EXPECT_EQ(g.level_count, c.top + 1);
    EXPECT_EQ(g.bound_last[0], c.bound_x);
    EXPECT_EQ(g.bound_last[1], c.bound_y);
    EXPECT_LE(g.width, c.max_side);
    EXPECT_LE(g.height, c.max_side);
    EXPECT_GE(g.width, std::uint32_t(g.bound_last[0] + 1));
    EXPECT_GE(g.height, std::uint32_t(g.bound_last[1] + 1));
    EXPECT_EQ(g.levels[0], (std::array<std::int32_t, 4>{0, 0, std::int32_t(c.w) - 1, std::int32_t(c.h) - 1}));
    for (std::uint32_t l = 1; l < g.level_count; ++l) {
      const auto& a = g.levels[l];
      // Node k of level l covers cells k 2^l .. (k + 1) 2^l - 1: nodes 0 .. ceil(W / 2^l).
      EXPECT_EQ(a[2], std::int32_t((c.w + (1u << l) - 1) >> l)) << l;
      EXPECT_EQ(a[3], std::int32_t((c.h + (1u << l) - 1) >> l)) << l;
      EXPECT_LE(std::uint32_t(a[0] + a[2] + 1), g.width) << l;
      EXPECT_LE(std::uint32_t(a[1] + a[3] + 1), g.height) << l;
      for (std::uint32_t m = 1; m < l; ++m) {
        const auto& b = g.levels[m];
        const bool apart = a[0] > b[0] + b[2] || b[0] > a[0] + a[2] || a[1] > b[1] + b[3] || b[1] > a[1] + a[3];
        EXPECT_TRUE(apart) << "levels " << m << " and " << l;
      }
    }
  }
}


std::vector<float> read_level(GLuint texture, int level, std::uint32_t size) {
  std::vector<float> out(std::size_t{size} * size);
  glBindTexture(GL_TEXTURE_2D, texture);
  glGetTexImage(GL_TEXTURE_2D, level, GL_RED, GL_FLOAT, out.data());
  return out;
}

// Level k of the walk levels is, bit for bit, what the walk read at level leaf + k: the leaf bounds
// (the largest of texels k .. k + (1, 1), clamped to the level) at the leaf level, the height
// texture's texels above it. Rebuilt for another leaf level, kept while nothing changes.
TEST(WalkLevels, FromTheLeafLevelUpTheyHoldWhatTheWalkReads) {
  auto r = testing::make_probe_renderer(std::make_shared<testing::ProbeState>());
  ASSERT_TRUE(r);
  // 37 x 23 in a 64 x 64 texture: rows and columns past the grid, cells without data.
  ASSERT_TRUE(upload_heightmap(*r, testing::make_source(37, 23, [](std::uint32_t x, std::uint32_t y) {
                return (x * 5 + y * 3) % 11 == 0 ? 0.0f : 0.5f + 0.4f * std::sin(float(x) * 0.7f + float(y) * 1.3f);
              })).ok());
  auto reader = compile_program(kFullscreenVertexShader,
                                "#version 330 compatibility\nuniform sampler2D walk_levels;\n"
                                "void main(){gl_FragColor=texelFetch(walk_levels,ivec2(0),0);}");
  ASSERT_TRUE(reader.ok()) << reader.error();
  const std::uint32_t n = r->height_texture_size, top = r->height_top_level;
  for (std::int32_t lod : {0, 2, 0}) {
    SCOPED_TRACE(lod);
    RenderParams p = r->params;
    p.lod = lod;
    ASSERT_TRUE(update_params(*r, p).ok());
    ASSERT_TRUE(prepare_walk_textures(*r, *reader).ok());
    const GLuint built = r->textures.walk_levels;
    ASSERT_TRUE(prepare_walk_textures(*r, *reader).ok());
    EXPECT_EQ(r->textures.walk_levels, built);  // nothing changed: not built again
    const auto leaf = static_cast<std::uint32_t>(lod);
    EXPECT_EQ(walk_leaf_level(*r), leaf);
    for (std::uint32_t l = leaf; l <= top; ++l) {
      const std::uint32_t size = n >> l;
      const std::vector<float> height = read_level(r->textures.height, static_cast<int>(l), size);
      const std::vector<float> walk = read_level(r->textures.walk_levels, static_cast<int>(l - leaf), size);
      for (std::uint32_t y = 0; y < size; ++y) {
        for (std::uint32_t x = 0; x < size; ++x) {
          auto at = [&](std::uint32_t i, std::uint32_t j) {
            return height[std::size_t{std::min(j, size - 1)} * size + std::min(i, size - 1)];
          };
          const float want = l == leaf ? std::max(std::max(at(x, y), at(x + 1, y)), std::max(at(x, y + 1), at(x + 1, y + 1)))
                                       : at(x, y);
          ASSERT_EQ(std::bit_cast<std::uint32_t>(walk[std::size_t{y} * size + x]), std::bit_cast<std::uint32_t>(want))
              << "level " << l << " node " << x << ", " << y;
        }
      }
    }
    GLint levels = 0;
    glBindTexture(GL_TEXTURE_2D, r->textures.walk_levels);
    glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_IMMUTABLE_LEVELS, &levels);
    EXPECT_EQ(levels, static_cast<GLint>(top + 1 - leaf));
  }
  glDeleteProgram(*reader);
}

}  // namespace
}  // namespace brelmanto
