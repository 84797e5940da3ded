/*
 * Makes requested pages resident in the atlas. service_page_requests first moves finished worker
 * pages into the brick cache, then refreshes the stamps of requested pages that already hold a
 * slot, and uploads missing ones in the order given, each taken from the cache or built on the
 * spot. Each upload picks a slot, writes the levels, runs the optional pre-passes and then updates
 * the slot, stamp and table records; the whole page table goes to its texture at the end.
 * reset_page_residency must size these records before the first service.
 */
#include "paging/page_service.h"

#include "integrator/paged_session.h"

#include <epoxy/gl.h>

#include <chrono>
#include <utility>

#include "paging/bicubic_bounds.h"
#include "paging/tight_bounds.h"
#include "platform/check.h"

namespace brelmanto {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Bicubic bounds in place of levels 1..4 when the session asks for them, then the tight levels.
Result<SourcePage> prepare_page(PagedExportSession& session, SourcePage page) {
  const PagedSource& src = session.source;
  if (session.bicubic_precomputed_bounds) {
    const auto t0 = Clock::now();
    for (PageLevel& level : page.levels) {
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
      // An empty queue only ends the loop; a disconnected one means that no further reply can
      // come.
      disconnected = reply.error() == RecvError::kDisconnected;
      break;
    }
    PageReply r = std::move(reply).value();
    worker.received.insert_or_assign(r.key, std::move(r.result));
  }
  if (disconnected) {
    // Each key still in flight without a reply gets a failure, so the loop over the arrived pages
    // reports the stop instead of leaving the keys waiting.
    for (const PageKey key : worker.in_flight) {
      if (!worker.received.count(key)) worker.received.emplace(key, fail("页面预取线程已停止"));
    }
  }
  std::map<PageKey, Result<SourcePage>> arrived;
  // The replies and their in-flight marks are cleared before the pages are looked at, so an early
  // return below leaves none of them behind for a second pass.
  arrived.swap(worker.received);
  for (const auto& entry : arrived) worker.in_flight.erase(entry.first);

  const std::uint32_t across = pages_across(session.source.level_width);
  for (auto& [key, result] : arrived) {
    if (!result.ok()) return fail(result.error());
    auto prepared = prepare_page(session, std::move(result).value());
    if (!prepared.ok()) return fail(prepared.error());
    ++session.counters.prefetch_page_reads;
    const auto id = static_cast<std::int32_t>(page_key_x(key) + across * page_key_y(key));
    insert_brick(session.brick_cache, id, std::move(prepared).value());
  }
  return {};
}

// A free slot wins, the lowest first; otherwise the occupied slot with the least eviction key
// goes. Needs at least one slot, which the caller checks.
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

// Writes each level into its mip of the array texture the caller has bound. With an offset of 1,
// level 1 goes to mip 0, so the levels must then start at 1.
void upload_levels(const std::vector<PageLevel>& levels, std::uint32_t slot, int mip_offset, PagedExportSession& session,
                   GlRenderer& gl) {
  for (const PageLevel& level : levels) {
    // A page of the wrong shape would make the GL read past its samples.
    CHECK_EQ(level.samples.size(), std::size_t{level.side} * level.side);
    const std::uint32_t token = begin_gpu_stage(session.stage_timers, gl, kStageHeightUpload);
    glTexSubImage3D(GL_TEXTURE_2D_ARRAY, static_cast<GLint>(level.level) - mip_offset, 0, 0, static_cast<GLint>(slot),
                    static_cast<GLsizei>(level.side), static_cast<GLsizei>(level.side), 1, GL_RED, GL_FLOAT,
                    level.samples.data());
    end_gpu_stage(session.stage_timers, gl, kStageHeightUpload, token);
  }
}

// One per-slot pass inside its GPU stage; `seconds` receives its wall time when given.
Status run_pass(PagedExportSession& session, GlRenderer& gl, const PageSlotPassHook& hook, const PageSlotPass& slot,
                std::size_t stage, double* seconds, GLint unit) {
  const auto t0 = Clock::now();
  const std::uint32_t token = begin_gpu_stage(session.stage_timers, gl, stage);
  Status status = hook(session, gl, slot);
  // Closed whatever the hook returned, so the stage begun above has its end on failure too.
  end_gpu_stage(session.stage_timers, gl, stage, token);
  if (seconds) *seconds += seconds_since(t0);
  // The hook may have switched units; the caller's unit comes back before the status is returned.
  glActiveTexture(static_cast<GLenum>(unit));
  return status;
}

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

// Clears the CPU records together, as slots and table entries refer to each other. The page table
// texture keeps its old content until service_page_requests next writes the mirror.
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

// The least key is evicted first: false sorts before true, so unrequested pages go before
// requested ones, then the older stamp, then the lower slot. (false, 9, 3) goes before (true, 2,
// 0). The slot must be occupied.
std::tuple<bool, std::uint64_t, std::uint32_t> slot_eviction_key(const PagedExportSession& session,
                                                                 std::uint32_t slot,
                                                                 const std::vector<std::int32_t>& pages) {
  CHECK(session.slot_pages[slot].has_value());
  const std::int32_t page = *session.slot_pages[slot];
  bool requested = false;
  for (const std::int32_t p : pages) requested = requested || p == page;
  return {requested, session.slot_stamps[slot], slot};
}

Status service_page_requests(PagedExportSession& session, GlRenderer& gl, const std::vector<std::int32_t>& pages) {
  if (session.source_worker) {
    if (Status s = take_worker_replies(session); !s.ok()) return s;
  }

  const std::size_t page_count = session.page_table_mirror.size();
  for (const std::int32_t id : pages) {
    // Checked before the upload loop, which indexes the mirror by id.
    if (id < 0 || static_cast<std::size_t>(id) >= page_count) return fail("源分页请求超出范围");
    for (std::size_t s = 0; s < session.slot_pages.size(); ++s) {
      if (session.slot_pages[s] == id) {
        // Stamps come from one rising clock, shared with the uploads, so no two occupied slots
        // hold the same one.
        session.slot_stamps[s] = ++session.use_clock;
        break;
      }
    }
  }

  const PagedSource& src = session.source;
  const std::uint32_t across = pages_across(src.level_width);
  std::uint32_t uploaded = 0;
  for (const std::int32_t id : pages) {
    // Covers pages resident before the call as well as a repeated id whose upload happened earlier
    // in this loop.
    if (session.page_table_mirror[static_cast<std::size_t>(id)] > 0.0f) continue;
    // The remaining requests must be made again in a later call; the table below is still written.
    if (uploaded == kMaxUploadsPerService) break;
    if (session.slot_pages.empty()) break;
    const std::uint32_t slot = choose_slot(session, pages);
    const std::uint32_t px = static_cast<std::uint32_t>(id) % across;
    const std::uint32_t py = static_cast<std::uint32_t>(id) / across;

    // Taken out here and put back after the upload as the newest entry, so the cache drops first
    // what was uploaded or prefetched longest ago.
    std::optional<SourcePage> page = take_brick(session.brick_cache, id);
    if (page) {
      ++session.counters.cpu_brick_cache_hits;
    } else {
      const auto t0 = Clock::now();
      auto built = build_source_page(session.source, px, py);
      if (!built.ok()) return fail(built.error());
      ++session.counters.source_page_reads;
      session.counters.source_page_read_seconds += seconds_since(t0);
      auto prepared = prepare_page(session, std::move(built).value());
      if (!prepared.ok()) return fail(prepared.error());
      page = std::move(prepared).value();
    }

    const auto t0 = Clock::now();
    GLint unit = GL_TEXTURE0;
    // The caller's active unit, restored after each hook and again before the error check.
    glGetIntegerv(GL_ACTIVE_TEXTURE, &unit);
    glActiveTexture(GL_TEXTURE4);
    glBindTexture(GL_TEXTURE_2D_ARRAY, session.atlas_texture);
    upload_levels(page->levels, slot, 0, session, gl);
    if (session.tight_mip_texture != 0) {
      glBindTexture(GL_TEXTURE_2D_ARRAY, session.tight_mip_texture);
      upload_levels(page->tight_levels, slot, 1, session, gl);
      // Unit 4 holds the atlas again when the pre-passes start.
      glBindTexture(GL_TEXTURE_2D_ARRAY, session.atlas_texture);
    }

    PageSlotPass pass;
    pass.slot = slot;
    pass.page_x = px;
    pass.page_y = py;
    pass.core_x = static_cast<std::int32_t>(px * kPageCore);
    pass.core_y = static_cast<std::int32_t>(py * kPageCore);
    // Signed, since the first page of a row starts at -kPageApron.
    pass.origin_x = pass.core_x - static_cast<std::int32_t>(kPageApron);
    pass.origin_y = pass.core_y - static_cast<std::int32_t>(kPageApron);
    pass.level_width = src.level_width;
    pass.level_height = src.level_height;
    pass.padded_size = src.padded_size;
    pass.geo = src.geo;
    if (Status s = run_pre_passes(session, gl, pass, unit); !s.ok()) return s;

    glActiveTexture(static_cast<GLenum>(unit));
    // GL keeps an error until it is read, so one left by an earlier call is reported here as well.
    if (glGetError() != GL_NO_ERROR) return fail("上传分页高程或紧界失败");

    ++session.counters.gpu_page_uploads;
    // The flag lives from one reset to the next, so a page uploaded, evicted and uploaded again
    // counts once as unique and once as repeated.
    std::uint8_t& seen = session.uploaded_pages[static_cast<std::size_t>(id)];
    if (seen) {
      ++session.counters.repeated_gpu_page_uploads;
    } else {
      seen = 1;
      ++session.counters.unique_gpu_page_uploads;
    }
    session.counters.page_upload_submission_seconds += seconds_since(t0);
    // The evicted page must lose its entry when the slot is reused, or two pages would point at
    // the same layer.
    if (const auto previous = session.slot_pages[slot]) {
      session.page_table_mirror[static_cast<std::size_t>(*previous)] = 0.0f;
    }
    session.slot_pages[slot] = id;
    session.page_table_mirror[static_cast<std::size_t>(id)] = static_cast<float>(slot + 1);
    session.slot_stamps[slot] = ++session.use_clock;
    insert_brick(session.brick_cache, id, std::move(*page));
    ++uploaded;
  }

  const std::uint32_t token = begin_gpu_stage(session.stage_timers, gl, kStageHeightUpload);
  GLint unit = GL_TEXTURE0;
  glGetIntegerv(GL_ACTIVE_TEXTURE, &unit);
  glActiveTexture(GL_TEXTURE9);
  glBindTexture(GL_TEXTURE_2D, session.page_table_texture);
  // The whole mirror goes up in one call, even when no page was uploaded. Its rows of across
  // entries match the page ids, y x across + x.
  glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, static_cast<GLsizei>(across),
                  static_cast<GLsizei>(pages_down(src.level_height)), GL_RED, GL_FLOAT,
                  session.page_table_mirror.data());
  glActiveTexture(static_cast<GLenum>(unit));
  end_gpu_stage(session.stage_timers, gl, kStageHeightUpload, token);
  return {};
}

}  // namespace brelmanto
