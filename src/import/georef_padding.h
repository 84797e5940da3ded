#pragma once
// The georeference of an orthographic export's output grid.
#include <cstdint>

#include "import/georef.h"
#include "platform/result.h"

namespace brelmanto {

// The source's record with the transform of an output grid that covers the whole source at
// output_width x output_height pixels and is widened by pad_x columns on the left and pad_y rows
// at the top. Keys, parameters and WKT are kept.
Result<GeoReference> padded_output_transform(const GeoReference& source, std::uint32_t source_width,
                                             std::uint32_t source_height, std::uint32_t output_width,
                                             std::uint32_t output_height, std::uint32_t pad_x,
                                             std::uint32_t pad_y);

}  // namespace brelmanto
