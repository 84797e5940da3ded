#pragma once
// The four-lane wavefront's GPU record in a paged export session: lane programs, sample table, lane
// state, ordered-commit program and phase queue. Created by the first wavefront call of a session and
// kept until the session's teardown.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/result.h"

namespace brelmanto {

struct GlRenderer;
struct PagedExportSession;

// How the lanes of a work block are stacked in one state texture.
struct WavefrontLayout {
  std::uint32_t width = 0, height = 0;              // the work block
  std::uint32_t state_width = 0, state_height = 0;  // (w, h x lanes)
  std::uint32_t pixels = 0;                         // w x h
  std::uint32_t lanes = 0;
  std::uint32_t layers = 0;  // RayState layers per lane
  std::uint32_t total = 0;   // pixels x lanes
  bool operator==(const WavefrontLayout&) const = default;
};

struct WavefrontQueue {
  std::uint32_t program = 0;  // the classification program
  std::uint32_t buffer = 0;
  std::uint32_t capacity = 0;  // paths per slot, 4 x pixels
  WavefrontLayout layout;
};

struct WavefrontRuntime {
  std::uint32_t lane_state = 0;      // GL_TEXTURE_2D_ARRAY, RGBA32F, w x 4h x 19
  std::uint32_t commit_program = 0;  // ordered commit
  std::optional<WavefrontLayout> layout;
  std::uint64_t table_bytes = 0;
  std::optional<WavefrontQueue> queue;
  std::uint32_t stride = 0, target = 0;
  std::array<std::uint32_t, 5> lane_programs{};  // 0 starts samples, 1..4 serve queue slots 0..3
  std::uint32_t table_buffer = 0;                // WaveSampleTable at storage binding 5
  // Report counters.
  std::uint64_t blocks = 0;
  std::uint64_t committed_samples = 0;
  std::uint64_t submitted_integration_draws = 0;
};

// Deletes the queue (storage binding 1 unbound first), the lane state and commit program, the table
// buffer (binding 5 unbound first) and the lane programs; the record is left empty.
void drop_wavefront_queue(WavefrontQueue& queue);
void drop_wavefront_runtime(WavefrontRuntime& runtime);

}  // namespace brelmanto
