#include "import/area_accumulator.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/check.h"

namespace brelmanto {

namespace {
constexpr std::uint32_t kMaxTableSide = 81200;

std::optional<std::vector<AreaSpan>> span_table(std::uint32_t s, std::uint32_t g) {
  if (s > kMaxTableSide) return std::nullopt;
  std::vector<AreaSpan> table(s);
  for (std::uint32_t i = 0; i < s; ++i) table[i] = area_span(i, s, g);
  return table;
}
}  // namespace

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
  acc.reference = std::numeric_limits<double>::quiet_NaN();
  return acc;
}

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

void finish_area_average_into(AreaAccumulator&& acc, std::vector<float>& grid) {
  const std::vector<double> values = finish_area_average(std::move(acc));
  const std::size_t n = std::min(values.size(), grid.size());
  for (std::size_t i = 0; i < n; ++i) {
    const float v = static_cast<float>(values[i]);
    grid[i] = std::isfinite(v) ? v : 0.0f;
  }
}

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

AreaBandAccumulator::Band& AreaBandAccumulator::band_row(std::uint64_t grid_row) {
  // Rows arrive in order, so the ring only ever grows at its end.
  CHECK_GE(grid_row, first_row_);
  const std::size_t offset = static_cast<std::size_t>(grid_row - first_row_);
  while (offset >= ring_size_) {
    if (ring_size_ == rows_.size()) {
      // Grow: unroll the ring into a larger vector.
      std::vector<Band> larger;
      larger.reserve(rows_.size() * 2 + 2);
      for (std::size_t i = 0; i < ring_size_; ++i) larger.push_back(std::move(rows_[(ring_start_ + i) % rows_.size()]));
      rows_ = std::move(larger);
      rows_.resize(rows_.capacity());
      ring_start_ = 0;
    }
    Band& fresh = rows_[(ring_start_ + ring_size_) % rows_.size()];
    fresh.sums.assign(grid_width_, 0.0);
    fresh.weights.assign(grid_width_, 0.0);
    ++ring_size_;
  }
  return rows_[(ring_start_ + offset) % rows_.size()];
}

void AreaBandAccumulator::add_row(std::uint32_t column, std::uint32_t row, const double* samples, std::size_t count,
                                  std::optional<double> nodata) {
  const AreaSpan y = area_span(row, source_height_, grid_height_);
  // NaN never equals anything, so a missing no-data value can stand as NaN here.
  const double skip = nodata ? *nodata : std::numeric_limits<double>::quiet_NaN();
  Band* upper = nullptr;
  Band* lower = nullptr;
  double low = lowest_, high = highest_;
  for (std::size_t i = 0; i < count; ++i) {
    const double sample = samples[i];
    if (!std::isfinite(sample) || sample == skip) continue;
    low = std::min(low, sample);
    high = std::max(high, sample);
    if (!upper) {
      if (std::isnan(reference_)) reference_ = sample;
      upper = &band_row(y.first_cell);
      if (y.w1 > 0) {
        lower = &band_row(y.first_cell + 1);
        upper = &band_row(y.first_cell);  // the ring may have moved
      }
    }
    const std::uint32_t x_index = column + static_cast<std::uint32_t>(i);
    const AreaSpan x = column_spans_ ? (*column_spans_)[x_index] : area_span(x_index, source_width_, grid_width_);
    const double d = sample - reference_;
    const std::size_t k = x.first_cell;
    double w = x.w0 * y.w0;
    upper->sums[k] += d * w;
    upper->weights[k] += w;
    if (x.w1 > 0) {
      w = x.w1 * y.w0;
      upper->sums[k + 1] += d * w;
      upper->weights[k + 1] += w;
    }
    if (lower) {
      w = x.w0 * y.w1;
      lower->sums[k] += d * w;
      lower->weights[k] += w;
      if (x.w1 > 0) {
        w = x.w1 * y.w1;
        lower->sums[k + 1] += d * w;
        lower->weights[k + 1] += w;
      }
    }
  }
  lowest_ = low;
  highest_ = high;
}

void AreaBandAccumulator::finish_front() {
  // The output is allocated with the first finished row: a source that delivers no complete row
  // never costs the whole grid.
  if (out_.size() != std::size_t(grid_width_) * grid_height_) out_.assign(std::size_t(grid_width_) * grid_height_, 0.0f);
  float* out = out_.data() + static_cast<std::size_t>(first_row_) * grid_width_;
  if (ring_size_ == 0) {
    std::fill_n(out, grid_width_, std::numeric_limits<float>::quiet_NaN());
  } else {
    Band& band = rows_[ring_start_];
    for (std::uint32_t x = 0; x < grid_width_; ++x) {
      out[x] = band.weights[x] > 0 ? static_cast<float>(band.sums[x] / band.weights[x]) : std::numeric_limits<float>::quiet_NaN();
    }
    ring_start_ = (ring_start_ + 1) % rows_.size();
    --ring_size_;
  }
  ++first_row_;
}

void AreaBandAccumulator::rows_complete(std::uint64_t end_row) {
  // Grid row g takes samples from source rows below ceil((g + 1) * S / G).
  while (first_row_ < grid_height_) {
    const std::uint64_t last = ((first_row_ + 1) * source_height_ + grid_height_ - 1) / grid_height_;
    if (last > end_row) break;
    finish_front();
  }
}

void AreaBandAccumulator::finish() {
  while (first_row_ < grid_height_) finish_front();
  rows_.clear();
  ring_size_ = 0;
}

}  // namespace brelmanto
