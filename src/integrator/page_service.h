#pragma once
// The page request service of a paged export: after each feedback read, makes up to 16 missing pages
// resident in the page atlas (from the brick cache, the page worker's replies or a build on the
// render thread), refreshes the use stamps of requested resident pages, runs the per-slot
// preparation passes of each uploaded page and publishes the page table.
//
// `PagedExportSession` (integrator/paged_session.h) is the paged export's session record; the page
// cache keeps its residency, CPU page cache and counters there.
#include <cstdint>
#include <functional>
#include <optional>
#include <tuple>
#include <vector>

#include "diagnostics/gpu_stage_timers.h"
#include "paging/compact_feedback.h"
#include "paging/page_atlas.h"
#include "paging/page_feedback.h"
#include "paging/paged_source.h"
#include "paging/source_worker.h"
#include "platform/result.h"

namespace brelmanto {

inline constexpr std::uint32_t kMaxUploadsPerService = 16;

// The pages one call makes resident at most: a quarter of the slots, at least 16 and at most 64.
// Every round of a work block between two calls redraws the block, so a large atlas fills in fewer
// rounds; a quarter leaves the pages of one call room enough never to evict each other.
std::uint32_t uploads_per_service(std::size_t slots);

struct PagedExportSession;

// What a per-slot preparation pass is told about the page just uploaded.
struct PageSlotPass {
  std::uint32_t slot = 0;
  std::uint32_t page_x = 0, page_y = 0;
  std::int32_t core_x = 0, core_y = 0;      // page x 512, page y 512
  std::int32_t origin_x = 0, origin_y = 0;  // core - 64
  std::uint32_t level_width = 0, level_height = 0;
  std::uint32_t padded_size = 0;
  std::uint32_t geo = 0;
};

// A per-slot preparation pass of the integrator: does its GL work for the slot and returns its
// message on failure. It saves and restores the GL state it changes; the service brackets it with
// its GPU stage and wall time.
using PageSlotPassHook = std::function<Status(PagedExportSession&, GlRenderer&, const PageSlotPass&)>;

// The integrator's per-slot passes; an absent hook is a pass that is off.
struct PagePrePasses {
  PageSlotPassHook leaf_bounds;
  PageSlotPassHook bicubic_rows;
  PageSlotPassHook geo_merged;
  PageSlotPassHook ancestor_seed;
};

// The values the bicubic row pass takes from the prepared height transform.
struct HeightTransform {
  bool prepared = false;
  float a = 0.0f, b = 0.0f, c = 0.0f;  // mipmap_size z and w, mipmap_step
};

struct PageServiceCounters {
  std::uint64_t source_page_reads = 0;
  double source_page_read_seconds = 0.0;
  std::uint64_t prefetch_page_reads = 0;  // pages moved from the worker into the brick cache
  std::uint64_t cpu_brick_cache_hits = 0;
  std::uint64_t gpu_page_uploads = 0;
  std::uint64_t unique_gpu_page_uploads = 0;
  std::uint64_t repeated_gpu_page_uploads = 0;
  double page_upload_submission_seconds = 0.0;
  double bicubic_bound_preparation_cpu_seconds = 0.0;
  double bicubic_rows_preparation_cpu_seconds = 0.0;
  double geo_merged_preparation_cpu_seconds = 0.0;
  double ancestor_seed_preparation_cpu_seconds = 0.0;
};


// Empty residency for an atlas of `slots` layers over the session's page grid.
void reset_page_residency(PagedExportSession& session, std::uint32_t slots);

// Page ids of the occupied atlas slots, in slot order.
std::vector<std::int32_t> resident_pages(const PagedExportSession& session);

// The eviction order of an occupied slot: pages this call does not ask for first, least recently
// stamped first, then the lower slot.
std::tuple<bool, std::uint64_t, std::uint32_t> slot_eviction_key(const PagedExportSession& session,
                                                                 std::uint32_t slot,
                                                                 const std::vector<std::int32_t>& pages);

// Serves one ordered list of requested page ids (distinct, most urgent first). On a message the
// export ends with it; pages completed earlier in the call stay recorded.
//
// `in_use` holds the pages that the work block's unfinished pixels will walk from next (with the
// number of pixels; see paging/page_use.h). Before the requests are stamped, the slots of those that
// are resident get fresh stamps, fewest pixels first, so that eviction takes the pages no pending
// work returns to before the pages it does.
Status service_page_requests(PagedExportSession& session, GlRenderer& gl, const std::vector<std::int32_t>& pages,
                             const std::vector<FeedbackEntry>& in_use = {});

}  // namespace brelmanto
