#include "paging/source_bounds.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>
#include <string_view>
#include <tuple>

#include "import/source_files.h"
#include "paging/source_grid.h"
#include "core/switches.h"
#include "paging/tight_bounds.h"
#include "paging/visibility_bounds.h"

namespace brelmanto {

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

// The side of the tight and visibility level 5: T / 32 with T the power of two >= the level's
// longer side plus the orthographic offset on both ends, at least 32. Zero on overflow.
std::uint32_t tight_level_side(const PagedSource& source) {
  const std::uint64_t n = std::uint64_t{std::max(source.level_width, source.level_height)} + 2 * std::uint64_t{source.geo};
  if (n > std::numeric_limits<std::uint32_t>::max()) return 0;
  std::uint64_t t = 32;
  while (t < n) t *= 2;
  if (t > std::numeric_limits<std::uint32_t>::max()) return 0;
  return static_cast<std::uint32_t>(t / 32);
}

// Whether the file delivers each level cell's samples in the order a page build adds them, so that
// the level grid holds exactly what page builds from the file would give.
bool scan_order_matches_pages(PagedSource& source) {
  if (const TiffSourceState* tiff = source.tiff()) {
    const TiffStreamLayout& layout = tiff->layout;
    return layout.chunk_width >= layout.width || layout.chunk_width % source.level_factor == 0;
  }
  if (source.level_factor == 1) return true;
  const std::filesystem::path& path = source.whole_image_file()->file_path;
  if (lowercase_extension(path) != "png") return true;
  auto png = open_png_reader(path);
  return png && !(*png)->interlaced();
}

}  // namespace

Status report_preparation_progress(PreparationProgress& progress, std::uint64_t done, std::uint64_t total) {
  return report_preparation_progress(done, total, progress.status, progress.cancel, progress.last_published);
}

BoundAccumulator::BoundAccumulator(const PagedSource& source, PreparationProgress& progress)
    : source_(source), progress_(progress) {
  coarse_side_ = source.padded_size / 32;
  coarse_.assign(std::size_t(coarse_side_) * coarse_side_, 0.0f);
  if (source.contour_wanted) {
    std::tie(contour_width_, contour_height_) = contour_heights_size(source.level_width, source.level_height);
    contour_sums_.assign(std::size_t(contour_width_) * contour_height_, 0.0);
    contour_counts_.assign(contour_sums_.size(), 0);
  }
  const bool tight = read_on_switch("TIGHT_BOUNDS");
  const bool visibility = read_on_switch("VISIBILITY_PROBE");
  if (!tight && !visibility) return;
  tight_side_ = tight_level_side(source);
  if (tight_side_ == 0) {
    setup_error_ = tight ? "紧层级尺寸溢出" : "可见性粗层尺寸溢出";
    return;
  }
  const std::size_t texels = std::size_t(tight_side_) * tight_side_;
  tight_on_ = tight;
  visibility_on_ = visibility;
  if (tight_on_) tight_.assign(texels, 0.0f);
  if (visibility_on_) visibility_.assign(texels, {kInf, -kInf});
}

std::pair<std::uint32_t, std::uint32_t> contour_heights_size(std::uint32_t level_width, std::uint32_t level_height) {
  const std::uint32_t longer = std::max(level_width, level_height);
  if (longer <= kContourSide) return {level_width, level_height};
  const double d = double(kContourSide) / longer;
  auto side = [d](std::uint32_t s) { return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(s * d))); };
  return {side(level_width), side(level_height)};
}

Status accumulate_bound_rows(BoundAccumulator& a, std::uint32_t x0, std::uint32_t y, std::span<const double> values) {
  const PagedSource& s = a.source_;
  const std::uint64_t c = values.size();
  a.done_ += c;
  if (Status st = report_preparation_progress(a.progress_, a.done_, std::uint64_t{s.width} * s.height); !st) return st;
  // Decoders never deliver samples outside the image; a piece that does counts as a repeated row.
  if (y >= s.height || std::uint64_t{x0} + c > s.width) return fail("源分页扫描行重复");
  const std::uint32_t b = s.level_factor;
  const std::uint32_t k = y / b;
  auto [it, created] = a.rows_.try_emplace(k);
  BoundAccumulator::RowAccumulator& row = it->second;
  if (created) {
    row.sums.assign(s.level_width, 0.0);
    row.counts.assign(s.level_width, 0);
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    const double v = values[i];
    if (!std::isfinite(v) || (s.no_data && v == *s.no_data)) continue;
    const std::size_t column = (x0 + i) / b;
    row.sums[column] += v;
    row.counts[column] += 1;
  }
  row.fed += c;
  const std::uint64_t expected =
      std::uint64_t{s.width} * std::min<std::uint64_t>(std::uint64_t{s.height} - std::uint64_t{k} * b, b);
  if (row.fed < expected) return {};
  if (row.fed > expected) return fail("源分页扫描行重复");
  const BoundAccumulator::RowAccumulator finished = std::move(row);
  a.rows_.erase(it);
  return a.finish_row(k, finished);
}

Status BoundAccumulator::finish_row(std::uint32_t k, const RowAccumulator& row) {
  const PagedSource& s = source_;
  const std::uint32_t lw = s.level_width;
  const std::uint32_t lh = s.level_height;
  const std::uint32_t level_y = lh - 1 - k;
  const std::uint32_t n = coarse_side_;
  // Coarse rows whose footprint (32r .. 32r + 62, the last row extended) holds this level row.
  const std::uint32_t coarse_r0 = level_y < 62 ? 0 : (level_y - 62 + 31) / 32;
  const std::uint32_t coarse_r1 = level_y == lh - 1 ? n - 1 : std::min(level_y / 32, n - 1);
  // Tight rows whose footprint (32r .. 32r + 32 in offset coordinates) holds it.
  const std::uint32_t m = tight_side_ == 0 ? 0 : tight_side_ - 1;
  const std::uint64_t ty = std::uint64_t{level_y} + s.geo;
  const std::uint32_t tight_r0 = level_y == 0 ? 0 : std::uint32_t(std::min<std::uint64_t>((ty - 1) / 32, m));
  const std::uint32_t tight_r1 = level_y == lh - 1 ? m : std::uint32_t(std::min<std::uint64_t>(ty / 32, m));
  const auto contour_row = static_cast<std::uint32_t>(std::uint64_t{level_y} * contour_height_ / lh);

  for (std::uint32_t x = 0; x < lw; ++x) {
    const double mean = row.counts[x] == 0 ? std::numeric_limits<double>::quiet_NaN() : row.sums[x] / row.counts[x];
    const float h = normalise_height(s, mean);
    if (build_grid_) grid_[std::size_t(k) * lw + x] = h;
    if (!contour_sums_.empty()) {
      const float before_curve = normalise_height_before_curve(s, mean);
      if (before_curve > 0.0f) {
        const std::size_t cell = std::size_t(contour_row) * contour_width_ + std::uint64_t{x} * contour_width_ / lw;
        contour_sums_[cell] += before_curve;
        contour_counts_[cell] += 1;
      }
    }
    if (h != 0.0f) {
      const std::uint32_t c0 = x < 62 ? 0 : (x - 62 + 31) / 32;
      const std::uint32_t c1 = x == lw - 1 ? n - 1 : std::min(x / 32, n - 1);
      for (std::uint32_t r = coarse_r0; r <= coarse_r1; ++r) {
        for (std::uint32_t c = c0; c <= c1; ++c) {
          float& texel = coarse_[std::size_t(r) * n + c];
          if (h > texel) texel = h;
        }
      }
    }
    if (!tight_on_ && !visibility_on_) continue;
    const std::uint64_t tx = std::uint64_t{x} + s.geo;
    const std::uint32_t c0 = x == 0 ? 0 : std::uint32_t(std::min<std::uint64_t>((tx - 1) / 32, m));
    const std::uint32_t c1 = x == lw - 1 ? m : std::uint32_t(std::min<std::uint64_t>(tx / 32, m));
    const bool unusable = h < 0.0f || !std::isfinite(h);
    if (tight_on_) {
      ++tight_fed_;
      for (std::uint32_t r = tight_r0; r <= tight_r1; ++r) {
        for (std::uint32_t c = c0; c <= c1; ++c) {
          float& texel = tight_[std::size_t(r) * tight_side_ + c];
          texel = unusable ? kInf : std::max(texel, h);
        }
      }
    }
    if (visibility_on_) {
      if (visibility_fed_ == std::numeric_limits<std::uint64_t>::max()) return fail("可见性界扫描计数溢出");
      ++visibility_fed_;
      for (std::uint32_t r = tight_r0; r <= tight_r1; ++r) {
        for (std::uint32_t c = c0; c <= c1; ++c) {
          auto& [lo, hi] = visibility_[std::size_t(r) * tight_side_ + c];
          if (std::isfinite(h)) {
            lo = std::min(lo, h);
            hi = std::max(hi, h);
          } else {
            lo = -kInf;
            hi = kInf;
          }
        }
      }
    }
  }
  return {};
}

Result<std::vector<PageLevel>> build_source_bounds(PagedSource& source, PreparationProgress& progress) {
  BoundAccumulator a(source, progress);
  if (a.setup_error_) return fail(*a.setup_error_);
  const std::uint64_t grid_bytes = std::uint64_t{source.level_width} * source.level_height * 4;
  if (grid_bytes <= source.level_grid_budget && scan_order_matches_pages(source)) {
    try {
      a.grid_.assign(std::size_t(source.level_width) * source.level_height, 0.0f);
      a.build_grid_ = true;
    } catch (const std::bad_alloc&) {
      a.grid_ = {};
    }
  }

  if (Status s = report_preparation_progress(progress, 0, std::uint64_t{source.width} * source.height); !s) {
    return fail(s.error());
  }
  if (Status s = scan_source_rows(source, a); !s) return fail(s.error());
  if (!a.rows_.empty()) return fail("源分页扫描行不完整");

  const std::uint64_t cells = std::uint64_t{source.level_width} * source.level_height;
  source.level_grid.reset();
  if (a.build_grid_) source.level_grid = std::make_shared<const std::vector<float>>(std::move(a.grid_));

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
    PageLevel next{half_max_reduce(last.samples, last.side), last.level + 1, last.side / 2};
    coarse.push_back(std::move(next));
  }
  return coarse;
}

Result<std::vector<PageLevel>> tight_hierarchy(const PagedSource& source) {
  if (!source.tight_levels) return fail("紧层级尚未完成源扫描");
  return *source.tight_levels;
}

Result<std::vector<VisibilityLevel>> visibility_coarse_layer(const PagedSource& source) {
  if (!source.visibility_levels) return fail("可见性粗层尚未完成源扫描");
  return *source.visibility_levels;
}

}  // namespace brelmanto
