/*
 * Samples a fixed formula over a square grid and wraps the heights in a source record that has no
 * path.
 */
#include "app/start_terrain.h"

#include <algorithm>
#include <cmath>

namespace brelmanto {

std::vector<float> build_start_terrain() {
  constexpr unsigned n = kStartTerrainSide;
  std::vector<float> heights(n * n);
  // Single precision throughout, so the grid is the same wherever it is built.
  for (unsigned j = 0; j < n; ++j) {
    // Row 0 maps to -1 and row 127 to +1; the divisor is kStartTerrainSide minus one and must
    // follow it.
    const float y = (static_cast<float>(j) / 127.0f - 0.5f) * 2.0f;
    for (unsigned i = 0; i < n; ++i) {
      const float x = (static_cast<float>(i) / 127.0f - 0.5f) * 2.0f;
      const float c = std::cos(7.0f * y);
      const float s = std::sin(8.0f * x + 3.0f * y);
      // Clamped before squaring, because a negative value outside the circle would square into a
      // rising rim.
      const float b = std::max(0.0f, (1.0f - x * x) - y * y);
      heights[j * n + i] = std::max(0.0f, b * b * ((s * c) * 0.08f + 0.65f));
    }
  }
  return heights;
}

ElevationSource start_terrain_source() {
  ElevationSource source;
  source.heights = build_start_terrain();
  source.name = "内置地形";
  source.value_window = {0.0f, 1.0f};
  source.grid_width = kStartTerrainSide;
  source.grid_height = kStartTerrainSide;
  source.minimum = 0.0f;
  source.relief = 60.0f;
  return source;
}

}  // namespace brelmanto
