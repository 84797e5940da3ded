#pragma once
// Area-average resampling: source samples arrive one at a time, in any order, and are added at once
// to the grid cells their area overlaps. Finishing gives each cell the area-weighted mean of the
// finite samples that fell into it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace brelmanto {

struct AreaSpan {
  std::uint64_t first_cell = 0;
  double w0 = 1.0;  // share of the source pixel inside the first cell
  double w1 = 0.0;  // share inside the next cell
};

// Where source pixel `i` falls along an axis of source length `s` and grid length `g` (g <= s).
AreaSpan area_span(std::uint64_t i, std::uint64_t s, std::uint64_t g);

struct AreaAccumulator {
  std::vector<double> sums;     // per cell, sum of (sample - reference) * weight
  std::vector<double> weights;  // per cell, sum of weights
  std::optional<std::vector<AreaSpan>> column_spans;  // present for source widths up to 81200
  std::uint32_t source_width = 0;
  std::uint32_t grid_width = 0;
  std::optional<std::vector<AreaSpan>> row_spans;
  std::uint32_t source_height = 0;
  std::uint32_t grid_height = 0;
  double reference = 0.0;  // the first finite sample; NaN until then
};

// Nothing when the sizes are equal (samples then go straight into the grid).
std::optional<AreaAccumulator> area_spans(std::uint32_t source_width, std::uint32_t source_height,
                                          std::uint32_t grid_width, std::uint32_t grid_height);

// Adds one sample; non-finite samples are ignored.
void accumulate_area_sample(AreaAccumulator& acc, std::uint32_t column, std::uint32_t row, double sample);

// Adds a run of samples of one source row starting at `column`; the same as adding them one by one.
void accumulate_area_row(AreaAccumulator& acc, std::uint32_t column, std::uint32_t row, const double* samples,
                         std::size_t count);

// One value per cell, NaN for a cell that no finite sample reached.
std::vector<double> finish_area_average(AreaAccumulator&& acc);

// As above, written into `grid` in single precision, 0 where no sample fell.
void finish_area_average_into(AreaAccumulator&& acc, std::vector<float>& grid);

// A block of source rows: `rows` rows of `columns` samples each, row-major, the first sample at
// source column x0 and row y0.
template <typename T>
struct SampleBlock {
  std::uint32_t x0 = 0;
  std::uint32_t y0 = 0;
  std::uint32_t columns = 0;
  std::uint32_t rows = 0;
  const T* samples = nullptr;
};

// Which pixels of a run of source columns go to which of the grid cells c0 .. c1 - 1, in the order
// the pixels come: for each cell a fixed number of slots (pixel, share of the pixel in the cell),
// unused slots with share 0. A pixel that reaches into the next cell comes before that cell's own
// pixels. Made and used by AreaBandAccumulator.
struct AreaCellPlan {
  std::uint64_t x_begin = 0, x_end = 0, c0 = 0, c1 = 0;  // what the plan was made for
  std::uint64_t first_cell = 0;
  std::size_t cells = 0;
  std::size_t slots = 0;
  std::vector<std::uint32_t> pixels;  // cells x slots, counted from x_begin
  std::vector<double> shares;         // cells x slots
};

// The same area average for sources whose rows arrive top to bottom (the streamed TIFF import):
// only the grid rows that are still receiving samples are held, so memory follows the band of rows
// in flight, not the grid. Finished cells are written into `out` as their mean minus `reference()`
// in single precision, NaN where no finite sample fell; `out` is sized to the grid when the first
// grid row is finished.
class AreaBandAccumulator {
 public:
  AreaBandAccumulator(std::uint32_t source_width, std::uint32_t source_height, std::uint32_t grid_width,
                      std::uint32_t grid_height, std::vector<float>& out);
  // Samples of one source row starting at `column`; non-finite samples and those equal to `nodata`
  // are ignored. The valid ones widen lowest() and highest().
  void add_row(std::uint32_t column, std::uint32_t row, const double* samples, std::size_t count,
               std::optional<double> nodata = std::nullopt);
  // Adds every row of every block, the blocks in order and each top row first, with the same sums,
  // bit for bit, as add_row over those rows in that order. Up to `threads` threads share the work,
  // each owning a range of grid columns. T is an integer type of up to 32 bits, float or double;
  // samples count as add_row counts them after conversion to f64.
  template <typename T>
  void add_blocks(std::span<const SampleBlock<T>> blocks, std::optional<double> nodata, std::size_t threads);
  // Every source row below `end_row` has received all its samples.
  void rows_complete(std::uint64_t end_row);
  // Finishes every remaining grid row.
  void finish();
  std::uint32_t source_width() const { return source_width_; }
  double reference() const { return reference_; }
  double lowest() const { return lowest_; }
  double highest() const { return highest_; }

 private:
  // The sums and then the weights of one grid row in the ring.
  double* band_row(std::uint64_t grid_row);
  // Finishes the grid rows from first_row_ to end - 1.
  void finish_rows(std::uint64_t end);

  std::uint32_t source_width_, source_height_, grid_width_, grid_height_;
  std::optional<std::vector<AreaSpan>> column_spans_;
  std::vector<float>& out_;
  // A ring of grid rows from `first_row_` on, 2 x grid_width values a row, in one allocation so that
  // it goes back to the system whole.
  std::vector<double> ring_;
  std::size_t ring_rows_ = 0;    // rows the ring can hold
  std::size_t ring_start_ = 0;
  std::size_t ring_size_ = 0;
  std::uint64_t first_row_ = 0;  // the first unfinished grid row
  // Plans of column runs, kept from call to call: one list a range of grid columns.
  std::vector<std::vector<AreaCellPlan>> plan_caches_;
  double reference_;
  double lowest_;
  double highest_;
};

}  // namespace brelmanto
