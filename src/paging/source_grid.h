#pragma once
// Reads an elevation source again from its file after import: rectangular windows of samples and
// scans that hand every row of the file to a consumer. TIFF sources are read chunk by chunk through
// the paged source's open file; PNG, JPEG and ASCII-grid sources are decoded whole on every read.
//
// Values: TIFF samples as decoded (file units, no scaling, no no-data handling); PNG and JPEG
// brightness in 0..1 (single precision, widened); ASCII-grid values of the full-size grid.
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "import/tiff_batches.h"
#include "import/tiff_stream.h"
#include "platform/result.h"

namespace brelmanto {

struct PagedSource;
class BoundAccumulator;

// The samples of (x, y, w, h), row-major; NaN wherever nothing was decoded.
Result<std::vector<double>> read_source_window(PagedSource& source, std::uint32_t x, std::uint32_t y, std::uint32_t w,
                                               std::uint32_t h);

// The one row scan: every row of the file (or, for interlaced PNG passes with gaps, every pixel as a
// one-value row) reaches the consumer once. The first failure ends the scan.
Status for_each_source_row(PagedSource& source, const TiffRowConsumer& consumer);

// The same scan in batches: a TIFF our own reader decodes hands on its chunks in batches as they are
// decoded, every other source each row (or pixel) as a batch of its own in f64.
Status for_each_source_batch(PagedSource& source, const TiffBatchConsumer& consumer);

// The bound scan's entry point: every batch to the accumulator, then its last band added up.
Status scan_source_rows(PagedSource& source, BoundAccumulator& accumulator);

// Running lowest and highest valid value of a source; owned by the caller.
struct ElevationRangeScan {
  std::optional<double> no_data;
  const std::atomic<bool>& cancel;
  double lowest;
  double highest;
};
// Lowers `lowest` and raises `highest` over every finite value that is not the no-data value, the
// chunks of a batch on all cores and taken in chunk order (equal values keep the first one met);
// ends with "已取消导出" at the first batch after the cancel flag is set.
Status scan_elevation_range(PagedSource& source, ElevationRangeScan& range);

struct WindowRows {
  std::vector<double>& values;  // w x h
  std::uint32_t x, y, w, h;
};
// Copies the parts of every row that fall inside the window.
Status copy_window_rows(PagedSource& source, WindowRows& window);

}  // namespace brelmanto
