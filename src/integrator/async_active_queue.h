#pragma once
// The async active queue: before every independent-sample integrator draw, the pixels of the work block
// that can make progress now are compacted into a list on the GPU, and the integrator runs on them
// only, as one point per queued pixel (fused commit) or packed into the first pixels of a full-screen
// draw (separate commit). The camera coordinate of every pixel is captured once per work block into
// an interpolation texture, since a queued fragment no longer sits on its own pixel. Render thread only.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace brelmanto {

struct GlRenderer;

inline constexpr std::uint32_t kAsyncQueueCapacity = 65536;
inline constexpr std::uint32_t kAsyncQueueBufferBytes = 16 + 4 * kAsyncQueueCapacity;  // 262,160
inline constexpr int kUnitAsyncInterpolation = 13;

struct AsyncActiveQueue {
  std::uint32_t queue_program = 0;
  std::uint32_t queue_buffer = 0;
  std::uint32_t capture_program = 0;
  std::uint32_t interpolation_texture = 0;  // 512 x 128 RG32F
  std::uint32_t interpolation_framebuffer = 0;
};

// Program texts: the point form reads the captured camera coordinate; the packed form also maps the
// first queued-count physical pixels onto the queued logical pixels.
Result<std::string> build_async_point_queue_text(std::string_view main_text);
Result<std::string> build_async_packed_queue_text(std::string_view main_text);

// The queue program's text (exposed for tests).
std::string_view async_queue_shader_source();

// Creates the queue program, its buffer and the interpolation capture; nothing is left on failure.
Result<AsyncActiveQueue> create_async_active_queue(GlRenderer& gl);
struct AsyncInterpolation {
  std::uint32_t program = 0, texture = 0, framebuffer = 0;
};
Result<AsyncInterpolation> create_async_interpolation(GlRenderer& gl);
void drop_async_active_queue(AsyncActiveQueue& queue);

// Captures st of every pixel of a width x height block, with the `aspect` of `source_program`, and
// hands the texture to `integrator_program` on unit 13.
Status capture_async_interpolation(const AsyncActiveQueue& queue, GlRenderer& gl, std::uint32_t source_program,
                                   std::uint32_t integrator_program, std::uint32_t width, std::uint32_t height);

// Rebuilds the list of eligible pixels (AsyncSamples must be bound at binding 4).
Status build_async_queue(const AsyncActiveQueue& queue, std::uint32_t state_texture, std::uint32_t page_table,
                         std::uint32_t width, std::uint32_t height, std::uint32_t target);

// One point per queued pixel, drawn indirectly with the integrator program.
void draw_async_queue_points(const AsyncActiveQueue& queue, std::uint32_t program, std::uint32_t width,
                             std::uint32_t height);

}  // namespace brelmanto
