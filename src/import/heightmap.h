#pragma once
// The Esri ASCII grid reader: header keys, then values, normalised the way the renderer expects.
#include <string>
#include <string_view>

#include "import/raster.h"
#include "platform/result.h"

namespace brelmanto {

// Parses a whole grid text (valid UTF-8) into a source at the file's full resolution: heights in
// 0..1 where the lowest value (no-data and non-positive values count as 0) becomes 0, `minimum`
// and `relief` in cell-size units. Path, georeference and source size are left to the caller.
Result<ElevationSource> read_asc_grid(std::string_view text, const std::string& name);

}  // namespace brelmanto
