#pragma once
// The active-pixel queue: a GPU list of the pixels of a work block that a resume pass can advance
// (not done, and not waiting for a page that is still missing). One compute pass rebuilds the list
// before a pass; the compute form reads it as its pixel list and the image form draws it as points
// through an indirect draw whose command is the buffer's first four words. Render thread only.
#include <cstdint>
#include <optional>

#include "platform/result.h"

namespace brelmanto {

struct GlRenderer;

// Pixels one queue can list: the largest work block.
inline constexpr std::uint32_t kActiveQueueCapacity = 65536;
// Four command words (count, instance count 1, first 0, base instance 0), then one index per pixel.
inline constexpr std::uint32_t kActiveQueueHeaderWords = 4;
inline constexpr std::uint32_t kActiveQueueBytes = 4 * (kActiveQueueHeaderWords + kActiveQueueCapacity);  // 262,160

struct ActiveQueue {
  std::uint32_t program = 0;  // the compaction program
  std::uint32_t buffer = 0;   // storage binding 1 and the indirect draw command
  std::uint32_t capacity = kActiveQueueCapacity;
};

// Builds the program and the buffer. None (no error) on an ES context, below OpenGL 4.3, or when the
// storage block limit is below the buffer's size. Nothing is left behind on failure.
Result<std::optional<ActiveQueue>> build_active_queue(GlRenderer& gl);

// Rebuilds the list for a block of `extent` (width in the low 32 bits). resume 0 lists every pixel;
// otherwise pixels are chosen by their state (layer 5). An odd batch mode lists nothing unless the
// batch cursor (word 0 of the batch control at storage binding 2) equals `expected_sample`.
// Afterwards the state texture is on unit 6, the page table on unit 9 and the queue program current.
Status dispatch_active_queue(const ActiveQueue& queue, GlRenderer& gl, std::uint32_t state_texture,
                             std::uint32_t page_table, std::uint64_t extent, std::uint32_t level_width,
                             std::uint8_t resume, std::uint32_t batch_mode, std::uint32_t expected_sample);

// Draws the listed pixels as one-pixel points with `program` (which must read the queue at storage
// binding 1), into whatever framebuffer and images the caller bound.
Status draw_active_queue(std::uint32_t buffer, std::uint32_t capacity, GlRenderer& gl, std::uint32_t program,
                         std::uint64_t extent);

// Deletes the program and the buffer and clears the names.
void drop_active_queue(ActiveQueue& queue, GlRenderer& gl);

// The compaction program's text (exposed for tests).
const char* active_queue_shader_source();

}  // namespace brelmanto
