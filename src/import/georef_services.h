#pragma once
// Georeference services for consumers outside the import.
#include <cstdint>

#include <nlohmann/json.hpp>

#include "import/georef.h"
#include "platform/result.h"

namespace brelmanto {

// {"ascii", "doubles", "keys", "transform", "wkt"} (the object keeps its keys in byte order);
// non-finite numbers become null, an absent WKT null. Two records are compared through this form.
nlohmann::json georeference_json(const GeoReference& geo);

// The source's record with the transform of an output grid that covers the whole source at
// output_width x output_height pixels and is widened by pad_x columns on the left and pad_y rows
// at the top. Keys, parameters and WKT are kept.
Result<GeoReference> padded_output_transform(const GeoReference& source, std::uint32_t source_width,
                                             std::uint32_t source_height, std::uint32_t output_width,
                                             std::uint32_t output_height, std::uint32_t pad_x,
                                             std::uint32_t pad_y);

}  // namespace brelmanto
