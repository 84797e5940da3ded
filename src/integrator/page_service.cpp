/*
 * Turns a list of requested page ids into pages resident in atlas slots. A service call collects
 * prefetched pages, refreshes the use stamps, builds what the brick cache lacks, uploads into free
 * or evicted slots, runs the per-slot passes and finally sends the page table to the GPU.
 * slot_pages maps a slot to its page, page_table_mirror maps a page to slot + 1 with 0 for absent,
 * and the two must change together. reset_page_residency has to size this state before the first
 * service call, and the GL context must be current.
 */
#include "integrator/page_service.h"

#include "integrator/paged_session.h"

#include <epoxy/gl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <system_error>
#include <thread>
#include <utility>

#include "paging/bicubic_bounds.h"
#include "paging/tight_bounds.h"
#include "platform/check.h"

namespace brelmanto {
namespace {

using Clock = std::chrono::steady_clock;

// Counts the calling thread, which builds pages alongside the ones it starts.
constexpr std::size_t kPageBuildThreads = 8;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Bicubic bounds in place of levels 1..4 when the session asks for them, then the tight levels.
Result<SourcePage> prepare_page(PagedExportSession& session, SourcePage page) {
  const PagedSource& src = session.source;
  if (session.bicubic_precomputed_bounds) {
    const auto t0 = Clock::now();
    for (PageLevel& level : page.levels) {
      // Level 0 keeps the samples it was built with; the coarser levels are overwritten with
      // bounds.
      if (level.level == 0) continue;
      level.samples = build_bicubic_bounds(level, page.origin_x, page.origin_y, src.level_width, src.level_height,
                                           src.geo);
    }
    session.counters.bicubic_bound_preparation_cpu_seconds += seconds_since(t0);
  }
  return build_tight_bounds(std::move(page), session.tight_mip_texture != 0, src.level_width, src.level_height, src.geo,
                            session.counters.bicubic_bound_preparation_cpu_seconds);
}

// Moves the worker's replies into the brick cache.
Status take_worker_replies(PagedExportSession& session) {
  SourceWorker& worker = *session.source_worker;
  bool disconnected = false;
  for (;;) {
    auto reply = worker.replies.try_recv();
    if (!reply.ok()) {
      // An empty queue also ends the loop, but just means that nothing more has arrived yet.
      disconnected = reply.error() == RecvError::kDisconnected;
      break;
    }
    PageReply r = std::move(reply).value();
    worker.received.insert_or_assign(r.key, std::move(r.result));
  }
  if (disconnected) {
    // Keys still awaiting a reply will not get one from a stopped worker, so each is given a
    // failure that the loop below reports. A reply that did arrive is kept.
    for (const PageKey key : worker.in_flight) {
      if (!worker.received.count(key)) worker.received.emplace(key, fail("页面预取线程已停止"));
    }
  }
  std::map<PageKey, Result<SourcePage>> arrived;
  arrived.swap(worker.received);
  // Clears the in-flight marks for the whole batch first, so an early error return below leaves
  // none of these keys marked as pending.
  for (const auto& entry : arrived) worker.in_flight.erase(entry.first);

  const std::uint32_t across = pages_across(session.source.level_width);
  for (auto& [key, result] : arrived) {
    if (!result.ok()) return fail(result.error());
    // Row-major page id: with 5 pages across, x = 2 and y = 3 give 17, which build_page splits
    // again into 17 % 5 = 2 and 17 / 5 = 3.
    const auto id = static_cast<std::int32_t>(page_key_x(key) + across * page_key_y(key));
    // A page built here meanwhile is cached already; a second copy would only push others out.
    if (has_brick(session.brick_cache, id)) continue;
    auto prepared = prepare_page(session, std::move(result).value());
    if (!prepared.ok()) return fail(prepared.error());
    ++session.counters.prefetch_page_reads;
    insert_brick(session.brick_cache, id, std::move(prepared).value());
  }
  return {};
}

struct BuiltPage {
  Result<SourcePage> page;
  double seconds = 0.0;  // wall time of the build
};

// Runs on several threads at once in build_missing_pages, so it leaves the session counters alone
// and returns its time for the upload loop to add.
BuiltPage build_page(PagedSource& source, std::int32_t id, std::uint32_t across) {
  const auto t0 = Clock::now();
  const auto page_id = static_cast<std::uint32_t>(id);
  auto page = build_source_page(source, page_id % across, page_id / across);
  return BuiltPage{std::move(page), seconds_since(t0)};
}

// Builds ahead, on several threads, the chosen pages that the brick cache lacks, when they come from
// the level grid (a build from the file goes through the source's chunk cache, one at a time, when the
// upload loop gets to it). The entries of the other pages stay empty.
std::vector<std::optional<BuiltPage>> build_missing_pages(PagedExportSession& session,
                                                          const std::vector<std::int32_t>& chosen) {
  std::vector<std::optional<BuiltPage>> built(chosen.size());
  if (!pages_from_level_grid(session.source)) return built;
  std::vector<std::size_t> missing;
  for (std::size_t k = 0; k < chosen.size(); ++k) {
    if (!has_brick(session.brick_cache, chosen[k])) missing.push_back(k);
  }
  // A single missing page gains nothing from threads; the upload loop builds it.
  if (missing.size() < 2) return built;
  const std::uint32_t across = pages_across(session.source.level_width);
  // The shared counter hands each index to exactly one thread. Each build writes its own element
  // of a vector that is no longer resized, so the results need no lock.
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next++; i < missing.size(); i = next++) {
      built[missing[i]] = build_page(session.source, chosen[missing[i]], across);
    }
  };
  // hardware_concurrency() may return 0, hence the floor of 1. Five missing pages on 16 hardware
  // threads give 5: four started threads and the caller.
  const std::size_t threads = std::min<std::size_t>({missing.size(), kPageBuildThreads,
                                                     std::max(1u, std::thread::hardware_concurrency())});
  std::vector<std::thread> pool;
  try {
    for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(work);
  } catch (const std::system_error&) {
    // No more threads to be had: those started and this one share the builds.
  }
  work();
  // The workers hold references to locals of this function, so they must finish before it returns.
  for (std::thread& t : pool) t.join();
  return built;
}

// Takes the first empty slot, otherwise the occupied one with the smallest eviction key. Needs at
// least one slot; service_page_requests chooses no pages when there are none.
std::uint32_t choose_slot(const PagedExportSession& session, const std::vector<std::int32_t>& pages) {
  const auto n = static_cast<std::uint32_t>(session.slot_pages.size());
  for (std::uint32_t s = 0; s < n; ++s) {
    if (!session.slot_pages[s]) return s;
  }
  std::uint32_t best = 0;
  auto best_key = slot_eviction_key(session, 0, pages);
  for (std::uint32_t s = 1; s < n; ++s) {
    const auto key = slot_eviction_key(session, s, pages);
    if (key < best_key) {
      best = s;
      best_key = key;
    }
  }
  return best;
}

// mip_offset maps page levels to texture mips: the tight texture passes 1 because its mip 0 holds
// level 1, while the atlas passes 0.
void upload_levels(const std::vector<PageLevel>& levels, std::uint32_t slot, int mip_offset) {
  for (const PageLevel& level : levels) {
    // A page of the wrong shape would make the GL read past its samples.
    CHECK_EQ(level.samples.size(), std::size_t{level.side} * level.side);
    glTexSubImage3D(GL_TEXTURE_2D_ARRAY, static_cast<GLint>(level.level) - mip_offset, 0, 0, static_cast<GLint>(slot),
                    static_cast<GLsizei>(level.side), static_cast<GLsizei>(level.side), 1, GL_RED, GL_FLOAT,
                    level.samples.data());
  }
}

// One per-slot pass inside its GPU stage; `seconds` receives its wall time when given.
Status run_pass(PagedExportSession& session, GlRenderer& gl, const PageSlotPassHook& hook, const PageSlotPass& slot,
                std::size_t stage, double* seconds, GLint unit) {
  const auto t0 = Clock::now();
  const std::uint32_t token = begin_gpu_stage(session.stage_timers, gl, stage);
  Status status = hook(session, gl, slot);
  // The stage is closed before the status is returned, so a failing hook does not leave its
  // interval open.
  end_gpu_stage(session.stage_timers, gl, stage, token);
  if (seconds) *seconds += seconds_since(t0);
  // The hook may have switched the active unit; the caller's unit is put back on failure too.
  glActiveTexture(static_cast<GLenum>(unit));
  return status;
}

// Runs the hooks that are set, in a fixed order, and stops at the first failure.
Status run_pre_passes(PagedExportSession& session, GlRenderer& gl, const PageSlotPass& slot, GLint unit) {
  PagePrePasses& passes = session.pre_passes;
  if (passes.leaf_bounds) {
    if (Status s = run_pass(session, gl, passes.leaf_bounds, slot, kStageLeafBoundsPreparation, nullptr, unit); !s.ok())
      return s;
  }
  if (passes.bicubic_rows) {
    if (!session.height_transform.prepared) return fail("Bicubic行缓存须先准备高度变换");
    if (Status s = run_pass(session, gl, passes.bicubic_rows, slot, kStageBicubicRowsPreparation,
                            &session.counters.bicubic_rows_preparation_cpu_seconds, unit);
        !s.ok())
      return s;
  }
  if (passes.geo_merged) {
    if (Status s = run_pass(session, gl, passes.geo_merged, slot, kStageGeoMergedPreparation,
                            &session.counters.geo_merged_preparation_cpu_seconds, unit);
        !s.ok())
      return s;
  }
  if (passes.ancestor_seed) {
    if (Status s = run_pass(session, gl, passes.ancestor_seed, slot, kStageAncestorSeedPreparation,
                            &session.counters.ancestor_seed_preparation_cpu_seconds, unit);
        !s.ok())
      return s;
  }
  return {};
}

}  // namespace

// kMaxUploadsPerService acts as the floor here and 64 as the ceiling: 492 slots give 123, clamped
// to 64. The floor must not exceed 64, or std::clamp is undefined.
std::uint32_t uploads_per_service(std::size_t slots) {
  return static_cast<std::uint32_t>(std::clamp<std::size_t>(slots / 4, kMaxUploadsPerService, 64));
}

// Changes CPU state alone; the GPU page table follows at the end of the next service call.
// Clearing uploaded_pages also restarts the split between unique and repeated uploads.
void reset_page_residency(PagedExportSession& session, std::uint32_t slots) {
  const std::size_t pages = std::size_t{pages_across(session.source.level_width)} *
                            pages_down(session.source.level_height);
  session.slot_pages.assign(slots, std::nullopt);
  session.slot_stamps.assign(slots, 0);
  session.use_clock = 0;
  session.page_table_mirror.assign(pages, 0.0f);
  session.uploaded_pages.assign(pages, 0);
}

std::vector<std::int32_t> resident_pages(const PagedExportSession& session) {
  std::vector<std::int32_t> out;
  for (const auto& p : session.slot_pages) {
    if (p) out.push_back(*p);
  }
  return out;
}

// Tuples compare left to right and false sorts before true, so unrequested pages go first, then
// the oldest stamp, then the lowest slot. Among (true, 3, 0), (false, 9, 1) and (false, 5, 2),
// slot 2 is evicted. The slot must be occupied.
std::tuple<bool, std::uint64_t, std::uint32_t> slot_eviction_key(const PagedExportSession& session,
                                                                 std::uint32_t slot,
                                                                 const std::vector<std::int32_t>& pages) {
  CHECK(session.slot_pages[slot].has_value());
  const std::int32_t page = *session.slot_pages[slot];
  bool requested = false;
  for (const std::int32_t p : pages) requested = requested || p == page;
  return {requested, session.slot_stamps[slot], slot};
}

Status service_page_requests(PagedExportSession& session, GlRenderer& gl, const std::vector<std::int32_t>& pages,
                             const std::vector<FeedbackEntry>& in_use) {
  // Done first so that prefetched pages are already in the brick cache when missing pages are
  // looked for.
  if (session.source_worker) {
    if (Status s = take_worker_replies(session); !s.ok()) return s;
  }

  const std::size_t page_count = session.page_table_mirror.size();
  std::vector<FeedbackEntry> used;
  for (const FeedbackEntry& e : in_use) {
    // Feedback for an absent or out-of-range page is skipped, whereas a bad id in the request list
    // is an error.
    if (e.page >= 0 && static_cast<std::size_t>(e.page) < page_count && session.page_table_mirror[e.page] > 0.0f) {
      used.push_back(e);
    }
  }
  // Ascending counts give the most used page the newest stamp. With the clock at 7, counts of 10
  // and 500 get stamps 8 and 9, so the page with 10 is evicted earlier.
  std::stable_sort(used.begin(), used.end(),
                   [](const FeedbackEntry& a, const FeedbackEntry& b) { return a.count < b.count; });
  for (const FeedbackEntry& e : used) {
    session.slot_stamps[static_cast<std::size_t>(session.page_table_mirror[e.page]) - 1] = ++session.use_clock;
  }

  // Requested pages are stamped after the feedback pages and so rank as newer. The whole list is
  // range-checked here, which lets the code below index by id before anything is uploaded.
  for (const std::int32_t id : pages) {
    if (id < 0 || static_cast<std::size_t>(id) >= page_count) return fail("源分页请求超出范围");
    for (std::size_t s = 0; s < session.slot_pages.size(); ++s) {
      if (session.slot_pages[s] == id) {
        session.slot_stamps[s] = ++session.use_clock;
        break;
      }
    }
  }

  const PagedSource& src = session.source;
  const std::uint32_t across = pages_across(src.level_width);
  std::vector<std::int32_t> chosen;  // the pages this call makes resident, in list order
  if (!session.slot_pages.empty()) {
    const std::uint32_t cap = uploads_per_service(session.slot_pages.size());
    for (const std::int32_t id : pages) {
      // Pages beyond the cap are not uploaded in this call.
      if (chosen.size() == cap) break;
      if (session.page_table_mirror[static_cast<std::size_t>(id)] == 0.0f) chosen.push_back(id);
    }
  }
  std::vector<std::optional<BuiltPage>> built = build_missing_pages(session, chosen);

  std::uint32_t uploaded = 0;
  // One GPU interval for all uploads of the call: a timestamp query between two uploads makes
  // llvmpipe flush and wait for its queue before the second.
  std::uint32_t token = 0;
  for (std::size_t k = 0; k < chosen.size(); ++k) {
    const std::int32_t id = chosen[k];
    // Chosen anew for each page, since the previous upload has changed slot_pages and the stamps.
    const std::uint32_t slot = choose_slot(session, pages);
    const std::uint32_t px = static_cast<std::uint32_t>(id) % across;
    const std::uint32_t py = static_cast<std::uint32_t>(id) / across;

    std::optional<SourcePage> page = take_brick(session.brick_cache, id);
    if (page) {
      ++session.counters.cpu_brick_cache_hits;
    } else {
      // Reached for pages that are not built ahead, and for one that was cached then but has since
      // been pushed out by an insert in this loop.
      if (!built[k]) built[k] = build_page(session.source, id, across);
      if (!built[k]->page.ok()) return fail(built[k]->page.error());
      ++session.counters.source_page_reads;
      // Builds on parallel threads overlap, so this sum can exceed the elapsed time.
      session.counters.source_page_read_seconds += built[k]->seconds;
      auto prepared = prepare_page(session, std::move(built[k]->page).value());
      if (!prepared.ok()) return fail(prepared.error());
      page = std::move(prepared).value();
    }

    const auto t0 = Clock::now();
    GLint unit = GL_TEXTURE0;
    glGetIntegerv(GL_ACTIVE_TEXTURE, &unit);
    glActiveTexture(GL_TEXTURE4);
    glBindTexture(GL_TEXTURE_2D_ARRAY, session.atlas_texture);
    if (uploaded == 0) token = begin_gpu_stage(session.stage_timers, gl, kStageHeightUpload);
    upload_levels(page->levels, slot, 0);
    if (session.tight_mip_texture != 0) {
      glBindTexture(GL_TEXTURE_2D_ARRAY, session.tight_mip_texture);
      upload_levels(page->tight_levels, slot, 1);
      // Unit 4 must hold the atlas again before the per-slot passes run.
      glBindTexture(GL_TEXTURE_2D_ARRAY, session.atlas_texture);
    }

    PageSlotPass pass;
    pass.slot = slot;
    pass.page_x = px;
    pass.page_y = py;
    pass.core_x = static_cast<std::int32_t>(px * kPageCore);
    pass.core_y = static_cast<std::int32_t>(py * kPageCore);
    // Signed on purpose: for the first column and row the core starts at 0, so the origin lies at
    // -kPageApron.
    pass.origin_x = pass.core_x - static_cast<std::int32_t>(kPageApron);
    pass.origin_y = pass.core_y - static_cast<std::int32_t>(kPageApron);
    pass.level_width = src.level_width;
    pass.level_height = src.level_height;
    pass.padded_size = src.padded_size;
    pass.geo = src.geo;
    if (Status s = run_pre_passes(session, gl, pass, unit); !s.ok()) return s;

    glActiveTexture(static_cast<GLenum>(unit));
    // Checked before the tables change, so a page whose upload or passes raised a GL error is not
    // recorded as resident.
    if (glGetError() != GL_NO_ERROR) return fail("上传分页高程或紧界失败");

    ++session.counters.gpu_page_uploads;
    std::uint8_t& seen = session.uploaded_pages[static_cast<std::size_t>(id)];
    if (seen) {
      ++session.counters.repeated_gpu_page_uploads;
    } else {
      seen = 1;
      ++session.counters.unique_gpu_page_uploads;
    }
    session.counters.page_upload_submission_seconds += seconds_since(t0);
    // The evicted page loses its table entry before the slot is reassigned; otherwise two pages
    // would point at the same slot.
    if (const auto previous = session.slot_pages[slot]) {
      session.page_table_mirror[static_cast<std::size_t>(*previous)] = 0.0f;
    }
    session.slot_pages[slot] = id;
    // Slot 0 is stored as 1, because 0 marks an absent page.
    session.page_table_mirror[static_cast<std::size_t>(id)] = static_cast<float>(slot + 1);
    session.slot_stamps[slot] = ++session.use_clock;
    insert_brick(session.brick_cache, id, std::move(*page));
    ++uploaded;
  }

  // Without uploads no interval has been opened yet, and the end call below needs a token.
  if (uploaded == 0) token = begin_gpu_stage(session.stage_timers, gl, kStageHeightUpload);
  GLint unit = GL_TEXTURE0;
  glGetIntegerv(GL_ACTIVE_TEXTURE, &unit);
  glActiveTexture(GL_TEXTURE9);
  glBindTexture(GL_TEXTURE_2D, session.page_table_texture);
  // Sent once after the loop, so evictions and arrivals reach the GPU together, and also when
  // nothing was uploaded, which carries over a reset of the mirror.
  glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, static_cast<GLsizei>(across),
                  static_cast<GLsizei>(pages_down(src.level_height)), GL_RED, GL_FLOAT,
                  session.page_table_mirror.data());
  glActiveTexture(static_cast<GLenum>(unit));
  end_gpu_stage(session.stage_timers, gl, kStageHeightUpload, token);
  return {};
}

}  // namespace brelmanto
