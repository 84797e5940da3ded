#pragma once
// The checks of a georeference record and the reading of it from the GeoTIFF tags of an image.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/georeference.h"
#include "platform/result.h"

namespace brelmanto {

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
