// The geo atlas layout: every level block inside its layer and apart from the others, the leaf
// bounds of cells 0 .. W, 0 .. H where the texture size allows, one cell fewer where it does not.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace brelmanto
