#pragma once
// The system's one record of where a raster lies on the earth, with the GeoTIFF tag and key numbers
// its readers and writers interpret.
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

// GeoKey ids and tag numbers the readers interpret.
inline constexpr std::uint16_t kGTModelTypeGeoKey = 1024;
inline constexpr std::uint16_t kGTRasterTypeGeoKey = 1025;
inline constexpr std::uint16_t kTagModelPixelScale = 33550;
inline constexpr std::uint16_t kTagModelTiepoint = 33922;
inline constexpr std::uint16_t kTagModelTransformation = 34264;
inline constexpr std::uint16_t kTagGeoKeyDirectory = 34735;
inline constexpr std::uint16_t kTagGeoDoubleParams = 34736;
inline constexpr std::uint16_t kTagGeoAsciiParams = 34737;

}  // namespace brelmanto
