#pragma once
// The bound scan: one pass over the whole source before a paged export integrates anything. Every
// level cell's mean becomes a height, which feeds the coarse maxima (level 5 down to one texel), the
// tight pyramid (BRELMANTO_TIGHT_BOUNDS=on), the visibility layer (BRELMANTO_VISIBILITY_PROBE=on)
// and the level grid (when it fits its budget and the file delivers each cell's samples in page
// order) and, when the source asks for them, the contour heights. Publishes preparation progress
// 0..5 and stops on the export's cancel flag.
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/status.h"
#include "paging/paged_source.h"
#include "platform/result.h"

namespace brelmanto {

struct PreparationProgress {
  const std::atomic<bool>& cancel;
  std::uint32_t& last_published;
  SharedStatus& status;
};

// "已取消导出" once the cancel flag is set; otherwise publishes min(done x 5 / total, 5) as the
// export progress when it changed.
Status report_preparation_progress(PreparationProgress& progress, std::uint64_t done, std::uint64_t total);

// The state of one bound scan; fed by `accumulate_bound_rows` in whatever order the file delivers.
class BoundAccumulator {
 public:
  // Sets up the coarse level and, as their switches ask, the tight and visibility levels.
  BoundAccumulator(const PagedSource& source, PreparationProgress& progress);

 private:
  friend Result<std::vector<PageLevel>> build_source_bounds(PagedSource& source, PreparationProgress& progress);
  friend Status accumulate_bound_rows(BoundAccumulator& accumulator, std::uint32_t x0, std::uint32_t y,
                                      std::span<const double> values);
  struct RowAccumulator {
    std::vector<double> sums;
    std::vector<std::uint32_t> counts;
    std::uint64_t fed = 0;
  };
  Status finish_row(std::uint32_t k, const RowAccumulator& row);

  const PagedSource& source_;
  PreparationProgress& progress_;
  std::uint64_t done_ = 0;
  std::unordered_map<std::uint32_t, RowAccumulator> rows_;
  std::vector<float> grid_;  // empty when no level grid is built
  bool build_grid_ = false;
  std::uint32_t coarse_side_ = 0;
  std::vector<float> coarse_;
  bool tight_on_ = false;
  std::uint32_t tight_side_ = 0;
  std::vector<float> tight_;
  std::uint64_t tight_fed_ = 0;
  bool visibility_on_ = false;
  std::vector<std::pair<float, float>> visibility_;
  std::uint64_t visibility_fed_ = 0;
  // Contour heights: per cell the sum and count of its valid level cells' heights before the curve.
  std::uint32_t contour_width_ = 0;
  std::uint32_t contour_height_ = 0;
  std::vector<double> contour_sums_;
  std::vector<std::uint32_t> contour_counts_;
  std::optional<std::string> setup_error_;
};

// Scans the source once; returns the coarse levels (level 5 of side padded_size / 32 down to side 1)
// and stores this scan's level grid, tight pyramid, visibility layer and contour heights in the
// source (absent where not built).
Result<std::vector<PageLevel>> build_source_bounds(PagedSource& source, PreparationProgress& progress);

// The size of the contour heights of a level: the level itself up to kContourSide samples per side,
// else reduced to kContourSide on the longer side with the aspect ratio kept (each side at least 1).
std::pair<std::uint32_t, std::uint32_t> contour_heights_size(std::uint32_t level_width, std::uint32_t level_height);

// The row visitor of the bound scan: values[i] is the sample of column x0 + i in source row y.
Status accumulate_bound_rows(BoundAccumulator& accumulator, std::uint32_t x0, std::uint32_t y,
                             std::span<const double> values);

// Copies of the scan's tight pyramid and visibility layer.
Result<std::vector<PageLevel>> tight_hierarchy(const PagedSource& source);
Result<std::vector<VisibilityLevel>> visibility_coarse_layer(const PagedSource& source);

}  // namespace brelmanto
