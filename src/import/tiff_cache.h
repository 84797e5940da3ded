#pragma once
// Window reads of an open TIFF through a byte-bounded cache of decoded chunks. A chunk (strip or
// tile) can only be decompressed whole, and neighbouring windows share chunks, so decoded chunks are
// kept, least recently used first out. A chunk larger than the whole budget is never cached: it is
// decoded straight into each window that needs it.
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "import/libtiff_file.h"
#include "import/tiff_batches.h"
#include "import/tiff_stream.h"
#include "platform/result.h"

namespace brelmanto {

// Largest window of any source read: 1 Mi samples (8 MiB of values).
inline constexpr std::uint64_t kMaxWindowSamples = 0x100000;

struct CachedChunk {
  std::vector<double> values;  // width x height, row-major
  std::uint32_t chunk_index = 0;
  std::uint32_t x0 = 0;
  std::uint32_t y0 = 0;
  std::uint32_t width = 0;   // valid columns
  std::uint32_t height = 0;  // valid rows
};

struct TiffChunkCache {
  std::deque<CachedChunk> entries;  // least recently used at the front
  std::uint64_t budget_bytes = 0;
  std::uint64_t used_bytes = 0;  // 8 x the values held
};

// An open TIFF as the paged source keeps it: the directory reader over the open file, its stream
// layout and the decoded-chunk cache. `library` is set when our stream reader refuses the file's
// compression or sample layout: its chunks are then decoded by the library (layout then has no chunk
// offsets). Belongs to one thread at a time.
struct TiffSourceState {
  TiffFile decoder;
  TiffStreamLayout layout;
  TiffChunkCache chunk_cache;
  std::unique_ptr<LibTiffChunks> library;
};

// Decodes one chunk of the source through whichever reader it was opened with.
Status decode_source_chunk(TiffSourceState& source, std::uint64_t chunk_index, const TiffRowConsumer& consumer);

// Hands every chunk, in chunk order, to `consumer` in batches (bypasses the cache). Chunks our own
// reader decodes are decoded on all cores, the next batch while the consumer takes the current one;
// chunks the library decodes come one row at a time, each row a batch of its own in f64.
Status stream_source_batches(TiffSourceState& source, const TiffBatchConsumer& consumer);

// The same stream row by row: every row of every chunk, in chunk order and top row first.
Status stream_source_chunks(TiffSourceState& source, const TiffRowConsumer& consumer);

// The samples of (x, y, w, h), row-major, NaN wherever nothing was decoded. Refuses windows whose
// end overflows 32 bits, empty windows, windows beyond the image and windows of more than
// kMaxWindowSamples samples before reading anything.
Result<std::vector<double>> read_tiled_window(TiffSourceState& source, std::uint32_t x, std::uint32_t y,
                                              std::uint32_t w, std::uint32_t h);

// Copies the part of a cached chunk that lies inside the window (x, y, w, h) into its values.
void copy_tile_into_window(const CachedChunk& chunk, std::vector<double>& window, std::uint32_t x, std::uint32_t y,
                           std::uint32_t w, std::uint32_t h);

}  // namespace brelmanto
