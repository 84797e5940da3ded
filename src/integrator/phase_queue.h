#pragma once
// The phase queue: one compute pass sorts the pixels of a work block by their RayState phase into
// four pixel lists, each served as an indirect point draw and as an indirect compute dispatch, so
// that every phase program runs only over the pixels that are in its phase.
#include <cstdint>
#include <optional>

#include "platform/result.h"

namespace brelmanto {

struct GlRenderer;

struct PhaseQueue {
  std::uint32_t program = 0;
  std::uint32_t buffer = 0;
  std::uint32_t capacity = 0;  // pixels per queue
};

inline constexpr std::uint32_t kPhaseQueueCapacity = 65536;
inline constexpr std::uint32_t kPhaseQueueCount = 4;

// Word layout of the buffer for a capacity C:
//   4q..4q+3        DrawArraysIndirectCommand of queue q
//   16 + q*C + k    k-th pixel index (y * width + x) of queue q
//   D + 0..3        malformed states, malformed waiting pages, pixels dropped on a full queue,
//                   waiting pixels whose page is still absent (D = 16 + 4C)
//   D + 4 + 3q      DispatchIndirectCommand of queue q (groups of 64)
constexpr std::uint64_t phase_queue_diagnostic_word(std::uint32_t capacity) { return 16ull + 4ull * capacity; }
constexpr std::uint64_t phase_queue_list_word(std::uint32_t capacity, std::uint32_t queue) {
  return 16ull + std::uint64_t{queue} * capacity;
}
constexpr std::uint64_t phase_queue_draw_offset(std::uint32_t queue) { return 16ull * queue; }
constexpr std::uint64_t phase_queue_dispatch_offset(std::uint32_t capacity, std::uint32_t queue) {
  return 80ull + 16ull * capacity + 12ull * queue;
}
inline constexpr std::uint64_t kPhaseQueueBytes = 4 * (phase_queue_diagnostic_word(kPhaseQueueCapacity) + 4 + 12);
static_assert(kPhaseQueueBytes == 1048704);

// Bits the classification ORs into batch-control word 9 in batch mode.
inline constexpr std::uint32_t kPhaseQueueMalformedStateBit = 1;
inline constexpr std::uint32_t kPhaseQueueMalformedPageBit = 2;
inline constexpr std::uint32_t kPhaseQueueOverflowBit = 4;

// The classification program's text (GLSL 4.30 core, local size 256).
const char* phase_queue_shader_source();

// Creates the program and its 1,048,704-byte buffer. No queue (and no error) on an ES context, below
// OpenGL 4.3, or when the storage block limit is smaller than the buffer. Nothing is left behind on failure.
Result<std::optional<PhaseQueue>> build_phase_queue(GlRenderer& gl);

// Unbinds storage binding 1, deletes the buffer, then the program.
void drop_phase_queue(std::uint32_t program, std::uint32_t buffer, GlRenderer& gl);

}  // namespace brelmanto
