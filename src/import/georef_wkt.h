#pragma once
// Recognition of coordinate-system texts (WKT 1 and WKT 2) and the GeoKey directory that stands
// for an EPSG code.
#include <cstdint>
#include <string_view>
#include <vector>

namespace brelmanto {

inline constexpr std::uint16_t kGeographicTypeGeoKey = 2048;
inline constexpr std::uint16_t kProjectedCSTypeGeoKey = 3072;

// Whether the text is a whole WKT coordinate-system text: an accepted root keyword, a quoted name
// (or SOURCECRS for a bound CRS), balanced brackets outside quoted strings, no control characters,
// and nothing but white space after the root's closing bracket.
bool is_wkt_crs(std::string_view text);

// The key directory for the root's own EPSG code (its last element), or empty when the text
// names no usable top-level EPSG code or its root is neither projected nor geographic.
std::vector<std::uint16_t> geokeys_from_wkt(std::string_view text);

// Version 1, revision 1.0, three inline keys: model type (1 projected for key 3072, 2 geographic
// for key 2048), raster type PixelIsArea, and the coordinate-system key holding the code.
std::vector<std::uint16_t> epsg_geokeys(std::uint16_t code, std::uint16_t key);

}  // namespace brelmanto
