#pragma once
// The imported elevation source: a resident height grid normalised to 0..1 with what the renderer,
// the export and the paged integrator need to know about the file.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "import/georef.h"
#include "platform/regular_file.h"

namespace brelmanto {

struct ElevationSource {
  std::optional<std::pair<double, double>> elevation_range;  // lowest, highest valid sample
  std::vector<float> heights;                                // grid_width x grid_height, top row first
  std::string name;
  std::optional<std::filesystem::path> path;                 // absent only for the start terrain
  std::optional<GeoReference> georeference;
  std::uint32_t source_width = 0;
  std::uint32_t source_height = 0;
  std::pair<float, float> value_window{0.0f, 1.0f};
  std::uint32_t grid_width = 0;
  std::uint32_t grid_height = 0;
  float minimum = 0.0f;
  float relief = 0.0f;
  // The file's size and last-write time when it was imported: a later re-read that fails tells a
  // changed or vanished file from a fault of its own.
  std::optional<FileStamp> file_stamp;
};

}  // namespace brelmanto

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
