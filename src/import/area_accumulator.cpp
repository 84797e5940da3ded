/*
 * Shrinks a grid of samples by splitting each source pixel over the one or two cells it overlaps
 * along each axis, and dividing weighted sums by weights at the end. Sums are kept relative to the
 * first valid sample, so that large values with small differences lose little precision. One
 * accumulator holds the whole grid and takes samples in any order. The other holds a ring of
 * unfinished grid rows: blocks are added, completed source rows are announced, finished rows go to
 * the output, and a last call flushes the rest. Its column ranges can run on several threads
 * without sharing a cell.
 */
#include "import/area_accumulator.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>

#include "platform/check.h"
#include "platform/worker_pool.h"

namespace brelmanto {

namespace {
// Caps the memory of a span table: at 24 bytes a span, 81200 entries take about 1.9 MB. Past the
// cap there is no table, and callers compute the same span for each sample instead.
constexpr std::uint32_t kMaxTableSide = 81200;

std::optional<std::vector<AreaSpan>> span_table(std::uint32_t s, std::uint32_t g) {
  if (s > kMaxTableSide) return std::nullopt;
  std::vector<AreaSpan> table(s);
  for (std::uint32_t i = 0; i < s; ++i) table[i] = area_span(i, s, g);
  return table;
}
}  // namespace

// Works in units where a source pixel is g long and a grid cell is s long, so the edges are exact
// integers. For s = 5 and g = 2, pixel 2 covers 4 to 6 and the cell boundary is at 5, giving
// first_cell 0, w0 0.5 and w1 0.5. Because g <= s, a pixel crosses at most one boundary. The last
// pixel ends exactly at s * g, so its w1 is 0 and no caller steps past the last cell.
AreaSpan area_span(std::uint64_t i, std::uint64_t s, std::uint64_t g) {
  const std::uint64_t start = i * g;
  const std::uint64_t end = start + g;
  const std::uint64_t first = start / s;
  const std::uint64_t boundary = s * (first + 1);
  AreaSpan span;
  span.first_cell = first;
  span.w0 = double(std::min(boundary, end) - start) / double(g);
  span.w1 = end > boundary ? double(end - boundary) / double(g) : 0.0;
  return span;
}

std::optional<AreaAccumulator> area_spans(std::uint32_t source_width, std::uint32_t source_height,
                                          std::uint32_t grid_width, std::uint32_t grid_height) {
  if (source_width == grid_width && source_height == grid_height) return std::nullopt;
  AreaAccumulator acc;
  const std::size_t cells = std::size_t(grid_width) * grid_height;
  acc.sums.assign(cells, 0.0);
  acc.weights.assign(cells, 0.0);
  acc.source_width = source_width;
  acc.grid_width = grid_width;
  acc.source_height = source_height;
  acc.grid_height = grid_height;
  acc.column_spans = span_table(source_width, grid_width);
  acc.row_spans = span_table(source_height, grid_height);
  // NaN marks that no finite sample has come yet; the struct's default of 0 would be taken for a
  // real reference.
  acc.reference = std::numeric_limits<double>::quiet_NaN();
  return acc;
}

// The weight in a cell is the product of the column share and the row share, so a sample reaches
// one, two or four cells and its weights add up to 1. The tests on w1 are also bounds checks: at
// the last column or row w1 is 0, and k + 1 or `below` would leave the row or the grid.
void accumulate_area_sample(AreaAccumulator& acc, std::uint32_t column, std::uint32_t row, double sample) {
  if (!std::isfinite(sample)) return;
  if (std::isnan(acc.reference)) acc.reference = sample;
  const AreaSpan x = acc.column_spans ? (*acc.column_spans)[column] : area_span(column, acc.source_width, acc.grid_width);
  const AreaSpan y = acc.row_spans ? (*acc.row_spans)[row] : area_span(row, acc.source_height, acc.grid_height);
  const double d = sample - acc.reference;
  const std::size_t k = std::size_t(y.first_cell) * acc.grid_width + x.first_cell;
  double w = x.w0 * y.w0;
  acc.sums[k] += d * w;
  acc.weights[k] += w;
  if (x.w1 > 0) {
    w = x.w1 * y.w0;
    acc.sums[k + 1] += d * w;
    acc.weights[k + 1] += w;
  }
  if (y.w1 > 0) {
    const std::size_t below = k + acc.grid_width;
    w = x.w0 * y.w1;
    acc.sums[below] += d * w;
    acc.weights[below] += w;
    if (x.w1 > 0) {
      w = x.w1 * y.w1;
      acc.sums[below + 1] += d * w;
      acc.weights[below + 1] += w;
    }
  }
}

void accumulate_area_row(AreaAccumulator& acc, std::uint32_t column, std::uint32_t row, const double* samples,
                         std::size_t count) {
  const AreaSpan y = acc.row_spans ? (*acc.row_spans)[row] : area_span(row, acc.source_height, acc.grid_height);
  // Both pointers start at the grid row of the upper share, so k below is only a column and k + gw
  // is the same column one row down.
  double* sums = acc.sums.data() + std::size_t(y.first_cell) * acc.grid_width;
  double* weights = acc.weights.data() + std::size_t(y.first_cell) * acc.grid_width;
  const std::size_t gw = acc.grid_width;
  for (std::size_t i = 0; i < count; ++i) {
    const double sample = samples[i];
    if (!std::isfinite(sample)) continue;
    if (std::isnan(acc.reference)) acc.reference = sample;
    const std::uint32_t x_index = column + static_cast<std::uint32_t>(i);
    const AreaSpan x = acc.column_spans ? (*acc.column_spans)[x_index] : area_span(x_index, acc.source_width, acc.grid_width);
    const double d = sample - acc.reference;
    const std::size_t k = x.first_cell;
    double w = x.w0 * y.w0;
    sums[k] += d * w;
    weights[k] += w;
    if (x.w1 > 0) {
      w = x.w1 * y.w0;
      sums[k + 1] += d * w;
      weights[k + 1] += w;
    }
    if (y.w1 > 0) {
      w = x.w0 * y.w1;
      sums[k + gw] += d * w;
      weights[k + gw] += w;
      if (x.w1 > 0) {
        w = x.w1 * y.w1;
        sums[k + gw + 1] += d * w;
        weights[k + gw + 1] += w;
      }
    }
  }
}

// Takes over the sums as the output buffer and adds the reference back. With samples 101 and 103,
// weights 1 and 0.5 and reference 101, the sum is 1 and the weight 1.5, which gives about 101.667.
// The accumulator's tables and weights are released, so it cannot be used again.
std::vector<double> finish_area_average(AreaAccumulator&& acc) {
  std::vector<double> out = std::move(acc.sums);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = acc.weights[i] > 0 ? out[i] / acc.weights[i] + acc.reference : std::numeric_limits<double>::quiet_NaN();
  }
  acc.weights = {};
  acc.column_spans.reset();
  acc.row_spans.reset();
  return out;
}

// Only the cells both arrays have are written. The finite test is made on the narrowed value, so
// it covers a mean that float cannot hold as well as the NaN of an empty cell.
void finish_area_average_into(AreaAccumulator&& acc, std::vector<float>& grid) {
  const std::vector<double> values = finish_area_average(std::move(acc));
  const std::size_t n = std::min(values.size(), grid.size());
  for (std::size_t i = 0; i < n; ++i) {
    const float v = static_cast<float>(values[i]);
    grid[i] = std::isfinite(v) ? v : 0.0f;
  }
}

// The range starts inverted, so the first valid sample replaces both ends; until then lowest() is
// above highest(). Only columns get a span table, since a row's span is computed once for the
// whole row. `out` is held by reference and must outlive this object.
AreaBandAccumulator::AreaBandAccumulator(std::uint32_t source_width, std::uint32_t source_height,
                                         std::uint32_t grid_width, std::uint32_t grid_height, std::vector<float>& out)
    : source_width_(source_width),
      source_height_(source_height),
      grid_width_(grid_width),
      grid_height_(grid_height),
      column_spans_(span_table(source_width, grid_width)),
      out_(out),
      reference_(std::numeric_limits<double>::quiet_NaN()),
      lowest_(std::numeric_limits<double>::infinity()),
      highest_(-std::numeric_limits<double>::infinity()) {}

// Returns the storage of a grid row, appending zeroed rows until the ring reaches it. Growth moves
// the rows, so pointers from earlier calls hold only while the ring does not grow. Capacity goes
// 0, 2, 6, 14; the growth test comes before any modulo by ring_rows_, which is 0 at first. In a
// ring of 6 starting at slot 4, offset 3 lands in slot 1.
double* AreaBandAccumulator::band_row(std::uint64_t grid_row) {
  // Rows arrive in order, so the ring only ever grows at its end.
  CHECK_GE(grid_row, first_row_);
  const std::size_t row_values = std::size_t{grid_width_} * 2;
  const std::size_t offset = static_cast<std::size_t>(grid_row - first_row_);
  while (offset >= ring_size_) {
    if (ring_size_ == ring_rows_) {
      // Grow: unroll the ring into a larger one.
      const std::size_t rows = ring_rows_ * 2 + 2;
      std::vector<double> larger(rows * row_values);
      for (std::size_t i = 0; i < ring_size_; ++i) {
        const double* from = ring_.data() + ((ring_start_ + i) % ring_rows_) * row_values;
        std::copy_n(from, row_values, larger.data() + i * row_values);
      }
      ring_ = std::move(larger);
      ring_rows_ = rows;
      ring_start_ = 0;
    }
    double* fresh = ring_.data() + ((ring_start_ + ring_size_) % ring_rows_) * row_values;
    // A slot may still hold the sums of a finished row that used it before.
    std::fill_n(fresh, row_values, 0.0);
    ++ring_size_;
  }
  return ring_.data() + ((ring_start_ + offset) % ring_rows_) * row_values;
}

void AreaBandAccumulator::add_row(std::uint32_t column, std::uint32_t row, const double* samples, std::size_t count,
                                  std::optional<double> nodata) {
  const SampleBlock<double> block{column, row, static_cast<std::uint32_t>(count), 1, samples};
  add_blocks<double>({&block, 1}, nodata, 1);
}

namespace {

// Which samples count: finite and not the no-data value. Integers compare in their own type, where
// a no-data value that no integer of the type equals drops nothing.
template <typename T>
struct ValidSample {
  // For integers the range test comes before the cast, because converting an out-of-range double
  // is undefined. For 8-bit unsigned samples, -9999 fails the range test, and 12.5 fails the round
  // trip through 12; neither sets a skip value. A NaN no-data value fails the comparisons as well.
  explicit ValidSample(std::optional<double> nodata) {
    if constexpr (std::is_floating_point_v<T>) {
      if (nodata) skip = *nodata;
    } else if (nodata && *nodata >= double(std::numeric_limits<T>::min()) &&
               *nodata <= double(std::numeric_limits<T>::max()) && double(static_cast<T>(*nodata)) == *nodata) {
      has_skip = true;
      skip_value = static_cast<T>(*nodata);
    }
  }
  bool operator()(T v) const {
    if constexpr (std::is_floating_point_v<T>) return std::isfinite(v) && double(v) != skip;
    else return !has_skip || v != skip_value;
  }
  double skip = std::numeric_limits<double>::quiet_NaN();  // NaN equals nothing
  bool has_skip = false;
  T skip_value{};
};

// The lowest and highest valid sample seen, in the samples' own type for integers.
template <typename T>
struct Extremes {
  using Value = std::conditional_t<std::is_floating_point_v<T>, double, T>;
  Value low = std::is_floating_point_v<T> ? Value(std::numeric_limits<double>::infinity()) : std::numeric_limits<T>::max();
  Value high = std::is_floating_point_v<T> ? Value(-std::numeric_limits<double>::infinity()) : std::numeric_limits<T>::lowest();
  // Tells an empty range from a real one that equals the starting values, such as a run of 8-bit
  // signed samples that are all 127.
  bool any = false;
  void widen(T v) {
    low = std::min(low, Value(v));
    high = std::max(high, Value(v));
    any = true;
  }
  void widen(const Extremes& other) {
    if (!other.any) return;
    low = std::min(low, other.low);
    high = std::max(high, other.high);
    any = true;
  }
};

// Goes over the pixels twice: first to count how many touch each cell, then to fill the slots,
// with the largest count as the slot number for every cell. For 8 pixels over 3 cells the counts
// are 3, 4 and 3, so there are 4 slots and the outer cells have one unused. Pixels 2 and 5 appear
// in two cells each, with shares of 2/3 and 1/3 in the order their cells require.
template <typename ColumnSpan>
void make_plan(AreaCellPlan& plan, std::uint64_t x_begin, std::uint64_t x_end, std::uint64_t c0, std::uint64_t c1,
               const ColumnSpan& column_span) {
  plan.x_begin = x_begin;
  plan.x_end = x_end;
  plan.c0 = c0;
  plan.c1 = c1;
  const AreaSpan first = column_span(static_cast<std::uint32_t>(x_begin));
  const AreaSpan last = column_span(static_cast<std::uint32_t>(x_end - 1));
  // Clips to the caller's own cells. A pixel astride c0 or c1 is seen by both neighbouring ranges,
  // and each keeps only the share that falls in its own cells.
  const std::uint64_t lo = std::max(c0, first.first_cell);
  const std::uint64_t hi = std::min(c1, last.first_cell + (last.w1 > 0 ? 2 : 1));
  plan.first_cell = lo;
  plan.cells = hi > lo ? static_cast<std::size_t>(hi - lo) : 0;
  std::vector<std::uint32_t> counts(plan.cells, 0);
  auto each = [&](auto&& visit) {
    for (std::uint64_t x = x_begin; x < x_end; ++x) {
      const AreaSpan xs = column_span(static_cast<std::uint32_t>(x));
      const auto offset = static_cast<std::uint32_t>(x - x_begin);
      if (xs.first_cell >= lo && xs.first_cell < hi) visit(xs.first_cell - lo, offset, xs.w0);
      if (xs.w1 > 0 && xs.first_cell + 1 >= lo && xs.first_cell + 1 < hi) visit(xs.first_cell + 1 - lo, offset, xs.w1);
    }
  };
  each([&](std::uint64_t cell, std::uint32_t, double) { ++counts[cell]; });
  plan.slots = plan.cells ? *std::max_element(counts.begin(), counts.end()) : 0;
  plan.pixels.assign(plan.cells * plan.slots, 0);
  plan.shares.assign(plan.cells * plan.slots, 0.0);
  // The counts now serve as write positions, and end up as the number of used slots in each cell.
  std::fill(counts.begin(), counts.end(), 0);
  each([&](std::uint64_t cell, std::uint32_t offset, double share) {
    const std::size_t at = cell * plan.slots + counts[cell]++;
    plan.pixels[at] = offset;
    plan.shares[at] = share;
  });
  // Unused slots read the cell's first pixel, with no share.
  for (std::size_t c = 0; c < plan.cells; ++c) {
    for (std::size_t j = counts[c]; j < plan.slots; ++j) plan.pixels[c * plan.slots + j] = plan.pixels[c * plan.slots];
  }
}

// The valid samples of a run widen the extremes; kept in locals, which the samples cannot alias.
template <typename T>
void widen_extremes(Extremes<T>& extremes, const T* samples, std::size_t count, const ValidSample<T>& valid) {
  Extremes<T> seen = extremes;
  auto checked = [&] {
    for (std::size_t i = 0; i < count; ++i) {
      if (valid(samples[i])) seen.widen(samples[i]);
    }
  };
  if constexpr (std::is_floating_point_v<T>) {
    checked();
  } else if (valid.has_skip) {
    checked();
  } else if (count > 0) {
    // Without a no-data value every integer counts, so the loop needs no test per sample. `any` is
    // set only for a nonempty run.
    typename Extremes<T>::Value low = seen.low, high = seen.high;
    for (std::size_t i = 0; i < count; ++i) {
      low = std::min(low, samples[i]);
      high = std::max(high, samples[i]);
    }
    seen.low = low;
    seen.high = high;
    seen.any = true;
  }
  extremes = seen;
}

// One source row (span `y`) through a plan: each cell's sums stay in registers while its slots are
// added, the same additions in the same order as one sample at a time. An unused slot or an
// invalid sample adds 0 with weight 0, which leaves a sum as it is (a sum is never -0).
template <typename T, bool kLower, bool kChecked>
void add_planned(const T* row, const AreaCellPlan& plan, const AreaSpan& y, double* upper_sums, double* upper_weights,
                 double* lower_sums, double* lower_weights, double reference, const ValidSample<T>& valid) {
  const std::uint32_t* pixels = plan.pixels.data();
  const double* shares = plan.shares.data();
  for (std::size_t c = 0; c < plan.cells; ++c) {
    const std::size_t k = static_cast<std::size_t>(plan.first_cell + c);
    double us = upper_sums[k], uw = upper_weights[k];
    double ls = 0, lw = 0;
    // Without a lower row its pointers are null, so every access to them is compiled out.
    if constexpr (kLower) {
      ls = lower_sums[k];
      lw = lower_weights[k];
    }
    for (std::size_t j = 0; j < plan.slots; ++j) {
      const T sample = row[pixels[j]];
      double d = double(sample) - reference;
      double share = shares[j];
      // Both factors are replaced: for a NaN sample, d * 0 would still be NaN and spoil the sum.
      if constexpr (kChecked) {
        const bool counted = valid(sample);
        d = counted ? d : 0.0;
        share = counted ? share : 0.0;
      }
      double w = share * y.w0;
      us += d * w;
      uw += w;
      if constexpr (kLower) {
        w = share * y.w1;
        ls += d * w;
        lw += w;
      }
    }
    upper_sums[k] = us;
    upper_weights[k] = uw;
    if constexpr (kLower) {
      lower_sums[k] = ls;
      lower_weights[k] = lw;
    }
    pixels += plan.slots;
    shares += plan.slots;
  }
}

}  // namespace

// Fixes the reference, reserves the ring rows the batch reaches, then lets each task add all
// blocks to its own range of grid columns, and merges the extremes last. A cell has a single owner
// that adds its shares in block, row and pixel order, so the rounding does not depend on the
// number of threads.
template <typename T>
void AreaBandAccumulator::add_blocks(std::span<const SampleBlock<T>> blocks, std::optional<double> nodata,
                                     std::size_t threads) {
  const ValidSample<T> valid(nodata);
  // The first valid sample, in order.
  auto first_valid = [&](const auto& wanted) -> std::optional<T> {
    for (const SampleBlock<T>& block : blocks) {
      const std::size_t n = std::size_t{block.columns} * block.rows;
      for (std::size_t i = 0; i < n; ++i) {
        if (valid(block.samples[i]) && wanted(block.samples[i])) return block.samples[i];
      }
    }
    return std::nullopt;
  };
  // Has to be settled before the tasks start, since they all read it, and taken from the first
  // valid sample in block order so that the result matches adding row by row.
  if (std::isnan(reference_)) {
    const auto first = first_valid([](T) { return true; });
    if (!first) return;  // no valid sample so far: nothing to add, nothing to widen the range
    reference_ = double(*first);
  }

  // The grid rows the blocks reach, held while the columns are shared out.
  std::uint64_t g_lo = std::numeric_limits<std::uint64_t>::max(), g_hi = 0;
  std::size_t samples = 0;
  for (const SampleBlock<T>& block : blocks) {
    if (block.columns == 0 || block.rows == 0) continue;
    samples += std::size_t{block.columns} * block.rows;
    g_lo = std::min(g_lo, area_span(block.y0, source_height_, grid_height_).first_cell);
    const AreaSpan last = area_span(std::uint64_t{block.y0} + block.rows - 1, source_height_, grid_height_);
    g_hi = std::max(g_hi, last.first_cell + (last.w1 > 0 ? 1 : 0));
  }
  // True only when every block is empty, as g_lo then keeps its starting maximum.
  if (g_lo > g_hi) return;
  band_row(g_hi);  // grows the ring once; its rows stay where they are from here on
  // These pointers are shared by all tasks, which therefore never touch the ring's bookkeeping.
  std::vector<double*> sums(g_hi - g_lo + 1), weights(g_hi - g_lo + 1);
  for (std::uint64_t g = g_lo; g <= g_hi; ++g) {
    sums[g - g_lo] = band_row(g);
    weights[g - g_lo] = sums[g - g_lo] + grid_width_;
  }

  // Ranges of at least 128 cells and work enough for each to be worth a thread.
  const std::size_t ranges_of_columns =
      std::clamp<std::size_t>(std::min<std::size_t>(grid_width_ / 128, samples >> 14), 1, std::max<std::size_t>(threads, 1));
  std::vector<Extremes<T>> extremes(ranges_of_columns);
  plan_caches_.resize(ranges_of_columns);  // one a range of columns, used by its task alone
  run_parallel(ranges_of_columns, threads, [&](std::size_t part) {
    const std::uint64_t sw = source_width_, gw = grid_width_;
    const std::uint64_t c0 = gw * part / ranges_of_columns;
    const std::uint64_t c1 = gw * (part + 1) / ranges_of_columns;
    // From the pixel holding the left edge of cell c0 to the last one starting before cell c1.
    const std::uint64_t x_first = c0 * sw / gw;
    const std::uint64_t x_last = std::min(sw, (c1 * sw + gw - 1) / gw);
    auto column_span = [&](std::uint32_t x) {
      return column_spans_ ? (*column_spans_)[x] : area_span(x, source_width_, grid_width_);
    };
    std::vector<AreaCellPlan>& plans = plan_caches_[part];
    auto plan_for = [&](std::uint64_t xs, std::uint64_t xe) -> const AreaCellPlan& {
      for (const AreaCellPlan& p : plans) {
        // The cell range is part of the key because a later call may divide the grid into a
        // different number of ranges.
        if (p.x_begin == xs && p.x_end == xe && p.c0 == c0 && p.c1 == c1) return p;
      }
      // Bounds the cache. Clearing or appending invalidates earlier plan references, which is fine
      // here because a block finishes with its plan before the next lookup.
      if (plans.size() >= 64) plans.clear();
      make_plan(plans.emplace_back(), xs, xe, c0, c1, column_span);
      return plans.back();
    };
    Extremes<T>& seen = extremes[part];
    for (const SampleBlock<T>& block : blocks) {
      const std::uint64_t xs = std::max<std::uint64_t>(block.x0, x_first);
      const std::uint64_t xe = std::min<std::uint64_t>(std::uint64_t{block.x0} + block.columns, x_last);
      if (xs >= xe) continue;
      const AreaCellPlan& plan = plan_for(xs, xe);
      for (std::uint32_t r = 0; r < block.rows; ++r) {
        const AreaSpan y = area_span(std::uint64_t{block.y0} + r, source_height_, grid_height_);
        const std::size_t upper = static_cast<std::size_t>(y.first_cell - g_lo);
        // Moved to column xs, because the plan counts its pixels from there.
        const T* row = block.samples + std::size_t{r} * block.columns + (xs - block.x0);
        // A pixel shared by two ranges widens both, which changes nothing in a minimum or maximum.
        widen_extremes(seen, row, static_cast<std::size_t>(xe - xs), valid);
        auto run = [&]<bool kChecked>() {
          if (y.w1 > 0) {
            add_planned<T, true, kChecked>(row, plan, y, sums[upper], weights[upper], sums[upper + 1], weights[upper + 1],
                                           reference_, valid);
          } else {
            add_planned<T, false, kChecked>(row, plan, y, sums[upper], weights[upper], nullptr, nullptr, reference_, valid);
          }
        };
        // Integers with no no-data value in their range are all valid.
        if (std::is_floating_point_v<T> || valid.has_skip) run.template operator()<true>();
        else run.template operator()<false>();
      }
    }
  });

  // The range. Of equal extremes only 0 and -0 differ: when one is the batch's lowest or highest, the
  // first in order wins, as it would sample by sample.
  Extremes<T> batch;
  for (const Extremes<T>& e : extremes) batch.widen(e);
  if (!batch.any) return;
  if constexpr (std::is_floating_point_v<T>) {
    // An extreme equal to 0 came from a valid zero, so the search finds one; v == 0 matches -0
    // too.
    if (batch.low == 0) batch.low = double(*first_valid([](T v) { return v == 0; }));
    if (batch.high == 0) batch.high = double(*first_valid([](T v) { return v == 0; }));
  }
  // On a tie std::min and std::max return their first argument, so a zero from an earlier call
  // keeps its sign.
  lowest_ = std::min(lowest_, double(batch.low));
  highest_ = std::max(highest_, double(batch.high));
}

// The template's body is in this source file, so code elsewhere can link only to the sample types
// instantiated here.
template void AreaBandAccumulator::add_blocks<std::uint8_t>(std::span<const SampleBlock<std::uint8_t>>, std::optional<double>, std::size_t);
template void AreaBandAccumulator::add_blocks<std::int8_t>(std::span<const SampleBlock<std::int8_t>>, std::optional<double>, std::size_t);
template void AreaBandAccumulator::add_blocks<std::uint16_t>(std::span<const SampleBlock<std::uint16_t>>, std::optional<double>, std::size_t);
template void AreaBandAccumulator::add_blocks<std::int16_t>(std::span<const SampleBlock<std::int16_t>>, std::optional<double>, std::size_t);
template void AreaBandAccumulator::add_blocks<std::uint32_t>(std::span<const SampleBlock<std::uint32_t>>, std::optional<double>, std::size_t);
template void AreaBandAccumulator::add_blocks<std::int32_t>(std::span<const SampleBlock<std::int32_t>>, std::optional<double>, std::size_t);
template void AreaBandAccumulator::add_blocks<float>(std::span<const SampleBlock<float>>, std::optional<double>, std::size_t);
template void AreaBandAccumulator::add_blocks<double>(std::span<const SampleBlock<double>>, std::optional<double>, std::size_t);

// Writes the rows, then frees their slots by moving the ring's start and advances first_row_,
// after which band_row refuses them.
void AreaBandAccumulator::finish_rows(std::uint64_t end) {
  if (end <= first_row_) return;
  // The output is allocated with the first finished row: a source that delivers no complete row
  // never costs the whole grid.
  if (out_.size() != std::size_t(grid_width_) * grid_height_) out_.assign(std::size_t(grid_width_) * grid_height_, 0.0f);
  const std::size_t count = static_cast<std::size_t>(end - first_row_);
  // Rows past the ring never received a sample.
  const std::size_t held = std::min(count, ring_size_);
  for_ranges(count, 8, [&](std::size_t first, std::size_t last) {
    for (std::size_t i = first; i < last; ++i) {
      float* out = out_.data() + static_cast<std::size_t>(first_row_ + i) * grid_width_;
      if (i >= held) {
        std::fill_n(out, grid_width_, std::numeric_limits<float>::quiet_NaN());
        continue;
      }
      const double* sums = ring_.data() + ((ring_start_ + i) % ring_rows_) * std::size_t{grid_width_} * 2;
      const double* weights = sums + grid_width_;
      for (std::uint32_t x = 0; x < grid_width_; ++x) {
        // The mean stays relative to the reference, which keeps detail in single precision: near
        // 1234567 a float moves in steps of 0.125, while a small difference is stored much more
        // finely.
        out[x] = weights[x] > 0 ? static_cast<float>(sums[x] / weights[x]) : std::numeric_limits<float>::quiet_NaN();
      }
    }
  });
  // The guard also avoids a modulo by zero while the ring has no capacity.
  if (held > 0) ring_start_ = (ring_start_ + held) % ring_rows_;
  ring_size_ -= held;
  first_row_ = end;
}

// For 5 source rows and 2 grid rows, grid row 0 is finished once end_row reaches 3 and row 1 at 5.
// Source row 2 feeds both, so row 0 must wait for it. An end_row no higher than an earlier one
// finishes nothing new.
void AreaBandAccumulator::rows_complete(std::uint64_t end_row) {
  // Grid row g takes samples from source rows below ceil((g + 1) * S / G).
  std::uint64_t end = first_row_;
  while (end < grid_height_ && ((end + 1) * source_height_ + grid_height_ - 1) / grid_height_ <= end_row) ++end;
  finish_rows(end);
}

// Rows no sample reached are written as NaN, so the output is complete even for a source cut
// short. The ring's memory is then released.
void AreaBandAccumulator::finish() {
  finish_rows(grid_height_);
  ring_ = {};
  ring_rows_ = 0;
  ring_size_ = 0;
}

}  // namespace brelmanto
