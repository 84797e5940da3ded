#pragma once
// The batch scheduler of a paged export: the second and later samples of a work block are issued in
// batches of up to 32 samples back to back on the GPU, gated there by the batch-control cursor, so a
// sample that meets a missing page stops the cursor and the rest of the batch is inert. One read-back
// per batch returns the page-fault feedback and the 16 control words together; then missing pages
// are served, the random generator is rewound to the first unfinished sample, and the batch size and
// the step rounds per sample adapt to a GPU time target. Render thread only.
#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "core/render_params.h"
#include "integrator/batch_control.h"
#include "platform/result.h"

namespace brelmanto {

struct GlRenderer;
struct PagedExportSession;
struct GpuStageTimers;

inline constexpr std::uint32_t kMaxBatchCandidates = 32;
inline constexpr std::uint32_t kMaxBatchSteps = 8;

// The control counters at the previous read-back: boundary done, waiting, active, capacity, eligible
// invocations, eligible capacity, draws, zero draws. Zeroed before each scheduler call.
using BatchLastFeedback = std::array<std::uint32_t, 8>;

// BRELMANTO_DRAW_ACTIVITY: "on" measures every draw (and draws resumed steps from the point queue),
// "off" measures none, anything else samples about one draw in 64.
enum class DrawActivity { kSample, kOn, kOff };
DrawActivity parse_draw_activity(const std::optional<std::string>& value);

// Whether the draw with this ordinal is one of the sampled one-in-64 (SplitMix64 of the ordinal).
bool activity_draw_sampled(std::uint64_t draw_ordinal);

// BRELMANTO_PHASE_ROUNDS: 4 when unset or not a number, 0 counts as 1, at most 8.
std::uint32_t phase_round_count(const std::optional<std::string>& value);

// Batch capacity C and step rounds S per sample.
struct BatchShape {
  std::uint32_t candidates = 2;
  std::uint32_t steps = 1;
  bool operator==(const BatchShape&) const = default;
};

// The shape after a batch of n samples of which d completed, timed at t seconds against the target;
// `pages_requested`: the read-back named pages to load.
BatchShape adapt_batch_shape(BatchShape shape, std::uint32_t completed, std::uint32_t issued, bool pages_requested,
                             double seconds, double target_seconds);

// The GPU time of the sample-batch interval opened with `token`, once the timers have collected it as
// the latest interval of that stage; none while it is still pending or open, or for token 0.
std::optional<double> collected_batch_seconds(const GpuStageTimers& timers, std::uint32_t token);

// "GPU采样批次状态无效: ..." when the cursor left base..base + n or anything invalid was seen.
std::optional<std::string> check_batch_state(std::uint32_t base, std::uint32_t issued, const BatchFeedback& control,
                                             std::uint32_t feedback_invalid);

// Runs batches until one completes at least one sample; returns how many the last batch completed.
// `base` samples are already accumulated in the tile and the control buffer is seeded for them
// (seed_batch_control); `randoms_set` starts false and `last` zeroed for each call. The session must
// have batch control and compact feedback.
Result<std::uint32_t> run_source_batch(const std::atomic<bool>& cancel, PagedExportSession& session,
                                       std::uint32_t remaining, GlRenderer& gl, std::uint32_t base,
                                       bool& randoms_set, const RenderParams& random_params, std::uint32_t pixels,
                                       std::uint32_t width, std::uint32_t height, BatchLastFeedback& last);

// One call of the batch scheduler as the export region renderer makes it: seeds the control buffer
// (cursor = `done`, the session's `batch_initialized`), runs the scheduler with a fresh last-feedback
// record, and afterwards, on success and on failure, sets `rs_batch_mode` back to 0 on the integrator
// and commit programs, disables blending and restores the accumulation draw buffer.
Result<std::uint32_t> run_seeded_source_batch(const std::atomic<bool>& cancel, PagedExportSession& session,
                                              GlRenderer& gl, std::uint32_t remaining, std::uint32_t done,
                                              const RenderParams& random_params, std::uint32_t width,
                                              std::uint32_t height);

}  // namespace brelmanto
