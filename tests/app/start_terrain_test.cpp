/*
 * Pins the built-in terrain: a 128 by 128 grid of heights, stored row by row, and the source
 * record that wraps it. Exact values are checked so that a change to the formula shows up here.
 */
#include "app/start_terrain.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace brelmanto {
namespace {

TEST(StartTerrainTest, DomeValues) {
  const std::vector<float> h = build_start_terrain();
  ASSERT_EQ(h.size(), 128u * 128u);
  // Zeros are counted exactly, which fixes the outline of the dome.
  EXPECT_EQ(std::count(h.begin(), h.end(), 0.0f), 3740);
  EXPECT_EQ(h[0], 0.0f);
  EXPECT_EQ(h[127 * 128 + 127], 0.0f);
  // Pinned in single precision (within a few ulps: the platform's sine and cosine may differ slightly).
  EXPECT_FLOAT_EQ(h[63 * 128 + 63], 0.642930567f);
  EXPECT_FLOAT_EQ(h[64 * 128 + 64], 0.656747043f);
  EXPECT_FLOAT_EQ(h[10 * 128 + 50], 0.0429414287f);
  EXPECT_FLOAT_EQ(h[100 * 128 + 30], 0.104199968f);
  const auto top = std::max_element(h.begin(), h.end());
  // The index is row times 128 plus column, so the highest cell is in row 65, column 71, slightly
  // off the centre.
  EXPECT_EQ(top - h.begin(), 65 * 128 + 71);
  EXPECT_FLOAT_EQ(*top, 0.696407199f);
  EXPECT_TRUE(std::all_of(h.begin(), h.end(), [](float v) { return v >= 0.0f && v <= 1.0f; }));
}

TEST(StartTerrainTest, SourceRecord) {
  const ElevationSource s = start_terrain_source();
  EXPECT_EQ(s.name, "内置地形");
  EXPECT_EQ(s.grid_width, 128u);
  EXPECT_EQ(s.grid_height, 128u);
  EXPECT_EQ(s.relief, 60.0f);
  EXPECT_EQ(s.minimum, 0.0f);
  EXPECT_EQ(s.value_window, (std::pair<float, float>{0.0f, 1.0f}));
  // With no file behind it, the terrain has no path, georeference or elevation range.
  EXPECT_FALSE(s.path || s.georeference || s.elevation_range);
  EXPECT_EQ(s.source_width, 0u);
  EXPECT_EQ(s.heights, build_start_terrain());
}

}  // namespace
}  // namespace brelmanto
