#pragma once
// The system's one record of where a raster lies on the earth.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brelmanto {

struct GeoReference {
  std::vector<std::uint16_t> keys;   // GeoKeyDirectoryTag (34735) layout, possibly empty
  std::vector<double> doubles;       // GeoDoubleParamsTag (34736)
  std::string ascii;                 // GeoAsciiParamsTag (34737)
  std::optional<std::string> wkt;    // from an .aux.xml sidecar or a projection file
  // x origin, pixel width, row rotation, y origin, column rotation, pixel height; corner of the first pixel.
  std::array<double, 6> transform{};

  bool operator==(const GeoReference&) const = default;
};

}  // namespace brelmanto
