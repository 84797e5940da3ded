#pragma once
// The imported elevation source: a resident height grid normalised to 0..1 with what the renderer,
// the export and the paged integrator need to know about the file.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/georeference.h"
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
