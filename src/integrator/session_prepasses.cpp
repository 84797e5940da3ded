/*
 * Builds the optional acceleration data of a paged session and installs the hooks that compute its
 * per-page parts. Each switch has its own block with the same course: time the build, add the time
 * to the session, stop on an error, then hand the result to the session. The first two blocks also
 * set a hook that receives the session again on each call.
 */
#include "integrator/session_prepasses.h"

#include <chrono>
#include <cstdint>

#include "integrator/ancestor_seed.h"
#include "integrator/directional_skip.h"
#include "integrator/geo_merged.h"
#include "integrator/paged_session.h"
#include "integrator/paged_switches.h"
#include "integrator/page_service.h"

namespace brelmanto {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::int32_t page_id(const PagedExportSession& session, const PageSlotPass& pass) {
  // Rounds up to whole pages of 512: a level 1000 wide has 2 pages across, so page (1, 1) gets id
  // 1 * 2 + 1 = 3.
  const std::uint32_t across = (session.source.level_width + 511) / 512;
  return static_cast<std::int32_t>(pass.page_y * across + pass.page_x);
}

}  // namespace

Status build_session_prepasses(PagedExportSession& s, GlRenderer& gl, const PagedSwitches& switches) {
  const PagedSource& src = s.source;
  const auto slots = static_cast<std::uint32_t>(s.slot_pages.size());

  if (switches.geo_merged_on) {
    const auto t0 = Clock::now();
    auto merged = build_geo_merged(gl, src.level_width, src.level_height, src.padded_size, s.atlas_texture,
                                   s.coarse_texture, slots, s.stage_timers);
    // Added before the result is checked, so a failed build still counts in the time.
    s.geo_merged_seconds += seconds_since(t0);
    if (!merged.ok()) return fail(merged.error());
    s.geo_merged = hold_geo_merged(gl, std::move(merged).value());
    // The lambda captures nothing; it finds its data through the session passed in.
    s.pre_passes.geo_merged = [](PagedExportSession& session, GlRenderer& renderer, const PageSlotPass& pass) {
      return compute_geo_merged_page(session, renderer, page_id(session, pass), pass.slot);
    };
  }

  if (switches.ancestor_seed_on) {
    const auto t0 = Clock::now();
    auto seed = allocate_ancestor_seed(gl, slots, src.padded_size);
    s.ancestor_seed_seconds += seconds_since(t0);
    if (!seed.ok()) return fail(seed.error());
    s.ancestor_seed = hold_ancestor_seed(gl, std::move(seed).value());
    s.pre_passes.ancestor_seed = [](PagedExportSession& session, GlRenderer& renderer, const PageSlotPass& pass) {
      return compute_ancestor_seed_page(session, renderer, page_id(session, pass), pass.slot);
    };
  }

  if (switches.directional_skip_on) {
    const auto t0 = Clock::now();
    auto field = build_directional_skip_field(gl, src.level_width, src.level_height, src.padded_size,
                                              s.coarse_texture, s.stage_timers);
    s.directional_skip_seconds += seconds_since(t0);
    if (!field.ok()) return fail(field.error());
    // No page hook is set here: the field is built once for the whole level.
    s.directional_skip = hold_directional_skip_field(gl, std::move(field).value());
  }
  return {};
}

}  // namespace brelmanto
