#pragma once
// The independent-sample scheduler and its GPU bookkeeping. Every pixel of a work block advances
// through its samples on its own: a per-pixel cursor in `AsyncSamples` names the sample the pixel
// works on, the sample's random values come from `AsyncSampleTable`, and a finished sample is blended
// into the accumulation target at once (dual-source blend forming the running mean). Render thread only.
#include <atomic>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace brelmanto {

struct GlRenderer;
struct PagedExportSession;

inline constexpr std::uint32_t kAsyncSampleCapacity = 65536;
inline constexpr std::uint32_t kAsyncSamplesBytes = 16 + 8 * kAsyncSampleCapacity;  // 524,304
inline constexpr std::uint32_t kAsyncSamplesBinding = 4;
inline constexpr std::uint32_t kAsyncTableBinding = 5;

struct AsyncSampleBuffers {
  std::uint32_t control_program = 0;
  std::uint32_t commit_program = 0;
  std::uint32_t samples_buffer = 0;
  std::uint32_t table_buffer = 0;
  std::uint32_t capacity = kAsyncSampleCapacity;
  std::uint32_t target = 0;
  std::uint32_t stride = 0;
  std::uint32_t width = 0, height = 0;  // the work block last initialised
};

// Modes of the control program.
enum AsyncControlMode : std::uint32_t {
  kAsyncModeInitialise = 0,
  kAsyncModeClear = 1,
  kAsyncModeReduce = 2,
  kAsyncModeCountEligible = 3,
  kAsyncModeFoldActivity = 4,
};

// Program texts (exposed for tests).
std::string_view async_control_shader_source();
std::string async_commit_fragment_source();
std::string_view async_commit_vertex_source();

// Links one program from (stage, text) pairs; the driver's log on failure, nothing left behind.
Result<std::uint32_t> compile_async_program(GlRenderer& gl, const std::vector<std::pair<std::uint32_t, std::string>>& sources);

// Binds both buffers (bindings 4 and 5), makes `program` current and sets the extent/table uniforms it has.
void bind_async_commit(const AsyncSampleBuffers& buffers, GlRenderer& gl, std::uint32_t program);

// The pixel count of the extent, or the capacity / sample-count refusal.
Result<std::uint32_t> check_async_samples(std::uint32_t capacity, std::uint32_t width, std::uint32_t height,
                                          std::uint32_t samples);

// Creates the buffers for a table of `target` records of `stride` floats, or refills them.
Result<AsyncSampleBuffers> create_async_sample_buffers(GlRenderer& gl, const std::vector<float>& table,
                                                       std::uint32_t stride, std::uint32_t target);
Status refill_async_sample_table(AsyncSampleBuffers& buffers, const std::vector<float>& table, std::uint32_t stride,
                                 std::uint32_t target);
void drop_async_sample_buffers(AsyncSampleBuffers& buffers);

// Draw steps of the next batch: 1 after page faults, else halved above the budget (round_time_target)
// and doubled (at most 32) below half of it.
std::uint32_t adapt_async_steps(std::uint32_t steps, double batch_wall, bool page_faults);

// The first output of SplitMix64 seeded with `seed`.
std::uint64_t splitmix64_first(std::uint64_t seed);

// Renders the `remaining` samples after a work block's first one; the count `remaining` on success.
Result<std::uint32_t> run_source_async(GlRenderer& gl, PagedExportSession& session, const std::atomic<bool>& cancel,
                                       std::uint32_t remaining);

}  // namespace brelmanto
