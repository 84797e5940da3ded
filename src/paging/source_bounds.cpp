/*
 * Reduces one scan of a source's samples to height bounds per 32-sample texel, adds coarser levels
 * up to a single texel, and can also build contour heights and the full level grid.
 * build_source_bounds sets up a BoundAccumulator and starts the scan, whose rows or TIFF batches
 * reach add_piece; flush then turns the gathered band into sums, heights and maxima in parallel.
 * Feeding takes no lock, so pieces must arrive one at a time. Sums of an incomplete level row
 * carry over to the next band, and the last band must be flushed before the results are read.
 */
#include "paging/source_bounds.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_set>

#include "import/source_files.h"
#include "paging/source_grid.h"
#include "core/switches.h"
#include "paging/tight_bounds.h"
#include "paging/visibility_bounds.h"
#include "platform/worker_pool.h"

namespace brelmanto {

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

// The side of the tight and visibility level 5: T / 32 with T the power of two >= the level's
// longer side plus the orthographic offset on both ends, at least 32. Zero on overflow.
std::uint32_t tight_level_side(const PagedSource& source) {
  // Added in 64 bits, so a large offset shows up as too big instead of wrapping. A level 5000
  // samples long with offset 0 gives T = 8192 and a side of 256.
  const std::uint64_t n = std::uint64_t{std::max(source.level_width, source.level_height)} + 2 * std::uint64_t{source.geo};
  if (n > std::numeric_limits<std::uint32_t>::max()) return 0;
  std::uint64_t t = 32;
  while (t < n) t *= 2;
  // For n above 2^31 the doubling ends at 2^32, which no longer fits 32 bits although n itself
  // did.
  if (t > std::numeric_limits<std::uint32_t>::max()) return 0;
  return static_cast<std::uint32_t>(t / 32);
}

// Whether the file delivers each level cell's samples in the order a page build adds them, so that
// the level grid holds exactly what page builds from the file would give.
bool scan_order_matches_pages(PagedSource& source) {
  if (const TiffSourceState* tiff = source.tiff()) {
    const TiffStreamLayout& layout = tiff->layout;
    // A chunk edge inside a level cell would split that cell's samples between chunks, and
    // floating-point sums depend on the order of addition. With factor 4, chunks 256 wide keep
    // cells whole, while chunks 250 wide cut the cell at columns 248 to 251.
    return layout.chunk_width >= layout.width || layout.chunk_width % source.level_factor == 0;
  }
  // With one sample per cell there is no order of addition to preserve.
  if (source.level_factor == 1) return true;
  const std::filesystem::path& path = source.whole_image_file()->file_path;
  if (lowercase_extension(path) != "png") return true;
  auto png = open_png_reader(path);
  // A reader that fails to open counts as a mismatch, which here costs the level grid and does not
  // fail the scan.
  return png && !(*png)->interlaced();
}

}  // namespace

Status report_preparation_progress(PreparationProgress& progress, std::uint64_t done, std::uint64_t total) {
  return report_preparation_progress(done, total, progress.status, progress.cancel, progress.last_published);
}

BoundAccumulator::BoundAccumulator(const PagedSource& source, PreparationProgress& progress, std::size_t band_samples)
    : source_(source), progress_(progress), band_samples_(std::max<std::size_t>(band_samples, 1)) {
  // One coarse texel stands for 32 level samples per axis, so these texels form level 5.
  coarse_side_ = source.padded_size / 32;
  coarse_.assign(std::size_t(coarse_side_) * coarse_side_, 0.0f);
  if (source.contour_wanted) {
    std::tie(contour_width_, contour_height_) = contour_heights_size(source.level_width, source.level_height);
    contour_sums_.assign(std::size_t(contour_width_) * contour_height_, 0.0);
    contour_counts_.assign(contour_sums_.size(), 0);
    contour_columns_.resize(source.level_width);
    for (std::uint32_t x = 0; x < source.level_width; ++x) {
      // Precomputed because flush looks it up for each cell of a completed row. The 64-bit product
      // cannot wrap: column 4999 of 5000 with 2048 contour columns lands in 2047.
      contour_columns_[x] = static_cast<std::uint32_t>(std::uint64_t{x} * contour_width_ / source.level_width);
    }
  }
  const bool tight = read_on_switch("TIGHT_BOUNDS");
  const bool visibility = read_on_switch("VISIBILITY_PROBE");
  if (!tight && !visibility) return;
  tight_side_ = tight_level_side(source);
  if (tight_side_ == 0) {
    // A constructor has no status to return, so the error is kept here and build_source_bounds
    // must check it before scanning.
    setup_error_ = tight ? "紧层级尺寸溢出" : "可见性粗层尺寸溢出";
    return;
  }
  const std::size_t texels = std::size_t(tight_side_) * tight_side_;
  tight_on_ = tight;
  visibility_on_ = visibility;
  if (tight_on_) tight_.assign(texels, 0.0f);
  // An inverted span is the neutral start for min and max. It also marks a texel that no height
  // has reached, which the completeness check in build_source_bounds relies on.
  if (visibility_on_) visibility_.assign(texels, {kInf, -kInf});
}

std::pair<std::uint32_t, std::uint32_t> contour_heights_size(std::uint32_t level_width, std::uint32_t level_height) {
  const std::uint32_t longer = std::max(level_width, level_height);
  if (longer <= kContourSide) return {level_width, level_height};
  const double d = double(kContourSide) / longer;
  // Rounding could take a very thin side to 0, so it stays at least 1: a level of 8192 x 1 becomes
  // 2048 x 1.
  auto side = [d](std::uint32_t s) { return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(s * d))); };
  return {side(level_width), side(level_height)};
}

// Files one run of samples from source row y under its level row without reading the values. The
// memory behind piece.values must therefore stay valid until the next flush.
Status BoundAccumulator::add_piece(std::uint32_t y, const Piece& piece) {
  const PagedSource& s = source_;
  const std::uint64_t c = piece.count;
  done_ += c;
  if (Status st = report_preparation_progress(progress_, done_, std::uint64_t{s.width} * s.height); !st) return st;
  // Decoders never deliver samples outside the image; a piece that does counts as a repeated row.
  if (y >= s.height || std::uint64_t{piece.x0} + c > s.width) return fail("源分页扫描行重复");
  const std::uint32_t b = s.level_factor;
  const std::uint32_t k = y / b;
  // Finds the level row still being filled or opens a new one, reusing the buffers of a finished
  // row where possible.
  auto [it, created] = rows_.try_emplace(k);
  if (created) {
    if (spare_rows_.empty()) {
      it->second = std::make_unique<RowAccumulator>();
    } else {
      it->second = std::move(spare_rows_.back());
      spare_rows_.pop_back();
    }
    it->second->k = k;
  }
  RowAccumulator& row = *it->second;
  // A row enters the band list once per band however many pieces it gets, because flush runs one
  // task per entry and two tasks on one row would race.
  if (!row.in_band) {
    row.in_band = true;
    band_rows_.push_back(&row);
  }
  row.pieces.push_back(static_cast<std::uint32_t>(pieces_.size()));
  pieces_.push_back(piece);
  band_fed_ += piece.count;
  row.fed += c;
  // The last level row may cover fewer source rows: with height 10 and factor 4, row 2 expects
  // min(10 - 8, 4) = 2 rows of samples.
  const std::uint64_t expected =
      std::uint64_t{s.width} * std::min<std::uint64_t>(std::uint64_t{s.height} - std::uint64_t{k} * b, b);
  if (row.fed < expected) return {};
  if (row.fed > expected) return fail("源分页扫描行重复");
  // Complete: a later piece of the same row (a file repeating it) starts the row again.
  row.finished = true;
  // The slot is the row's index in finished_ and selects its part of the scratch arrays in
  // finish_row and flush.
  row.slot = finished_.size();
  // Ownership moves but the row object stays at its address, so the pointer in band_rows_ remains
  // valid.
  finished_.push_back(std::move(it->second));
  rows_.erase(it);
  return {};
}

bool BoundAccumulator::band_full() const {
  constexpr std::size_t kMostPieces = std::numeric_limits<std::uint32_t>::max();
  // Three limits bound a band: samples held, piece records (capped so that their indices fit 32
  // bits) and cells of completed rows. The last one matters when a few samples complete many rows
  // whose earlier pieces went into previous bands, since the scratch arrays grow with completed
  // rows.
  return band_fed_ >= band_samples_ || pieces_.size() >= std::clamp<std::size_t>(band_samples_ / 4, 1, kMostPieces) ||
         finished_.size() * std::uint64_t{source_.level_width} >= band_samples_;
}

Status accumulate_bound_rows(BoundAccumulator& a, std::uint32_t x0, std::uint32_t y, std::span<const double> values) {
  // A null pointer marks a copied piece, which is located by offset because copied_ may reallocate
  // as it grows. The offset is taken before the insert, so it is where these values start.
  const BoundAccumulator::Piece piece{x0, values.size(), nullptr, a.copied_.size(), TiffValueType::kF64};
  a.copied_.insert(a.copied_.end(), values.begin(), values.end());
  if (Status s = a.add_piece(y, piece); !s) return s;
  return a.band_full() ? a.flush() : Status{};
}

Status accumulate_bound_batch(BoundAccumulator& a, const TiffChunkBatch& batch) {
  // A single-row batch is copied so that many rows can share one band; flushing for each row would
  // leave little to run in parallel.
  if (batch.areas.size() == 1 && batch.areas[0].rows == 1) {
    const TiffChunkArea& area = batch.areas[0];
    const BoundAccumulator::Piece piece{area.x0, area.columns, nullptr, a.copied_.size(), TiffValueType::kF64};
    with_value_type(batch.type, [&](auto zero) {
      using T = decltype(zero);
      const T* values = static_cast<const T*>(batch.values[0]);
      a.copied_.insert(a.copied_.end(), values, values + area.columns);
    });
    if (Status s = a.add_piece(area.y0, piece); !s) return s;
    return a.band_full() ? a.flush() : Status{};
  }
  // The pieces point into the batch, which lives only until this returns.
  const std::size_t value_size = tiff_value_size(batch.type);
  for (std::size_t j = 0; j < batch.areas.size(); ++j) {
    const TiffChunkArea& area = batch.areas[j];
    const auto* values = static_cast<const std::byte*>(batch.values[j]);
    for (std::uint32_t r = 0; r < area.rows; ++r) {
      // Rows of an area are packed without padding, so row r starts r x columns values in.
      const BoundAccumulator::Piece piece{area.x0, area.columns, values + std::size_t{r} * area.columns * value_size, 0,
                                          batch.type};
      if (Status s = a.add_piece(area.y0 + r, piece); !s) return s;
      if (a.band_full()) {
        if (Status s = a.flush(); !s) return s;
      }
    }
  }
  // Needed even when the band is not full, because the pieces' pointers end with the batch.
  return a.flush();
}

// Single rows can stay pending after they are accepted, so a scan must end with this call or its
// last completed rows would be absent from the bounds.
Status flush_bound_rows(BoundAccumulator& a) { return a.flush(); }

namespace {

// Adds the valid samples of one piece to the sums of the level columns they fall in, in order.
template <typename T, typename Factor>
void add_samples(const T* values, std::size_t count, std::uint32_t x0, Factor b, std::optional<double> no_data,
                 double* sums, std::uint32_t* counts) {
  const bool has_no_data = no_data.has_value();
  const double skipped = no_data.value_or(0.0);
  for (std::size_t i = 0; i < count; ++i) {
    const double v = static_cast<double>(values[i]);
    // Skipped samples add to neither sum nor count, so they do not pull a cell's mean down. The
    // no-data value is compared after conversion to double.
    if (!std::isfinite(v) || (has_no_data && v == skipped)) continue;
    // With x0 = 6 and factor 4, the first two samples fall in column 1 and the third in column 2.
    const std::size_t column = (x0 + i) / b;
    sums[column] += v;
    counts[column] += 1;
  }
}

}  // namespace

// Runs on several threads, one row each; it changes that row alone and reads the shared pieces,
// which stay fixed during the parallel step.
void BoundAccumulator::add_row_pieces(RowAccumulator& row) const {
  const PagedSource& s = source_;
  // Cleared in the row's first band only; later bands must add to the sums already there.
  if (row.fresh) {
    row.sums.assign(s.level_width, 0.0);
    row.counts.assign(s.level_width, 0);
    row.fresh = false;
  }
  for (const std::uint32_t index : row.pieces) {
    const Piece& piece = pieces_[index];
    const void* values = piece.values != nullptr ? piece.values : copied_.data() + piece.copied_offset;
    with_value_type(piece.type, [&](auto zero) {
      using T = decltype(zero);
      const T* typed = static_cast<const T*>(values);
      auto add = [&](auto factor) {
        add_samples(typed, piece.count, piece.x0, factor, s.no_data, row.sums.data(), row.counts.data());
      };
      switch (s.level_factor) {
        case 1: add(std::integral_constant<std::uint32_t, 1>{}); break;
        case 2: add(std::integral_constant<std::uint32_t, 2>{}); break;
        case 4: add(std::integral_constant<std::uint32_t, 4>{}); break;
        default: add(s.level_factor); break;
      }
    });
  }
}

// Turns a completed row into heights: its level-grid row, its heights before the curve and its
// maxima per coarse, tight and visibility column.
void BoundAccumulator::finish_row(const RowAccumulator& row) {
  const PagedSource& s = source_;
  const std::uint32_t lw = s.level_width;
  const std::uint32_t n = coarse_side_;
  const std::uint32_t ts = tight_side_;
  const std::uint32_t m = ts == 0 ? 0 : ts - 1;
  const std::size_t slot = row.slot;
  float* before_curve = row_before_curve_.data() + slot * lw;
  // Of two completions of the same level row in one band, the earlier writes to scratch, so two
  // tasks do not write one grid row. The maxima below read from whichever place was chosen.
  float* heights = build_grid_ && row.writes_grid ? grid_->data() + std::size_t(row.k) * lw
                                                   : row_heights_.data() + slot * lw;
  normalise_level_row(s, row.sums.data(), row.counts.data(), lw, before_curve, heights);

  // Coarse columns whose footprint (32c .. 32c + 62, the last column extended) holds x.
  float* coarse = row_coarse_.data() + slot * n;
  // The scratch still holds maxima of an earlier band.
  std::fill(coarse, coarse + n, 0.0f);
  for (std::uint32_t x = 0; x < lw; ++x) {
    const float h = heights[x];
    if (h == 0.0f) continue;
    // The smallest c with 32c + 62 >= x. The reach of 62 comes from five reductions that each read
    // inputs 2i to 2i + 2. For x = 100 this gives c0 = 2 and c1 = 3, whose footprints are 64..126
    // and 96..158. The test for x < 62 keeps the unsigned subtraction from wrapping.
    const std::uint32_t c0 = x < 62 ? 0 : (x - 62 + 31) / 32;
    const std::uint32_t c1 = x == lw - 1 ? n - 1 : std::min(x / 32, n - 1);
    for (std::uint32_t c = c0; c <= c1; ++c) {
      if (h > coarse[c]) coarse[c] = h;
    }
  }
  if (!tight_on_ && !visibility_on_) return;

  // Tight columns whose footprint (32c .. 32c + 32 in offset coordinates) holds x.
  float* tight = tight_on_ ? row_tight_.data() + slot * ts : nullptr;
  if (tight != nullptr) std::fill(tight, tight + ts, 0.0f);
  std::pair<float, float>* visibility = visibility_on_ ? row_visibility_.data() + slot * ts : nullptr;
  if (visibility != nullptr) std::fill(visibility, visibility + ts, std::pair{kInf, -kInf});
  for (std::uint32_t x = 0; x < lw; ++x) {
    const float h = heights[x];
    const std::uint64_t tx = std::uint64_t{x} + s.geo;
    // Footprints share their end sample, so a position on a multiple of 32 counts for two columns:
    // with offset 0, x = 64 gives columns 1 and 2. The first and last level columns also fill the
    // texels out to the border; with offset 100, x = 0 covers columns 0 to 3.
    const std::uint32_t c0 = x == 0 ? 0 : std::uint32_t(std::min<std::uint64_t>((tx - 1) / 32, m));
    const std::uint32_t c1 = x == lw - 1 ? m : std::uint32_t(std::min<std::uint64_t>(tx / 32, m));
    const bool unusable = h < 0.0f || !std::isfinite(h);
    for (std::uint32_t c = c0; c <= c1; ++c) {
      // Infinity is sticky: once a column holds an unusable height, later maxima cannot lower it,
      // so the bound stays conservative.
      if (tight != nullptr) tight[c] = unusable ? kInf : std::max(tight[c], h);
      if (visibility != nullptr) {
        auto& [lo, hi] = visibility[c];
        if (std::isfinite(h)) {
          lo = std::min(lo, h);
          hi = std::max(hi, h);
        } else {
          // A non-finite height opens the span completely, and later heights cannot narrow it.
          lo = -kInf;
          hi = kInf;
        }
      }
    }
  }
}

// Works in two parallel steps: first one task per level row (sums, then heights and maxima if
// complete), then one task per row of each result. Within a step no two tasks write the same
// memory, so no locks are needed.
Status BoundAccumulator::flush() {
  const PagedSource& s = source_;
  const std::uint32_t lw = s.level_width;
  const std::uint32_t lh = s.level_height;
  const std::uint32_t n = coarse_side_;
  const std::uint32_t ts = tight_side_;
  const std::size_t rows = finished_.size();
  for (std::size_t j = 0; j < rows; ++j) {
    // Counts cells of completed rows, repeats included, for comparison with the level's cell count
    // after the scan.
    if (tight_on_) tight_fed_ += lw;
    if (visibility_on_) {
      if (lw > std::numeric_limits<std::uint64_t>::max() - visibility_fed_) return fail("可见性界扫描计数溢出");
      visibility_fed_ += lw;
    }
  }
  // A row completed twice in one band takes its grid row from the later completion.
  if (build_grid_) {
    // Walking backwards, the first insertion of k is its latest completion. For completions 7, 3,
    // 7 the last one writes grid row 7 and the first does not.
    std::unordered_set<std::uint32_t> later;
    for (auto it = finished_.rbegin(); it != finished_.rend(); ++it) {
      (*it)->writes_grid = later.insert((*it)->k).second;
      grid_rows_set_[(*it)->k] = true;
    }
  }
  // Scratch only grows: growing clears what it adds, on this thread.
  auto hold = [](auto& scratch, std::size_t size) {
    if (scratch.size() < size) scratch.resize(size);
  };
  // Sized before the tasks start, since they take pointers into these arrays and a resize would
  // invalidate them.
  hold(row_coarse_, rows * n);
  if (tight_on_) hold(row_tight_, rows * ts);
  if (visibility_on_) hold(row_visibility_, rows * ts);
  hold(row_before_curve_, rows * lw);
  hold(row_heights_, rows * lw);

  // Sums, each row's pieces in delivery order; completed rows become heights.
  run_parallel(band_rows_.size(), hardware_threads(), [this](std::size_t i) {
    RowAccumulator& row = *band_rows_[i];
    add_row_pieces(row);
    row.pieces.clear();
    row.in_band = false;
    // Rows still incomplete keep their sums in rows_ and take part again when a later band brings
    // more pieces.
    if (row.finished) finish_row(row);
  });
  band_rows_.clear();
  // Dropped once the tasks are done, after which the caller may release the memory its pieces
  // pointed to.
  pieces_.clear();
  copied_.clear();
  band_fed_ = 0;
  if (rows == 0) return {};

  // The rows of each level the completed rows reach, in the order they were completed.
  struct Reach {
    std::uint32_t coarse_r0, coarse_r1, tight_r0, tight_r1, contour_row;
  };
  std::vector<Reach> reach(rows);
  std::uint32_t coarse_lo = n, coarse_hi = 0, tight_lo = ts, tight_hi = 0, contour_lo = contour_height_, contour_hi = 0;
  const std::uint32_t m = ts == 0 ? 0 : ts - 1;
  for (std::size_t j = 0; j < rows; ++j) {
    // k counts level rows from the top of the source while the bounds count from the bottom: with
    // 100 level rows, k = 0 is level row 99.
    const std::uint32_t level_y = lh - 1 - finished_[j]->k;
    Reach& r = reach[j];
    // Coarse rows whose footprint (32r .. 32r + 62, the last row extended) holds this level row.
    r.coarse_r0 = level_y < 62 ? 0 : (level_y - 62 + 31) / 32;
    r.coarse_r1 = level_y == lh - 1 ? n - 1 : std::min(level_y / 32, n - 1);
    // Tight rows whose footprint (32r .. 32r + 32 in offset coordinates) holds it.
    const std::uint64_t ty = std::uint64_t{level_y} + s.geo;
    r.tight_r0 = level_y == 0 ? 0 : std::uint32_t(std::min<std::uint64_t>((ty - 1) / 32, m));
    r.tight_r1 = level_y == lh - 1 ? m : std::uint32_t(std::min<std::uint64_t>(ty / 32, m));
    // With 4096 level rows and 2048 contour rows, level rows 100 and 101 both go to contour row
    // 50.
    r.contour_row = static_cast<std::uint32_t>(std::uint64_t{level_y} * contour_height_ / lh);
    coarse_lo = std::min(coarse_lo, r.coarse_r0);
    coarse_hi = std::max(coarse_hi, r.coarse_r1);
    tight_lo = std::min(tight_lo, r.tight_r0);
    tight_hi = std::max(tight_hi, r.tight_r1);
    contour_lo = std::min(contour_lo, r.contour_row);
    contour_hi = std::max(contour_hi, r.contour_row);
  }

  // One task per row of each level, taking the completed rows in order.
  auto span = [](std::uint32_t lo, std::uint32_t hi) { return hi < lo ? 0 : std::size_t{hi} - lo + 1; };
  const std::size_t coarse_tasks = span(coarse_lo, coarse_hi);
  // The switch test is needed because with both levels off lo and hi are 0, which span would count
  // as one row. The contour count is guarded in the same way.
  const std::size_t tight_tasks = (tight_on_ || visibility_on_) ? span(tight_lo, tight_hi) : 0;
  const std::size_t contour_tasks = contour_sums_.empty() ? 0 : span(contour_lo, contour_hi);
  // Task numbers run through the coarse rows, then the tight rows, then the contour rows; each
  // part subtracts the count before it to get its own index.
  run_parallel(coarse_tasks + tight_tasks + contour_tasks, hardware_threads(), [&](std::size_t task) {
    if (task < coarse_tasks) {
      const auto r = static_cast<std::uint32_t>(coarse_lo + task);
      float* texels = coarse_.data() + std::size_t(r) * n;
      for (std::size_t j = 0; j < rows; ++j) {
        if (r < reach[j].coarse_r0 || r > reach[j].coarse_r1) continue;
        const float* maxima = row_coarse_.data() + j * n;
        for (std::uint32_t c = 0; c < n; ++c) {
          if (maxima[c] > texels[c]) texels[c] = maxima[c];
        }
      }
      return;
    }
    task -= coarse_tasks;
    if (task < tight_tasks) {
      const auto r = static_cast<std::uint32_t>(tight_lo + task);
      for (std::size_t j = 0; j < rows; ++j) {
        if (r < reach[j].tight_r0 || r > reach[j].tight_r1) continue;
        if (tight_on_) {
          float* texels = tight_.data() + std::size_t(r) * ts;
          const float* maxima = row_tight_.data() + j * ts;
          for (std::uint32_t c = 0; c < ts; ++c) {
            const float h = maxima[c];
            texels[c] = h < 0.0f || !std::isfinite(h) ? kInf : std::max(texels[c], h);
          }
        }
        if (visibility_on_) {
          std::pair<float, float>* texels = visibility_.data() + std::size_t(r) * ts;
          const std::pair<float, float>* spans = row_visibility_.data() + j * ts;
          for (std::uint32_t c = 0; c < ts; ++c) {
            texels[c].first = std::min(texels[c].first, spans[c].first);
            texels[c].second = std::max(texels[c].second, spans[c].second);
          }
        }
      }
      return;
    }
    task -= tight_tasks;
    const auto r = static_cast<std::uint32_t>(contour_lo + task);
    double* sums = contour_sums_.data() + std::size_t(r) * contour_width_;
    std::uint32_t* counts = contour_counts_.data() + std::size_t(r) * contour_width_;
    // Going through rows in completion order fixes the order of addition, so the sums do not
    // depend on how tasks are spread over threads.
    for (std::size_t j = 0; j < rows; ++j) {
      if (reach[j].contour_row != r) continue;
      const float* before_curve = row_before_curve_.data() + j * lw;
      for (std::uint32_t x = 0; x < lw; ++x) {
        // A height of 0 means the cell had no valid sample, so it is left out of the mean.
        if (before_curve[x] > 0.0f) {
          sums[contour_columns_[x]] += before_curve[x];
          counts[contour_columns_[x]] += 1;
        }
      }
    }
  });
  // Finished rows keep their sums' memory for the rows to come.
  for (std::unique_ptr<RowAccumulator>& row : finished_) {
    // Moving a new accumulator over the old one resets its flags, counters and piece list while
    // the two large buffers keep their capacity.
    RowAccumulator spare;
    spare.sums = std::move(row->sums);
    spare.counts = std::move(row->counts);
    *row = std::move(spare);
    spare_rows_.push_back(std::move(row));
  }
  finished_.clear();
  return {};
}

// Runs the scan and stores its results in the source, returning the coarse levels from level 5 up.
// The accumulator's buffers are moved out, so it serves one scan.
Result<std::vector<PageLevel>> build_source_bounds(PagedSource& source, PreparationProgress& progress,
                                                   std::size_t band_samples) {
  BoundAccumulator a(source, progress, band_samples);
  if (a.setup_error_) return fail(*a.setup_error_);
  // Four bytes per height: a level of 20000 x 10000 needs 800,000,000 bytes.
  const std::uint64_t grid_bytes = std::uint64_t{source.level_width} * source.level_height * 4;
  if (grid_bytes <= source.level_grid_budget && scan_order_matches_pages(source)) {
    try {
      a.grid_ = std::make_unique<LevelGrid>(std::size_t(source.level_width) * source.level_height);
      a.grid_rows_set_.assign(source.level_height, false);
      // Set last, so a failed allocation in either line above leaves it false and the scan goes on
      // without a grid.
      a.build_grid_ = true;
    } catch (const std::bad_alloc&) {
      a.grid_.reset();
    }
  }

  if (Status s = report_preparation_progress(progress, 0, std::uint64_t{source.width} * source.height); !s) {
    return fail(s.error());
  }
  if (Status s = scan_source_rows(source, a); !s) return fail(s.error());
  // add_piece takes completed rows out of this map, so an entry left here received some but not
  // all of its samples.
  if (!a.rows_.empty()) return fail("源分页扫描行不完整");

  const std::uint64_t cells = std::uint64_t{source.level_width} * source.level_height;
  source.level_grid.reset();
  if (a.build_grid_) {
    // Rows no piece of the file reached hold zero heights.
    for (std::uint32_t k = 0; k < source.level_height; ++k) {
      // LevelGrid memory starts uninitialised, so these rows must be filled before the grid is
      // shared as read-only.
      if (a.grid_rows_set_[k]) continue;
      float* row = a.grid_->data() + std::size_t(k) * source.level_width;
      std::fill(row, row + source.level_width, 0.0f);
    }
    source.level_grid = std::move(a.grid_);
  }

  source.contour_heights.reset();
  if (!a.contour_sums_.empty()) {
    auto contour = std::make_shared<ContourHeights>();
    contour->width = a.contour_width_;
    contour->height = a.contour_height_;
    contour->heights.resize(a.contour_sums_.size());
    for (std::size_t i = 0; i < a.contour_sums_.size(); ++i) {
      const std::uint32_t count = a.contour_counts_[i];
      contour->heights[i] = count == 0 ? 0.0f : static_cast<float>(a.contour_sums_[i] / count);
    }
    source.contour_heights = std::move(contour);
  }

  source.tight_levels.reset();
  if (a.tight_on_) {
    // Equality needs exactly one level's worth of completed rows. For a 100 x 50 level that is
    // 5000 cells; a repeated row makes 5100 and fails just as a missing one does.
    if (a.tight_fed_ != cells) return fail("紧界源扫描未完整投影");
    std::vector<PageLevel> levels;
    levels.push_back(PageLevel{std::move(a.tight_), 5, a.tight_side_});
    while (levels.back().side >= 2) {
      auto parent = build_tight_parent(levels.back());
      if (!parent) return fail(parent.error());
      levels.push_back(std::move(*parent));
    }
    source.tight_levels = std::move(levels);
  }

  source.visibility_levels.reset();
  if (a.visibility_on_) {
    // The count alone does not show that the rows reached each texel, so inverted spans left from
    // the start are looked for as well.
    const bool complete = a.visibility_fed_ == cells &&
                          std::all_of(a.visibility_.begin(), a.visibility_.end(),
                                      [](const std::pair<float, float>& p) { return p.first <= p.second; });
    if (!complete) return fail("可见性界源扫描不完整");
    std::vector<VisibilityLevel> levels;
    levels.push_back(VisibilityLevel{std::move(a.visibility_), 5, a.tight_side_});
    while (levels.back().side >= 2) {
      auto parent = build_visibility_parent(levels.back());
      if (!parent) return fail(parent.error());
      levels.push_back(std::move(*parent));
    }
    source.visibility_levels = std::move(levels);
  }

  std::vector<PageLevel> coarse;
  coarse.push_back(PageLevel{std::move(a.coarse_), 5, a.coarse_side_});
  while (coarse.back().side >= 2) {
    const PageLevel& last = coarse.back();
    // Built before the push, because growing the vector may move the element that last refers to.
    // With padded_size 8192 the sides run 256, 128, ... 1, which are levels 5 to 13.
    PageLevel next{half_max_reduce(last.samples, last.side), last.level + 1, last.side / 2};
    coarse.push_back(std::move(next));
  }
  return coarse;
}

// Returns a copy, so the caller may change it freely. It fails before a scan has stored the levels
// and also when the scan ran with the tight switch off.
Result<std::vector<PageLevel>> tight_hierarchy(const PagedSource& source) {
  if (!source.tight_levels) return fail("紧层级尚未完成源扫描");
  return *source.tight_levels;
}

Result<std::vector<VisibilityLevel>> visibility_coarse_layer(const PagedSource& source) {
  if (!source.visibility_levels) return fail("可见性粗层尚未完成源扫描");
  return *source.visibility_levels;
}

}  // namespace brelmanto
