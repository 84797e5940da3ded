/*
 * Serves windows of samples from decoded chunks and streams whole images, with either the library
 * or the stream decoder doing the decompression. A window read walks the grid of chunks it
 * touches: a chunk is copied from the cache, decoded into a new entry, or, if larger than the
 * budget, decoded row by row straight into the window. That walk changes the order of the entries
 * and the byte count together, and eviction relies on the two agreeing. Whole-image streams leave
 * the cache alone and travel as batches, which the row stream unpacks into f64 rows.
 */
#include "import/tiff_cache.h"

#include <algorithm>
#include <limits>

#include "import/tiff_batches.h"
#include "platform/worker_pool.h"

namespace brelmanto {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Copies the columns of a decoded row (x0, r, values) that fall inside the window.
void copy_row_into_window(std::uint32_t x0, std::uint32_t r, std::span<const double> values, std::vector<double>& window,
                          std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h) {
  // Rows outside the window are dropped here, so a decoder can hand over a whole chunk. The sum is
  // taken in 64 bits because y + h could wrap in 32.
  if (r < y || std::uint64_t{r} >= std::uint64_t{y} + h) return;
  const std::uint64_t first = std::max<std::uint64_t>(x0, x);
  const std::uint64_t end = std::min<std::uint64_t>(std::uint64_t{x0} + values.size(), std::uint64_t{x} + w);
  const std::size_t base = std::size_t(r - y) * w;
  // With x0 = 256, 256 values, x = 300 and w = 100, c runs from 300 to 399 and values[44] lands in
  // the window's first column. Disjoint columns give first >= end and copy nothing.
  for (std::uint64_t c = first; c < end; ++c) window[base + (c - x)] = values[c - x0];
}

}  // namespace

Status decode_source_chunk(TiffSourceState& source, std::uint64_t chunk_index, const TiffRowConsumer& consumer) {
  if (source.library) return source.library->read_chunk(chunk_index, consumer);
  return stream_tiff_chunk(source.decoder, source.layout, chunk_index, consumer);
}

Status stream_source_batches(TiffSourceState& source, const TiffBatchConsumer& consumer) {
  if (!source.library) return stream_tiff_batches(source.decoder, source.layout, consumer, hardware_threads());
  TiffChunkBatch batch;
  batch.areas.resize(1);
  batch.values.resize(1);
  const TiffRowConsumer row_batch = [&](std::uint32_t x0, std::uint32_t y, std::span<const double> values) -> Status {
    batch.areas[0] = TiffChunkArea{x0, y, static_cast<std::uint32_t>(values.size()), 1};
    // The row is borrowed, not copied: the consumer has to finish with it before returning. The
    // batch's default type, f64, matches these doubles.
    batch.values[0] = values.data();
    return consumer(batch);
  };
  const std::uint64_t count = source.layout.chunk_count();
  for (std::uint64_t i = 0; i < count; ++i) {
    if (Status s = source.library->read_chunk(i, row_batch); !s) return s;
  }
  return {};
}

Status stream_source_chunks(TiffSourceState& source, const TiffRowConsumer& consumer) {
  // Rows reach the consumer one by one, in chunk order and top row first, as the row stream hands them.
  std::vector<double> row;
  return stream_source_batches(source, [&](const TiffChunkBatch& batch) -> Status {
    Status status;
    with_value_type(batch.type, [&](auto zero) {
      using T = decltype(zero);
      // Both loops test the status because a return inside this lambda could not leave the
      // enclosing consumer.
      for (std::size_t j = 0; j < batch.areas.size() && status; ++j) {
        const TiffChunkArea& area = batch.areas[j];
        const T* values = static_cast<const T*>(batch.values[j]);
        row.resize(area.columns);
        for (std::uint32_t r = 0; r < area.rows && status; ++r) {
          const T* from = values + std::size_t{r} * area.columns;
          std::copy(from, from + area.columns, row.begin());
          status = consumer(area.x0, area.y0 + r, row);
        }
      }
    });
    return status;
  });
}

void copy_tile_into_window(const CachedChunk& chunk, std::vector<double>& window, std::uint32_t x, std::uint32_t y,
                           std::uint32_t w, std::uint32_t h) {
  const std::uint64_t first = std::max<std::uint64_t>(chunk.x0, x);
  const std::uint64_t end = std::min<std::uint64_t>(std::uint64_t{chunk.x0} + chunk.width, std::uint64_t{x} + w);
  // Without this exit, disjoint columns would make the unsigned end - first wrap into a huge copy
  // length.
  if (first >= end) return;
  for (std::uint32_t j = 0; j < chunk.height; ++j) {
    const std::uint64_t r = std::uint64_t{chunk.y0} + j;
    if (r < y || r >= std::uint64_t{y} + h) continue;
    const double* from = chunk.values.data() + std::size_t(j) * chunk.width + (first - chunk.x0);
    double* to = window.data() + std::size_t(r - y) * w + (first - x);
    std::copy(from, from + (end - first), to);
  }
}

Result<std::vector<double>> read_tiled_window(TiffSourceState& source, std::uint32_t x, std::uint32_t y,
                                              std::uint32_t w, std::uint32_t h) {
  const TiffStreamLayout& layout = source.layout;
  constexpr std::uint64_t kU32 = std::numeric_limits<std::uint32_t>::max();
  // Has to come first: the range check below adds in 32 bits, where x = 4294967295 and w = 2 would
  // wrap to 1 and pass.
  if (std::uint64_t{x} + w > kU32 || std::uint64_t{y} + h > kU32) return fail("源窗口坐标溢出");
  if (w == 0 || h == 0 || x + w > layout.width || y + h > layout.height ||
      std::uint64_t{w} * h > kMaxWindowSamples) {
    return fail("源窗口超出范围或内存上限");
  }
  std::vector<double> window(std::size_t(w) * h, kNaN);
  TiffChunkCache& cache = source.chunk_cache;
  const std::uint32_t cw = layout.chunk_width;
  const std::uint32_t ch = layout.chunk_height;
  const std::uint64_t across = layout.chunks_across();
  const TiffRowConsumer window_copy = [&](std::uint32_t x0, std::uint32_t r, std::span<const double> values) -> Status {
    copy_row_into_window(x0, r, values, window, x, y, w, h);
    return {};
  };

  for (std::uint32_t cy = y / ch; cy <= (y + h - 1) / ch; ++cy) {
    for (std::uint32_t cx = x / cw; cx <= (x + w - 1) / cw; ++cx) {
      const std::uint64_t index = std::uint64_t{cy} * across + cx;
      const std::uint32_t rows = std::min(ch, layout.height - cy * ch);
      const std::uint32_t columns = std::min(cw, layout.width - cx * cw);

      auto hit = std::find_if(cache.entries.begin(), cache.entries.end(),
                              [&](const CachedChunk& c) { return c.chunk_index == index; });
      if (hit != cache.entries.end()) {
        // A hit moves to the back of the deque, making it the last to be evicted. It is moved out
        // before the erase invalidates the iterator, and the byte count stays the same.
        CachedChunk chunk = std::move(*hit);
        cache.entries.erase(hit);
        copy_tile_into_window(chunk, window, x, y, w, h);
        cache.entries.push_back(std::move(chunk));
        continue;
      }

      const std::uint64_t size = std::uint64_t{columns} * rows * 8;
      // Besides bypassing the cache, this test keeps budget_bytes - size below from wrapping.
      if (size > cache.budget_bytes) {
        if (Status s = decode_source_chunk(source, index, window_copy); !s) return fail(s.error());
        continue;
      }
      // Evicts from the front until the new chunk fits: with a budget of 100 and a size of 30,
      // until at most 70 bytes are held.
      while (cache.used_bytes > cache.budget_bytes - size) {
        if (cache.entries.empty()) return fail("源分块缓存状态无效");
        const std::uint64_t freed = 8 * std::uint64_t(cache.entries.front().values.size());
        cache.entries.pop_front();
        cache.used_bytes = freed > cache.used_bytes ? 0 : cache.used_bytes - freed;
      }
      CachedChunk chunk;
      chunk.chunk_index = static_cast<std::uint32_t>(index);
      chunk.x0 = cx * cw;
      chunk.y0 = cy * ch;
      chunk.width = columns;
      chunk.height = rows;
      chunk.values.assign(std::size_t(columns) * rows, kNaN);
      const TiffRowConsumer fill = [&](std::uint32_t, std::uint32_t r, std::span<const double> values) -> Status {
        // Testing r < y0 first keeps the subtraction from wrapping. Values beyond the chunk's
        // valid columns are cut off.
        if (r < chunk.y0 || r - chunk.y0 >= chunk.height) return {};
        const std::size_t n = std::min<std::size_t>(values.size(), chunk.width);
        std::copy(values.begin(), values.begin() + n, chunk.values.begin() + std::size_t(r - chunk.y0) * chunk.width);
        return {};
      };
      if (Status s = decode_source_chunk(source, index, fill); !s) return fail(s.error());
      copy_tile_into_window(chunk, window, x, y, w, h);
      // Counted only after a successful decode, so a failed chunk leaves neither an entry nor
      // bytes behind.
      cache.used_bytes += size;
      cache.entries.push_back(std::move(chunk));
    }
  }
  return window;
}

}  // namespace brelmanto
