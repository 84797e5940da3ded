#pragma once
// The program's own .aux.xml sidecar beside a georeferenced export, and its removal beside an
// export without georeference.
#include <filesystem>
#include <string>
#include <string_view>

#include "import/georef.h"
#include "platform/result.h"

namespace brelmanto {

// A number in fixed-point notation with exactly 17 digits after the point, correctly rounded.
std::string format_transform_number(double value);

// The sidecar's text for an output georeference: SRS (accepted WKT, else "EPSG:" with the code of
// ProjectedCSTypeGeoKey or GeographicTypeGeoKey), GeoTransform and, for an EPSG code, the key kind.
Result<std::string> aux_sidecar_text(const GeoReference& georeference);

// Checks the output's sidecars, then writes the sidecar through a temporary file that is flushed to
// the disk and renamed over target + ".aux.xml".
Status write_aux_sidecar(const std::filesystem::path& target, const GeoReference& georeference);

// Deletes target + ".aux.xml"; a missing file is no error.
Status remove_own_sidecar(const std::filesystem::path& target);

// Deletes target + ".aux.xml" only when it is one of the program's own sidecars; errors are ignored.
void remove_stale_own_sidecar(const std::filesystem::path& target);

}  // namespace brelmanto
