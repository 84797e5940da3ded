#pragma once
// The wavefront phase queue: a compute pass sorts the paths of all lanes of a work block by phase into
// four slots of path indices (lane x pixels + pixel) with indirect draw commands, so that each lane
// program draws only the paths whose phase it serves; plus the block's diagnostics and their
// read-back together with the compact page feedback.
#include <array>
#include <cstdint>
#include <string>

#include "integrator/wavefront_runtime.h"
#include "paging/compact_feedback.h"
#include "platform/result.h"

namespace brelmanto {

struct GlRenderer;

// Queue slots in use per pair mode.
enum WavefrontPairMode : std::uint32_t { kWavefrontStandard = 0, kWavefrontPair = 1, kWavefrontFused = 2 };

// Buffer words: 16 command words, 4 x capacity path words, 8 diagnostic words, 256 segment words.
inline constexpr std::uint64_t wavefront_queue_bytes(std::uint64_t capacity) { return 16 * capacity + 1120; }
inline constexpr std::uint64_t wavefront_diagnostics_offset(std::uint64_t capacity) { return 64 + 16 * capacity; }
inline constexpr std::uint64_t wavefront_segment_offset(std::uint64_t capacity, std::uint32_t slot, std::uint32_t segment) {
  return 16 * capacity + 96 + 256 * std::uint64_t{slot} + 16 * std::uint64_t{segment};
}

// Diagnostic words.
enum WavefrontDiagnostic : std::size_t {
  kWaveInvalid = 0,
  kWaveBadPage = 1,
  kWaveDropped = 2,
  kWaveWaiting = 3,
  kWaveFinished = 4,
  kWaveExamined = 5,
};

// The classification program's text.
std::string wavefront_classify_shader();

// Builds the classification program and the queue buffer for `layout` (capacity 4 x pixels).
Result<WavefrontQueue> create_wavefront_queue(const WavefrontLayout& layout);

// Classifies the paths of `lanes` lanes starting at sample `base`: the lane state on unit 6, the page
// table on unit 9.
Status dispatch_wavefront_classify(const WavefrontQueue& queue, GlRenderer& gl, std::uint32_t lane_state,
                                   std::uint32_t page_table, std::uint32_t level_width, std::uint32_t base,
                                   std::uint32_t lanes, std::uint32_t pair_mode);

struct WavefrontFeedback {
  CompactFeedback feedback;
  std::array<std::uint32_t, 8> diagnostics{};
  std::uint64_t bytes = 0;  // L + 32
};

// One read-back of the compact feedback dispatched over the lane state and of the queue's diagnostics.
Result<WavefrontFeedback> read_wavefront_feedback(CompactFeedbackPass& feedback, GlRenderer& gl,
                                                  std::uint32_t queue_buffer, std::uint32_t capacity);

}  // namespace brelmanto
