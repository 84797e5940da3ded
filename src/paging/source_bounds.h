#pragma once
// The bound scan: one pass over the whole source before a paged export integrates anything. Every
// level cell's mean becomes a height, which feeds the coarse maxima (level 5 down to one texel), the
// tight pyramid (BRELMANTO_TIGHT_BOUNDS=on), the visibility layer (BRELMANTO_VISIBILITY_PROBE=on)
// and the level grid (when it fits its budget and the file delivers each cell's samples in page
// order) and, when the source asks for them, the contour heights. Publishes preparation progress
// 0..5 and stops on the export's cancel flag.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/status.h"
#include "import/tiff_batches.h"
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

// Samples a band of the bound scan gathers before it adds them up on all cores.
inline constexpr std::size_t kBoundBandSamples = std::size_t{1} << 22;

// The state of one bound scan; fed by `accumulate_bound_rows` or `accumulate_bound_batch` in
// whatever order the file delivers, and brought up to date by `flush_bound_rows`.
//
// Pieces of rows are gathered in bands. A band is added up on the worker pool: each level row's
// sums take its samples in the order they were delivered, and rows completed in the band become
// heights, level-grid rows and per-row maxima of the coarse, tight and visibility levels. Those
// maxima and the contour heights' sums are then taken into the levels in the order the rows were
// completed, each output row by one task, so every result is the one a sample-by-sample pass gives.
class BoundAccumulator {
 public:
  // Sets up the coarse level and, as their switches ask, the tight and visibility levels. A band
  // ends once it holds `band_samples` samples or completes rows of as many level cells.
  BoundAccumulator(const PagedSource& source, PreparationProgress& progress,
                   std::size_t band_samples = kBoundBandSamples);

 private:
  friend Result<std::vector<PageLevel>> build_source_bounds(PagedSource& source, PreparationProgress& progress,
                                                            std::size_t band_samples);
  friend Status accumulate_bound_rows(BoundAccumulator& accumulator, std::uint32_t x0, std::uint32_t y,
                                      std::span<const double> values);
  friend Status accumulate_bound_batch(BoundAccumulator& accumulator, const TiffChunkBatch& batch);
  friend Status flush_bound_rows(BoundAccumulator& accumulator);

  // Part of one source row: its values in the batch being handed on, or (values null) in copied_
  // from `copied_offset` on, as f64.
  struct Piece {
    std::uint32_t x0 = 0;
    std::size_t count = 0;
    const void* values = nullptr;
    std::size_t copied_offset = 0;
    TiffValueType type = TiffValueType::kF64;
  };
  // One level row: per level column the sum and count of its valid samples.
  struct RowAccumulator {
    std::vector<double> sums;
    std::vector<std::uint32_t> counts;
    std::uint64_t fed = 0;
    std::uint32_t k = 0;                // level row counted from the first source row
    std::vector<std::uint32_t> pieces;  // indices into pieces_ of this band, in delivery order
    bool fresh = true;  // its sums are still to be set to zero
    bool in_band = false;
    bool finished = false;
    bool writes_grid = false;  // the last completion of its row in its band
    std::size_t slot = 0;      // index in finished_ once finished
  };

  Status add_piece(std::uint32_t y, const Piece& piece);
  bool band_full() const;
  Status flush();
  void add_row_pieces(RowAccumulator& row) const;
  void finish_row(const RowAccumulator& row);

  const PagedSource& source_;
  PreparationProgress& progress_;
  std::size_t band_samples_;
  std::uint64_t done_ = 0;
  std::unordered_map<std::uint32_t, std::unique_ptr<RowAccumulator>> rows_;
  // The band being gathered.
  std::vector<Piece> pieces_;
  std::vector<double> copied_;
  std::size_t band_fed_ = 0;
  std::vector<RowAccumulator*> band_rows_;                // rows given pieces, first piece first
  std::vector<std::unique_ptr<RowAccumulator>> finished_;  // in the order they were completed
  std::vector<std::unique_ptr<RowAccumulator>> spare_rows_;
  // Per finished row: its heights (unless the level grid holds them), before the curve, and maxima.
  std::vector<float> row_heights_;
  std::vector<float> row_before_curve_;
  std::vector<float> row_coarse_;
  std::vector<float> row_tight_;
  std::vector<std::pair<float, float>> row_visibility_;
  std::unique_ptr<LevelGrid> grid_;  // null when no level grid is built
  std::vector<bool> grid_rows_set_;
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
  std::vector<std::uint32_t> contour_columns_;  // per level column
  std::optional<std::string> setup_error_;
};

// Scans the source once; returns the coarse levels (level 5 of side padded_size / 32 down to side 1)
// and stores this scan's level grid, tight pyramid, visibility layer and contour heights in the
// source (absent where not built).
Result<std::vector<PageLevel>> build_source_bounds(PagedSource& source, PreparationProgress& progress,
                                                   std::size_t band_samples = kBoundBandSamples);

// The size of the contour heights of a level: the level itself up to kContourSide samples per side,
// else reduced to kContourSide on the longer side with the aspect ratio kept (each side at least 1).
std::pair<std::uint32_t, std::uint32_t> contour_heights_size(std::uint32_t level_width, std::uint32_t level_height);

// The row visitor of the bound scan: values[i] is the sample of column x0 + i in source row y. The
// values are copied into the band.
Status accumulate_bound_rows(BoundAccumulator& accumulator, std::uint32_t x0, std::uint32_t y,
                             std::span<const double> values);
// The batch visitor: every row of every chunk of the batch, in order. A batch of one row is copied
// like a row; the rows of a larger batch are added up before it returns.
Status accumulate_bound_batch(BoundAccumulator& accumulator, const TiffChunkBatch& batch);
// Adds up the band gathered so far; the scan ends with it.
Status flush_bound_rows(BoundAccumulator& accumulator);

// Copies of the scan's tight pyramid and visibility layer.
Result<std::vector<PageLevel>> tight_hierarchy(const PagedSource& source);
Result<std::vector<VisibilityLevel>> visibility_coarse_layer(const PagedSource& source);

}  // namespace brelmanto
