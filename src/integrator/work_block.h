#pragma once
// The work-block integrator: renders one sample of one work block (the renderer's current render
// target, at most 65,536 pixels) of an export at the source's precision. The resumable ray-state
// programs advance every pixel's path until it finishes, runs out of walk steps or meets a page that
// is not resident; after a few draws the pixels' feedback is read, the page service uploads the
// missing pages, and the block is drawn again until every pixel's sample is complete. One commit draw
// then adds the sample to the renderer's accumulation (or writes the surface-information image).
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "paging/compact_feedback.h"
#include "platform/result.h"

namespace brelmanto {

struct GlRenderer;
struct PagedExportSession;

// Pixels of the largest work block.
inline constexpr std::uint64_t kMaxWorkBlockPixels = 65536;

// What one feedback read tells the integrator.
struct FeedbackSummary {
  std::vector<FeedbackEntry> page_requests;  // waiting pixels descending, then page ascending
  std::uint32_t done = 0;
  bool all_done = false;
  bool all_finished = false;  // every pixel's status is 3 or 4
};

// One sample of the current work block. surface_pass 0 blends a radiance sample into the
// accumulation as a running mean; 1 writes the surface-information image. The caller counts the
// sample. `rs_batch_mode` must be 0 on the integrator and commit programs.
Status integrate_work_block(GlRenderer& gl, PagedExportSession& session, const std::atomic<bool>& cancel,
                            std::uint8_t surface_pass);

// A whole text as a decimal floating-point number (optional sign, digits with optional fraction and
// exponent, or the words for infinity and not-a-number; no blanks): (false, 0) when it is not one.
std::pair<bool, double> parse_env_f64(std::string_view text);

// Makes texture unit 6 active with `texture` bound as a 2D array there, and points the program's
// `state_image` (when it has one) at it.
void bind_state_image(GlRenderer& gl, std::uint32_t program, std::uint32_t texture);

enum class StateCopy {
  kPrimaryHit,   // layers 17, 18 into memo layer 0
  kQueryResult,  // layers 3, 4 into memo layer `memo_layer` (replay form)
};

// Copies two layers of `state_texture` into memo_array_a and memo_array_b over the whole block.
void copy_state_attachments(PagedExportSession& session, GlRenderer& gl, std::uint32_t state_texture, StateCopy use,
                            std::uint32_t memo_layer = 0);

// ---- The steps of a round (exposed for tests) ----

// A compact feedback read as the integrator sees it; fails when any pixel was invalid.
Result<FeedbackSummary> summarize_compact_feedback(const CompactFeedback& feedback);

// The legacy read-back: layer 5 of every pixel (page, status, visibility, reserved).
Result<FeedbackSummary> summarize_layer5(const std::vector<float>& layer5, std::uint32_t width, std::uint32_t height);

// Whether the next round draws through the point queue.
bool next_use_point_queue(std::uint32_t done, std::uint32_t width, std::uint32_t height);

// The round's time target in milliseconds: BRELMANTO_GPU_BATCH_MS (50 when unset or not a finite
// number) clamped to 5..200. Async batches take it as their budget too.
double round_time_target_ms();
// The same in seconds.
double round_time_target();

// Draws per feedback read after a round of `wall` seconds; unchanged while BRELMANTO_COMPUTE_STEPS
// is set.
std::uint32_t adapt_steps_per_feedback(std::uint32_t steps, double wall, bool page_requests);

// Offers the 16 pages of `ordered` after those the page service makes resident in one call
// (`uploads_per_service` of the slot count) to the page worker, without waiting.
void prefetch_pages(PagedExportSession& session, const std::vector<std::int32_t>& ordered);

// The pages the unfinished pixels of a width x height block in `state_texture` walk from next, for the
// page service; empty when the session has no page-use pass.
Result<std::vector<FeedbackEntry>> pending_page_use(PagedExportSession& session, GlRenderer& gl,
                                                    std::uint32_t state_texture, std::uint32_t width,
                                                    std::uint32_t height);

}  // namespace brelmanto
