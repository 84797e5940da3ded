#pragma once
// The system's one record of where a raster lies on the earth, its checks, and the reading of it
// from the GeoTIFF tags of an image.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"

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

// The key directory is well formed and names a coordinate system by a projected or geographic
// code (neither 0, undefined, nor 32767, user-defined).
bool geokeys_have_crs(const GeoReference& geo);

// All six numbers finite and the determinant t1 * t5 - t2 * t4 finite and not zero.
bool transform_is_valid(const GeoReference& geo);

// The keys name a coordinate system, or the record carries a WKT coordinate-system text.
bool has_crs(const GeoReference& geo);

// The georeference tags of one TIFF image directory as the directory reader converted them. A tag
// that is absent, unreadable or of an unsuitable type is left empty. The ASCII parameters are the
// text of a tag of the TIFF ASCII type without its terminating NUL.
struct GeoTiffTags {
  std::optional<std::vector<std::uint16_t>> key_directory;  // 34735
  std::optional<std::vector<double>> double_params;         // 34736
  std::optional<std::string> ascii_params;                  // 34737
  std::optional<std::vector<double>> model_transformation;  // 34264
  std::optional<std::vector<double>> model_pixel_scale;     // 33550
  std::optional<std::vector<double>> model_tiepoint;        // 33922
};

// The georeference of a TIFF image: the transform from ModelTransformation or PixelScale and
// Tiepoint (PixelIsPoint moved to the pixel corner), the keys from the tags; the own .aux.xml
// sidecar supplies the coordinate system when the keys name none. Without any transform tag the
// file is treated like any other raster: sidecar, then world file. `path` is the image's path.
Result<std::optional<GeoReference>> read_geotiff_georeference(const GeoTiffTags& tags,
                                                              const std::filesystem::path& path);

class TiffFile;

// The georeference tags of the open image directory; a tag that does not convert counts as absent.
GeoTiffTags read_geotiff_tags(const TiffFile& tiff);

// The same, reading the tags from the open TIFF first.
Result<std::optional<GeoReference>> read_geotiff_georeference(const TiffFile& tiff,
                                                              const std::filesystem::path& path);

}  // namespace brelmanto
