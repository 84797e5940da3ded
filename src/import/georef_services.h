#pragma once
// Georeference services for consumers outside the import.
#include <nlohmann/json.hpp>

#include "import/georef.h"

namespace brelmanto {

// {"ascii", "doubles", "keys", "transform", "wkt"} (the object keeps its keys in byte order);
// non-finite numbers become null, an absent WKT null. Two records are compared through this form.
nlohmann::json georeference_json(const GeoReference& geo);

}  // namespace brelmanto
