#pragma once
// The Esri ASCII grid reader: header keys, then values, normalised the way the renderer expects.
#include <string>
#include <string_view>

#include "import/raster.h"
#include "platform/result.h"

namespace brelmanto {

// Parses a whole grid text (valid UTF-8) into a source at the file's full resolution: heights in
// 0..1 where no-data cells (and values that are not finite) become 0 and every other value, negative
// ones included, is terrain from 2^-16 (the lowest) to 1 (the highest); `elevation_range` holds the
// lowest and highest terrain value, `minimum` and `relief` are in cell-size units. Path,
// georeference and source size are left to the caller.
Result<ElevationSource> read_asc_grid(std::string_view text, const std::string& name);

}  // namespace brelmanto
