#pragma once
// Reading an elevation file into the resident grid, and the sizes and checks around it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>

#include "core/elevation_source.h"
#include "import/georef.h"
#include "platform/result.h"

namespace brelmanto {

// The longer side of the resident grid for a source whose longer side is `longer_side`:
// min(M, 16384, 2048 x ceil(M / 8192)).
std::uint32_t resident_target_side(std::uint64_t longer_side);

// The resident grid size for a source of the given size and a target longer side: the longer side
// becomes the target, the shorter follows the aspect ratio, each at least 2, never enlarged.
std::pair<std::uint32_t, std::uint32_t> resident_grid_size(std::uint32_t source_width, std::uint32_t source_height,
                                                           std::uint32_t target_side);

// A source with a zero-filled resident grid, no elevation range, value window (0, 1), minimum 0 and
// the nominal relief 100 x L / M.
ElevationSource new_resident_source(const std::filesystem::path& path, std::uint32_t source_width,
                                    std::uint32_t source_height, std::uint32_t target_side,
                                    std::optional<GeoReference> georeference);

// The source came from a file with the extension tif or tiff (any letter case); the built-in
// terrain, which has no path, is judged by its name.
bool source_is_tiff(const ElevationSource& source);

// The decoded size of one chunk for the whole-chunk decoder: at most 256 MiB.
Status check_tiff_chunk_size(std::uint32_t chunk_width, std::uint32_t chunk_height, std::uint64_t samples_per_pixel,
                             std::uint8_t bits_per_sample);

// Ground length of one step along a raster row in the unit of the elevations, when the georeference
// allows deriving it.
std::optional<double> pixel_size_in_vertical_units(std::uint32_t source_width, std::uint32_t source_height,
                                                   const GeoReference& georeference);

// Reads the elevation file the user picked (JPEG, PNG, TIFF or Esri ASCII grid) into the resident
// grid; the file is opened read-only and never held whole when larger than the grid.
Result<ElevationSource> import_source(const std::filesystem::path& path);

}  // namespace brelmanto
