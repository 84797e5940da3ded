/*
 * Opens a height source and builds its pages. open_paged_source checks the parameters, lets
 * open_tiff or open_whole_image find the size and the way to read samples, and derives the level
 * size and padded size. build_source_page then cuts one page: it fetches a window from the ready
 * level grid, from the source directly or as means of sample blocks, turns the rows from source
 * order to bottom-up, repeats the border outside the level and reduces maxima for the coarser
 * levels. Pages and normalise_level_row share one mapping from sample to height.
 */
#include "paging/paged_source.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>
#include <limits>
#include <optional>

#include "import/source_files.h"
#include "paging/source_grid.h"
#include "platform/memory.h"

namespace brelmanto {

namespace {

constexpr std::uint16_t kTagBitsPerSample = 258;
constexpr std::uint16_t kTagOrientation = 274;
constexpr std::uint16_t kTagSamplesPerPixel = 277;
constexpr std::uint16_t kTagSampleFormat = 339;
constexpr std::uint16_t kTagNoData = 42113;
// The stream reader's refusal of a compression, sample format, bit depth, predictor or photometric
// it does not decode; only this one is handed to the library.
constexpr std::string_view kStreamLayoutRefused = "unsupported scanline TIFF layout";

// Accepts a single-band grey TIFF of at least 2 x 2 pixels with a top-left origin and picks its
// decoder: the stream reader when it can, else the library. memory_limit becomes the byte budget
// of the chunk cache.
Status open_tiff(PagedSource& out, const std::filesystem::path& path, std::uint64_t memory_limit) {
  // The difference is tested as well: -1e308 and 1e308 are finite, but their distance overflows to
  // infinity and would spoil the division in height_before_curve.
  if (!std::isfinite(out.range_min) || !std::isfinite(out.range_max) || out.range_min > out.range_max ||
      !std::isfinite(out.range_max - out.range_min)) {
    return fail("源高程范围无效");
  }
  auto file = TiffFile::open(path);
  if (!file) return fail(file.error());
  const TiffFile& tiff = *file;
  if (tiff.width() < 2 || tiff.height() < 2) {
    return fail("TIFF 尺寸 " + std::to_string(tiff.width()) + "×" + std::to_string(tiff.height()) + " 无法构建地形，宽高均需至少 2 像元");
  }
  if (auto orientation = tiff.read_u32(kTagOrientation); orientation && *orientation != 1) {
    return fail("暂不支持含旋转 Orientation 标签的 TIFF，请先转为左上角原点");
  }
  auto colour = tiff.colour_type();
  if (!colour) return fail(colour.error());
  if (*colour != TiffColourType::kGrey) return fail("源窗口目前仅支持单波段 DEM TIFF");
  if (auto samples = tiff.read_u32(kTagSamplesPerPixel); samples && *samples != 1) {
    return fail("源窗口目前仅支持单波段 DEM TIFF");
  }
  bool float32 = false;
  if (auto bits = tiff.read_u16s(kTagBitsPerSample); bits && !bits->empty() && (*bits)[0] == 32) {
    auto format = tiff.read_u32s(kTagSampleFormat);
    float32 = format && first_tag_value(std::move(*format)) == 3u;
  }
  if (auto text = tiff.read_ascii(kTagNoData)) {
    if (auto value = parse_owned_f64(*text)) {
      // Samples of a float32 file are floats, so the value is rounded the same way; -9999.1 as a
      // double would equal no such sample.
      out.no_data = float32 ? static_cast<double>(static_cast<float>(*value)) : *value;
    }
  }
  // Moves the file away; from here on tiff must not be used, and state.decoder takes its place.
  TiffSourceState state{std::move(*file), TiffStreamLayout{}, TiffChunkCache{}, nullptr};
  if (auto layout = describe_tiff_stream(state.decoder)) {
    state.layout = std::move(*layout);
  } else if (layout.error() != kStreamLayoutRefused) {
    return fail(layout.error());
  } else {
    // A compression or sample layout our stream reader lacks (ZSTD, LZMA, JPEG, half floats, ...):
    // the library decodes the chunks, once their table has been checked against the file. Anything
    // it cannot serve keeps the stream reader's message.
    if (auto table = read_tiff_chunk_table(state.decoder); !table) return fail(table.error());
    TiffStreamLayout library_layout;
    auto library = LibTiffChunks::open(path, library_layout);
    // The library opens the path itself, so both readers must agree on the size.
    if (!library || library_layout.width != state.decoder.width() || library_layout.height != state.decoder.height()) {
      return fail(layout.error());
    }
    state.layout = std::move(library_layout);
    state.library = std::move(*library);
  }
  out.width = state.decoder.width();
  out.height = state.decoder.height();
  out.whole_image = false;
  state.chunk_cache.budget_bytes = memory_limit;
  out.source_file = std::move(state);
  return {};
}

// Finds only the size of the image; what the branches open or read is released on return, and just
// the path is kept.
Status open_whole_image(PagedSource& out, const std::filesystem::path& path) {
  if (!std::isfinite(out.range_min) || !std::isfinite(out.range_max) || out.range_min > out.range_max) {
    return fail("源高程范围无效");
  }
  const std::string extension = lowercase_extension(path);
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  if (extension == "jpg" || extension == "jpeg") {
    auto header = read_jpeg_header(path);
    if (!header) return fail(header.error());
    if (std::uint64_t{header->width} * header->height > kJpegPixelLimit) {
      return fail("JPEG 超出整图解码范围，请转换为 PNG 或分块 TIFF");
    }
    width = header->width;
    height = header->height;
  } else if (extension == "png") {
    auto png = open_png_reader(path);
    if (!png) return fail(png.error());
    width = (*png)->width();
    height = (*png)->height();
  } else if (extension == "asc") {
    auto grid = read_asc_text(path);
    if (!grid) return fail(grid.error());
    width = grid->grid_width;
    height = grid->grid_height;
  } else {
    return fail("支持 JPG、PNG、TIFF 和 ASC");
  }
  if (width < 2 || height < 2 || width > kMaxWholeImageSide || height > kMaxWholeImageSide) {
    return fail(image_size_message(width, height));
  }
  out.width = width;
  out.height = height;
  out.whole_image = true;
  out.source_file = WholeImageFile{path};
  return {};
}

}  // namespace

std::optional<std::uint32_t> first_tag_value(std::vector<std::uint32_t> values) {
  if (values.empty()) return std::nullopt;
  return values.front();
}

// A quarter of the available memory, at most 2 GiB: 4 GiB available gives 1 GiB, 16 GiB gives 2
// GiB.
std::uint64_t default_level_grid_budget() {
  return std::min<std::uint64_t>(available_physical_memory() / 4, std::uint64_t{2} << 30);
}

Result<PagedSource> open_paged_source(const std::filesystem::path& path, std::pair<double, double> range,
                                      std::uint32_t level_factor, float height_curve, std::uint32_t geo,
                                      std::uint64_t memory_limit) {
  if ((level_factor != 1 && level_factor != 2 && level_factor != 4) || !std::isfinite(height_curve) ||
      !(height_curve > 0.0f) || geo > 1) {
    return fail("源分页参数无效");
  }
  PagedSource source;
  source.range_min = range.first;
  source.range_max = range.second;
  if (Status s = is_tiff_path(path) ? open_tiff(source, path, memory_limit) : open_whole_image(source, path); !s) {
    return fail(s.error());
  }
  // Rounded up: 1001 samples at factor 4 give 251 cells, the last one covering a single sample.
  source.level_width = (source.width + level_factor - 1) / level_factor;
  source.level_height = (source.height + level_factor - 1) / level_factor;
  const std::uint64_t longer = std::max(source.level_width, source.level_height);
  // Keeps the doubling below within 2^31, which padded_size can hold.
  if (longer > (std::uint64_t{1} << 31)) return fail("源分页尺寸溢出");
  // Ends at the least power of two from 32 up that covers the longer side: 1000 gives 1024.
  std::uint64_t padded = 32;
  while (padded < longer) padded *= 2;
  source.padded_size = static_cast<std::uint32_t>(padded);
  source.level_factor = level_factor;
  source.height_curve = height_curve;
  source.geo = geo;
  return source;
}

// ---------------------------------------------------------------------------------------------
// Pages

namespace {

// What maps a value onto a height; a copy of the source's fields that stores of heights cannot
// alias, so that the row loop keeps them in registers.
struct HeightMapping {
  std::optional<double> no_data;
  double range_min = 0.0;
  double range_max = 0.0;
  bool whole_image = false;
  float height_curve = 1.0f;

  explicit HeightMapping(const PagedSource& s)
      : no_data(s.no_data), range_min(s.range_min), range_max(s.range_max), whole_image(s.whole_image),
        height_curve(s.height_curve) {}
};

// Returns 0 for a missing value, while the least height of the range maps to kHeightFloor. 200 in
// a range of 100..300 gives half of kHeightSpan above the floor. Images are clamped to the range;
// TIFF values are not, so 350 gives 1.25 spans above it.
inline float height_before_curve(const HeightMapping& source, double value) {
  if (!std::isfinite(value) || (source.no_data && value == *source.no_data)) return 0.0f;
  float h;
  if (source.whole_image) {
    const float f = static_cast<float>(value);
    if (f == 0.0f) return 0.0f;  // an exact 0 in an image means no elevation
    const float lo = static_cast<float>(source.range_min);
    const float hi = static_cast<float>(source.range_max);
    if (hi > lo) {
      const float t = std::clamp((f - lo) / (hi - lo), 0.0f, 1.0f);
      h = t * kHeightSpan + kHeightFloor;
    } else {
      h = kHeightFloor;
    }
  } else if (source.range_min < source.range_max) {
    const double q = (value - source.range_min) / (source.range_max - source.range_min);
    h = static_cast<float>(q) * kHeightSpan + kHeightFloor;
  } else {
    h = kHeightFloor;
  }
  return h;
}

inline float height_through_curve(const HeightMapping& source, float h) {
  const float k = source.height_curve;
  // k = 1 would change nothing, and 0 must stay the mark of no elevation.
  if (k != 1.0f && h != 0.0f) {
    const float u = std::clamp((h - kHeightFloor) / kHeightSpan, 0.0f, 1.0f);
    // Keeps both ends and bends the middle: k = 2 turns u = 0.5 into 0.5 / 1.5 = 0.333, and k
    // below 1 raises it. The divisor stays above 0 because k does.
    h = u / ((1.0f - u) * k + u) * kHeightSpan + kHeightFloor;
  }
  return h;
}

}  // namespace

float normalise_height_before_curve(const PagedSource& source, double value) {
  return height_before_curve(HeightMapping(source), value);
}

float normalise_height(const PagedSource& source, double value) {
  const HeightMapping mapping(source);
  return height_through_curve(mapping, height_before_curve(mapping, value));
}

// Turns sums and counts into means and writes the height before and after the curve. A count of 0
// becomes NaN, which height_before_curve maps to 0.
void normalise_level_row(const PagedSource& source, const double* sums, const std::uint32_t* counts, std::size_t n,
                         float* before_curve, float* heights) {
  const HeightMapping s(source);
  for (std::size_t i = 0; i < n; ++i) {
    // x / 1 is x, so a cell of one sample skips the division.
    const double mean = counts[i] == 0 ? std::numeric_limits<double>::quiet_NaN()
                        : counts[i] == 1 ? sums[i]
                                         : sums[i] / counts[i];
    const float before = height_before_curve(s, mean);
    before_curve[i] = before;
    heights[i] = height_through_curve(s, before);
  }
}

// Each cell takes the maximum of 3 x 3 values from row 2i and column 2j on, so it shares a row and
// a column with its next neighbours and still bounds a surface running between them. With n = 640
// the last cell asks for 638..640, and 640 is held at 639.
std::vector<float> half_max_reduce(const std::vector<float>& values, std::uint32_t n) {
  const std::uint32_t s = n / 2;
  std::vector<float> out(std::size_t(s) * s, 0.0f);
  for (std::uint32_t i = 0; i < s; ++i) {
    for (std::uint32_t j = 0; j < s; ++j) {
      float m = 0.0f;
      for (std::uint32_t dr = 0; dr < 3; ++dr) {
        const std::uint32_t r = std::min(2 * i + dr, n - 1);
        for (std::uint32_t dc = 0; dc < 3; ++dc) {
          const float v = values[std::size_t(r) * n + std::min(2 * j + dc, n - 1)];
          if (v > m) m = v;  // NaN never compares greater
        }
      }
      out[std::size_t(i) * s + j] = m;
    }
  }
  return out;
}

bool pages_from_level_grid(const PagedSource& source) {
  // A grid of another size (never made by the bound scan of this source) is not trusted.
  return source.level_grid && source.level_grid->size() == std::size_t(source.level_width) * source.level_height;
}

// Page rows count upwards from the last source row. Pages in the padding beyond the level are
// valid and repeat its last row or column; those starting at or past padded_size fail.
Result<SourcePage> build_source_page(PagedSource& source, std::uint32_t page_x, std::uint32_t page_y) {
  if (page_x > 0x7FFFFF || page_y > 0x7FFFFF) return fail("源分页坐标溢出");
  const std::uint32_t x0 = page_x * kPageCore;
  const std::uint32_t y0 = page_y * kPageCore;
  if (x0 >= source.padded_size || y0 >= source.padded_size) return fail("源分页超出范围");
  if (x0 > std::uint32_t(std::numeric_limits<std::int32_t>::max()) ||
      y0 > std::uint32_t(std::numeric_limits<std::int32_t>::max())) {
    return fail("源分页坐标溢出");
  }
  const std::uint32_t lw = source.level_width;
  const std::uint32_t lh = source.level_height;
  // The window is clipped to the level. x0 = 0 is handled apart because subtracting the apron from
  // an unsigned 0 would wrap; a page wholly in the padding keeps the last column.
  const std::uint32_t xl = x0 == 0 ? 0 : std::min(x0 - kPageApron, lw - 1);
  const std::uint32_t xh = std::min(x0 + kPageSide - kPageApron - 1, lw - 1);
  const std::uint32_t yl = y0 == 0 ? 0 : std::min(y0 - kPageApron, lh - 1);
  const std::uint32_t yh = std::min(y0 + kPageSide - kPageApron - 1, lh - 1);
  const std::uint32_t m = xh - xl + 1;
  const std::uint32_t o = yh - yl + 1;
  // With 1000 level rows and yh = 599 the window starts at row 400 from the top; level row 0 is
  // then row 999.
  const std::uint32_t first_row = lh - 1 - yh;  // in source order

  // The o x m window; temporary row k holds level row yh - k.
  std::vector<float> window(std::size_t(o) * m);
  if (pages_from_level_grid(source)) {
    const LevelGrid& grid = *source.level_grid;
    for (std::uint32_t k = 0; k < o; ++k) {
      const float* from = grid.data() + std::size_t(first_row + k) * lw + xl;
      std::copy(from, from + m, window.begin() + std::size_t(k) * m);
    }
  } else if (source.level_factor == 1) {
    auto values = read_source_window(source, xl, first_row, m, o);
    if (!values) return fail(values.error());
    for (std::size_t i = 0; i < window.size(); ++i) window[i] = normalise_height(source, (*values)[i]);
  } else {
    const std::uint32_t b = source.level_factor;
    const std::uint32_t column0 = xl * b;
    const std::uint32_t count = std::min(source.width - column0, b * m);
    const std::uint32_t row0 = first_row * b;
    const std::uint32_t rows = std::min(source.height - row0, b * o);
    std::vector<double> sums(window.size(), 0.0);
    std::vector<std::uint32_t> counts(window.size(), 0);
    // Rows per read, which keeps a read within kMaxWindowSamples unless a single row is already
    // longer. A band may end inside a cell: with b = 4, rows 6 and 7 both add to cell row 1 even
    // when two bands bring them, as the sums persist across bands.
    const std::uint32_t band = std::max<std::uint32_t>(1, std::uint32_t(kMaxWindowSamples / count));
    for (std::uint32_t start = 0; start < rows; start += band) {
      const std::uint32_t band_rows = std::min(band, rows - start);
      auto values = read_source_window(source, column0, row0 + start, count, band_rows);
      if (!values) return fail(values.error());
      for (std::uint32_t i = 0; i < band_rows; ++i) {
        const std::size_t cell_row = std::size_t((start + i) / b) * m;
        const double* row = values->data() + std::size_t(i) * count;
        for (std::uint32_t j = 0; j < count; ++j) {
          const double v = row[j];
          // Left out of sum and count, so the mean covers valid samples alone.
          if (!std::isfinite(v) || (source.no_data && v == *source.no_data)) continue;
          sums[cell_row + j / b] += v;
          counts[cell_row + j / b] += 1;
        }
      }
    }
    for (std::size_t i = 0; i < window.size(); ++i) {
      const double mean = counts[i] == 0 ? std::numeric_limits<double>::quiet_NaN() : sums[i] / counts[i];
      window[i] = normalise_height(source, mean);
    }
  }

  SourcePage page;
  page.levels.reserve(kPageLevelCount);
  PageLevel base{std::vector<float>(std::size_t(kPageSide) * kPageSide), 0, kPageSide};
  const std::int64_t origin_x = std::int64_t{x0} - kPageApron;
  const std::int64_t origin_y = std::int64_t{y0} - kPageApron;
  // Columns of the page that lie left of the level: kPageApron for page_x = 0, where xl is 0, and
  // 0 for pages further right.
  const std::size_t lead = std::size_t(std::clamp<std::int64_t>(std::int64_t{xl} - origin_x, 0, kPageSide));
  for (std::uint32_t r = 0; r < kPageSide; ++r) {
    const std::int64_t level_row = std::clamp<std::int64_t>(origin_y + r, 0, std::int64_t{lh} - 1);
    // The window runs downwards from level row yh, so this index turns it over. The clamp above
    // keeps level_row between yl and yh, repeating the border row outside the level.
    const float* from = window.data() + std::size_t(yh - level_row) * m;
    float* to = base.samples.data() + std::size_t(r) * kPageSide;
    std::fill(to, to + lead, from[0]);
    const std::size_t middle = std::min<std::size_t>(m, kPageSide - lead);
    std::copy(from, from + middle, to + lead);
    // Past the right edge the last column is repeated; in a page wholly in the padding m is 1, and
    // this fills all but the first sample of the row.
    std::fill(to + lead + middle, to + kPageSide, from[m - 1]);
  }
  page.levels.push_back(std::move(base));
  for (std::uint32_t level = 1; level < kPageLevelCount; ++level) {
    const PageLevel& previous = page.levels.back();
    PageLevel next{half_max_reduce(previous.samples, previous.side), level, previous.side / 2};
    page.levels.push_back(std::move(next));
  }
  page.origin_x = static_cast<std::int32_t>(origin_x);
  page.origin_y = static_cast<std::int32_t>(origin_y);
  page.key = make_page_key(page_x, page_y);
  return page;
}

}  // namespace brelmanto
