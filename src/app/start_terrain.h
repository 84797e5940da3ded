#pragma once
// The built-in terrain the viewport shows before anything is imported.
#include <vector>

#include "import/raster.h"

namespace brelmanto {

inline constexpr unsigned kStartTerrainSide = 128;

// 128 x 128 heights, rows top first: a rippled dome that falls to 0 at the unit circle.
std::vector<float> build_start_terrain();

// The start terrain as a source: "内置地形", no file, value window 0..1, minimum 0, relief 60.
ElevationSource start_terrain_source();

}  // namespace brelmanto
