#pragma once
// Georeference checks the export writers apply to the output record and beside the output path.
// Kept here until the import side's georeference module offers them.
#include <filesystem>
#include <string_view>

#include "import/georef.h"
#include "platform/result.h"

namespace brelmanto::georef_checks {

// The key directory is well formed and names a coordinate system by an EPSG code.
bool geokeys_have_crs(const GeoReference& georeference);
// Six finite numbers with a finite, non-zero determinant.
bool transform_is_valid(const GeoReference& georeference);
// The text is a WKT coordinate-system text (version 1 or 2 root, balanced, no control characters).
bool is_wkt_crs(std::string_view text);
// No world file (unless `georeferenced`) and no foreign .aux.xml beside the output path.
Status check_output_sidecars(const std::filesystem::path& output_path, bool georeferenced);

}  // namespace brelmanto::georef_checks
