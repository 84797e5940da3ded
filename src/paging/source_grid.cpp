/*
 * Streams the samples of an elevation source to a consumer callback. A TIFF goes through the chunk
 * readers, while PNG, JPEG and ASC files are told apart by extension and handed on row by row as
 * doubles. For those three, window reads and batches are built on the row scan; the bound and
 * range scans in turn run on batches. A consumer's failed Status comes back up through these
 * layers as the result of the scan.
 */
#include "paging/source_grid.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "import/source_files.h"
#include "import/tiff_cache.h"
#include "paging/paged_source.h"
#include "paging/source_bounds.h"
#include "platform/worker_pool.h"

namespace brelmanto {

namespace {

constexpr const char* kSizeChanged = "源文件尺寸已改变，请重新导入";

Status scan_png(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height,
                const TiffRowConsumer& consumer) {
  auto opened = open_png_reader(path);
  if (!opened) return fail(opened.error());
  PngReader& png = **opened;
  if (png.width() != width || png.height() != height) return fail(kSizeChanged);
  if (png.bit_depth() != 8 && png.bit_depth() != 16) return fail("PNG 位深未展开");
  std::vector<double> values(width);
  const Status read = read_png_grey_rows(
      png, [&](std::uint32_t y, std::uint32_t x0, std::uint32_t dx, std::span<const float> grey) -> Status {
        std::copy(grey.begin(), grey.end(), values.begin());
        if (dx == 1) return consumer(0, y, std::span<const double>(values.data(), grey.size()));
        // With dx above 1 the values are not neighbours in the source row, so each goes out as a
        // row of one sample: x0 = 4 and dx = 8 put i = 2 at column 20.
        for (std::uint32_t i = 0; i < grey.size(); ++i) {
          if (Status s = consumer(x0 + i * dx, y, std::span<const double>(&values[i], 1)); !s) return s;
        }
        return {};
      });
  if (!read) return read;
  // Reached only after every row was read without error; a failure without a message of its own is
  // reported as a wrong row count.
  if (Status s = png.finish(); !s) return fail(s.error().empty() ? "PNG 行数不符" : s.error());
  return {};
}

Status scan_jpeg(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height,
                 const TiffRowConsumer& consumer) {
  auto header = read_jpeg_header(path);
  if (!header) return fail(header.error());
  if (header->width != width || header->height != height) return fail(kSizeChanged);
  // Checked from the header alone, before the whole image is decoded into memory.
  if (Status s = check_jpeg_pixel_limit(width, height); !s) return s;
  auto image = decode_jpeg(path);
  if (!image) return fail(image.error());
  // The decoded size is compared again because the loops below walk the pixels by width and height
  // with no further bounds check.
  if (image->width != width || image->height != height) return fail("JPEG 缺少图像信息");
  std::vector<double> values(width);
  const std::uint8_t* p = image->pixels.data();
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      values[x] = jpeg_pixel_height(image->format, p);
    }
    if (Status s = consumer(0, y, values); !s) return s;
  }
  return {};
}

Status scan_asc(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height,
                const TiffRowConsumer& consumer) {
  auto grid = read_asc_text(path);
  if (!grid) return fail(grid.error());
  if (grid->grid_width != width || grid->grid_height != height) return fail(kSizeChanged);
  std::vector<double> values(width);
  for (std::uint32_t y = 0; y < height; ++y) {
    // The row offset is widened before the multiplication, so a large grid does not wrap at 32
    // bits.
    const float* row = grid->heights.data() + std::size_t(y) * width;
    std::copy(row, row + width, values.begin());
    if (Status s = consumer(0, y, values); !s) return s;
  }
  return {};
}

}  // namespace

Status for_each_source_row(PagedSource& source, const TiffRowConsumer& consumer) {
  if (TiffSourceState* tiff = source.tiff()) return stream_source_chunks(*tiff, consumer);
  const std::filesystem::path& path = source.whole_image_file()->file_path;
  const std::string extension = lowercase_extension(path);
  if (extension == "png") return scan_png(path, source.width, source.height, consumer);
  if (extension == "jpg" || extension == "jpeg") return scan_jpeg(path, source.width, source.height, consumer);
  if (extension == "asc") return scan_asc(path, source.width, source.height, consumer);
  return fail("支持 JPG、PNG、TIFF 和 ASC");
}

Result<std::vector<double>> read_source_window(PagedSource& source, std::uint32_t x, std::uint32_t y, std::uint32_t w,
                                               std::uint32_t h) {
  if (TiffSourceState* tiff = source.tiff()) return read_tiled_window(*tiff, x, y, w, h);
  constexpr std::uint64_t kU32 = std::numeric_limits<std::uint32_t>::max();
  // The sums are tested in 64 bits first, so the 32-bit x + w and y + h after them cannot wrap.
  // With x = 4294967295 and w = 2 the 32-bit sum would be 1 and would pass the width test.
  if (w == 0 || h == 0 || std::uint64_t{x} + w > kU32 || std::uint64_t{y} + h > kU32 || x + w > source.width ||
      y + h > source.height || std::uint64_t{w} * h > kMaxWindowSamples) {
    return fail("源窗口超出范围或内存上限");
  }
  std::vector<double> values(std::size_t(w) * h, std::numeric_limits<double>::quiet_NaN());
  WindowRows window{values, x, y, w, h};
  if (Status s = copy_window_rows(source, window); !s) return fail(s.error());
  return values;
}

// Clips each delivered piece to the window in absolute columns. For a window at x = 10 with w = 5,
// a piece at x0 = 8 with 4 values gives first = 10 and end = 12, so values[2] and values[3] land
// in window columns 0 and 1. Without overlap first is not below end and nothing is copied. Rows
// outside the window return success, so the scan continues past them.
Status copy_window_rows(PagedSource& source, WindowRows& window) {
  return for_each_source_row(source, [&](std::uint32_t x0, std::uint32_t r, std::span<const double> values) -> Status {
    if (r < window.y || std::uint64_t{r} >= std::uint64_t{window.y} + window.h) return {};
    const std::uint64_t first = std::max<std::uint64_t>(x0, window.x);
    const std::uint64_t end = std::min<std::uint64_t>(std::uint64_t{x0} + values.size(), std::uint64_t{window.x} + window.w);
    const std::size_t base = std::size_t(r - window.y) * window.w;
    for (std::uint64_t c = first; c < end; ++c) window.values[base + (c - window.x)] = values[c - x0];
    return {};
  });
}

Status for_each_source_batch(PagedSource& source, const TiffBatchConsumer& consumer) {
  if (TiffSourceState* tiff = source.tiff()) return stream_source_batches(*tiff, consumer);
  // One batch object serves every row and only points at the row's values. The row scanners reuse
  // their buffer, so the consumer must be done with the pointer when it returns.
  TiffChunkBatch batch;
  batch.areas.resize(1);
  batch.values.resize(1);
  return for_each_source_row(source, [&](std::uint32_t x0, std::uint32_t y, std::span<const double> values) {
    batch.areas[0] = TiffChunkArea{x0, y, static_cast<std::uint32_t>(values.size()), 1};
    batch.values[0] = values.data();
    return consumer(batch);
  });
}

Status scan_source_rows(PagedSource& source, BoundAccumulator& accumulator) {
  const Status scanned = for_each_source_batch(
      source, [&](const TiffChunkBatch& batch) { return accumulate_bound_batch(accumulator, batch); });
  if (!scanned) return scanned;
  // The accumulator gathers rows in bands, so the last, partly filled band would be missing from
  // the results without this call.
  return flush_bound_rows(accumulator);
}

Status scan_elevation_range(PagedSource& source, ElevationRangeScan& range) {
  // The infinite start values make a chunk without valid samples neutral in the merge below; if
  // the whole source has none, the caller's range stays as it was.
  struct Span {
    double lowest = std::numeric_limits<double>::infinity();
    double highest = -std::numeric_limits<double>::infinity();
  };
  std::vector<Span> spans;
  return for_each_source_batch(source, [&](const TiffChunkBatch& batch) -> Status {
    if (range.cancel.load(std::memory_order_relaxed)) return fail("已取消导出");
    spans.assign(batch.areas.size(), Span{});
    auto scan_chunk = [&](std::size_t j) {
      with_value_type(batch.type, [&](auto zero) {
        using T = decltype(zero);
        const T* values = static_cast<const T*>(batch.values[j]);
        const std::size_t count = std::size_t{batch.areas[j].columns} * batch.areas[j].rows;
        // Each task writes only the span of its own chunk, so the tasks need no lock.
        Span& span = spans[j];
        for (std::size_t i = 0; i < count; ++i) {
          const double v = static_cast<double>(values[i]);
          if (!std::isfinite(v) || (range.no_data && v == *range.no_data)) continue;
          span.lowest = std::min(span.lowest, v);
          span.highest = std::max(span.highest, v);
        }
      });
    };
    // A batch of one chunk, such as each row of a PNG, JPEG or ASC source, runs on the calling
    // thread without starting parallel work.
    if (spans.size() == 1) {
      scan_chunk(0);
    } else {
      run_parallel(spans.size(), hardware_threads(), scan_chunk);
    }
    // std::min and std::max keep the first of equal values, so chunk by chunk gives what one pass gives.
    for (const Span& span : spans) {
      range.lowest = std::min(range.lowest, span.lowest);
      range.highest = std::max(range.highest, span.highest);
    }
    return {};
  });
}

}  // namespace brelmanto
