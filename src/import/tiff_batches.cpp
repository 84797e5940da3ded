/*
 * Delivers a TIFF's decoded values to a consumer in batches, in chunk index order. Two slots
 * alternate: while the consumer works on one batch, the worker tasks decode the next into the
 * other slot. Small jobs, single-threaded calls and large chunks go row by row on the calling
 * thread instead. The consumer must therefore accept both whole chunks in the layout's value type
 * and single rows of doubles, and the value pointers are reused for later batches.
 */
#include "import/tiff_batches.h"

#include <algorithm>
#include <memory>

#include "platform/worker_pool.h"

namespace brelmanto {

namespace {

// Row by row through the streaming reader.
Status stream_rows(const TiffFile& source, const TiffStreamLayout& layout, const TiffBatchConsumer& consumer) {
  TiffChunkBatch batch;
  batch.type = TiffValueType::kF64;
  batch.areas.resize(1);
  batch.values.resize(1);
  const TiffRowConsumer row_consumer = [&](std::uint32_t x0, std::uint32_t y, std::span<const double> values) -> Status {
    batch.areas[0] = TiffChunkArea{x0, y, static_cast<std::uint32_t>(values.size()), 1};
    batch.values[0] = values.data();
    return consumer(batch);
  };
  const std::uint64_t count = layout.chunk_count();
  for (std::uint64_t i = 0; i < count; ++i) {
    if (Status s = stream_tiff_chunk(source, layout, i, row_consumer); !s) return s;
  }
  return {};
}

// One batch: its chunks' values in one buffer that is kept for the next batch, and their decoding.
struct Slot {
  TiffChunkBatch batch;
  std::unique_ptr<std::byte[]> buffer;
  std::size_t capacity = 0;
  std::vector<Status> results;
  std::uint64_t first_chunk = 0;
  std::unique_ptr<ParallelTasks> decoding;  // last: stops before the buffer goes
};

}  // namespace

Status stream_tiff_batches(const TiffFile& source, const TiffStreamLayout& layout, const TiffBatchConsumer& consumer,
                           std::size_t threads, std::size_t memory) {
  const TiffValueType type = tiff_value_type(layout);
  const std::size_t value_size = tiff_value_size(type);
  const std::uint64_t count = layout.chunk_count();
  const std::size_t batch_limit = memory / 2;
  const std::uint64_t largest = std::uint64_t{layout.chunk_width} * layout.chunk_height * value_size;
  // Batching needs room for at least four full chunks per slot: with `memory` at 64 MiB a slot
  // gets 32 MiB, so chunks above 8 MiB are streamed.
  if (threads <= 1 || count < 2 || largest > batch_limit / 4) return stream_rows(source, layout, consumer);

  auto chunk_bytes = [&](std::uint64_t index) {
    const TiffChunkArea a = tiff_chunk_area(layout, index);
    return std::size_t{a.columns} * a.rows * value_size;
  };
  // Fills a slot with the chunks from `first` on that fit and starts decoding them; returns the
  // index after its last chunk.
  auto start = [&](Slot& slot, std::uint64_t first) {
    std::uint64_t end = first;
    std::size_t bytes = 0;
    while (end < count && (end == first || bytes + chunk_bytes(end) <= batch_limit)) bytes += chunk_bytes(end++);
    if (slot.capacity < bytes) {
      // Freed first so that the old and the new buffer never exist together.
      slot.buffer.reset();
      slot.buffer.reset(new std::byte[bytes]);
      slot.capacity = bytes;
    }
    const std::size_t n = static_cast<std::size_t>(end - first);
    slot.first_chunk = first;
    slot.batch.type = type;
    slot.batch.areas.resize(n);
    slot.batch.values.resize(n);
    // Clears the previous batch's results and fixes the size before the tasks start, as each task
    // writes its own element.
    slot.results.assign(n, Status{});
    std::size_t offset = 0;
    for (std::size_t j = 0; j < n; ++j) {
      slot.batch.areas[j] = tiff_chunk_area(layout, first + j);
      slot.batch.values[j] = slot.buffer.get() + offset;
      offset += chunk_bytes(first + j);
    }
    slot.decoding = std::make_unique<ParallelTasks>(n, threads, [&slot, &source, &layout](std::size_t j) {
      slot.results[j] = decode_tiff_chunk(source, layout, slot.first_chunk + j, const_cast<void*>(slot.batch.values[j]));
    });
    return end;
  };

  Slot slots[2];
  std::uint64_t next = start(slots[0], 0);
  for (int current = 0;; current = 1 - current) {
    Slot& slot = slots[current];
    slot.decoding->wait();
    slot.decoding.reset();
    // Checked in chunk order, so the lowest failing index is reported and nothing of its batch
    // reaches the consumer.
    for (const Status& s : slot.results) {
      if (!s) return s;
    }
    // Taken before `start` moves `next`; otherwise the final batch would be decoded but not
    // delivered. With 10 chunks, four to a batch, `next` runs 4, 8, 10 and the third pass is the
    // last.
    const bool last = next >= count;
    if (!last) next = start(slots[1 - current], next);
    if (Status s = consumer(slot.batch); !s) return s;
    if (last) return {};
  }
}

}  // namespace brelmanto
