#pragma once
// Reading every chunk of a TIFF image with all cores: consecutive chunks are decoded whole, several
// at once on the worker pool, and handed on in batches in chunk index order, the next batch being
// decoded while the consumer works on the current one. Memory stays bounded by two batches.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "import/tiff_stream.h"
#include "platform/result.h"

namespace brelmanto {

// Decoded values two batches may hold at once, each batch at most half of it.
inline constexpr std::size_t kTiffBatchBytes = std::size_t{64} << 20;

// Consecutive chunks, each decoded whole.
struct TiffChunkBatch {
  TiffValueType type = TiffValueType::kF64;
  std::vector<TiffChunkArea> areas;  // one per chunk, in chunk index order
  std::vector<const void*> values;   // each chunk's values: rows x columns of `type`, row-major
};

using TiffBatchConsumer = std::function<Status(const TiffChunkBatch&)>;

// Hands every chunk of the image to the consumer in chunk index order, in batches, decoding on up to
// `threads` threads. Chunks too large to hold several in a batch, and a single thread, stream the
// image row by row instead: each row then comes as a batch of its own, in f64. The first failure
// ends the stream: that of the lowest chunk index that fails (the chunks before it in its batch are
// not handed on), or the consumer's.
Status stream_tiff_batches(const TiffFile& source, const TiffStreamLayout& layout, const TiffBatchConsumer& consumer,
                           std::size_t threads, std::size_t memory = kTiffBatchBytes);

}  // namespace brelmanto
