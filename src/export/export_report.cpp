/*
 * Turns a finished paged export session into a JSON performance report and then releases the
 * session's GL objects and page worker. finish_export_report sets the order: collect pending GPU
 * timings, give the viewport its target back, write a last progress snapshot, build and write the
 * report, tear down. The report has to come before the teardown because it reads counters, texture
 * names and optional parts that the teardown clears. The helpers that build its sections read the
 * session, a small OptionalPartFacts copy and the named switches. Both finishing functions take
 * ownership of the session and need a current GL context.
 */
#include "export/export_report.h"

#include <epoxy/gl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <set>
#include <string_view>
#include <utility>

#include "integrator/bicubic_profile.h"
#include "diagnostics/diagnostic_files.h"
#include "integrator/session_progress.h"
#include "integrator/visibility_probe.h"
#include "integrator/walk_profile.h"
#include "integrator/async_active_queue.h"
#include "integrator/source_async.h"
#include "integrator/ancestor_seed.h"
#include "integrator/directional_skip.h"
#include "integrator/geo_merged.h"
#include "integrator/active_queue.h"
#include "integrator/batch_control.h"
#include "integrator/paged_session.h"
#include "core/switches.h"
#include "integrator/phase_queue.h"
#include "integrator/wavefront_runtime.h"
#include "integrator/work_block.h"
#include "paging/compact_feedback.h"
#include "paging/page_atlas.h"
#include "paging/source_worker.h"
#include "viewport/gl_renderer.h"

namespace brelmanto {
namespace {

using nlohmann::json;

// Fixed sizes of the per-slot extras and of the buffers the report prints.
constexpr std::uint64_t kBaseSlotBytes = 2182400;
// The base size plus the tight extra: 2182400 + 544000 = 2726400. height_cache_budget_bytes uses
// it in place of the base size, so the three values have to change together.
constexpr std::uint64_t kTightSlotBytes = 2726400;
constexpr std::uint64_t kTightExtraSlotBytes = 544000;
constexpr std::uint64_t kLeafBoundsSlotBytes = 1638400;
constexpr std::uint64_t kRowCacheSlotBytes = 4243584;
// Counted per layer of the merged part, not per page slot. It equals the tight extra in value but
// is a separate constant, so a change to one does not carry over to the other.
constexpr std::uint64_t kGeoMergedSlotBytes = 544000;
// Multiplied by the part's own layer count, both in its report section and in the cache budget.
constexpr std::uint64_t kAncestorSeedSlotBytes = 6400;
// The sum of the two sizes that async_active_queue prints as literals, 524288 + 262160 = 786448; a
// change to one of them has to be made here as well.
constexpr std::uint64_t kAsyncActiveQueueBytes = 786448;

// --- Sizes ---------------------------------------------------------------------------------------

// Sum of bytes_per_texel x m² over m = n/32, n/64, ..., 1.
std::uint64_t pyramid_bytes(std::uint32_t n, std::uint64_t bytes_per_texel) {
  std::uint64_t sum = 0;
  // For n = 1024 and 4 bytes, m runs 32, 16, 8, 4, 2, 1; the squares add up to 1365 and the result
  // is 5460. A side below 32 starts at m = 0 and gives 0. The 64-bit m keeps the squares from
  // wrapping at 32 bits.
  for (std::uint64_t m = n / 32; m >= 1; m /= 2) sum += bytes_per_texel * m * m;
  return sum;
}

// The pyramid is counted once and the slot extra once per layer. The report section and the cache
// budget both call this, so their figures agree.
std::uint64_t geo_merged_gpu_bytes(const OptionalPartFacts::GeoMerged& g) {
  return pyramid_bytes(g.pyramid_side, 4) + kGeoMergedSlotBytes * g.layers;
}

std::uint64_t wavefront_actual_bytes(const OptionalPartFacts::Wavefront& w) {
  // The sample table counts in any case; the lane state and the lane queue add their share only
  // when the runtime has them.
  std::uint64_t bytes = w.sample_table_bytes;
  // The cast widens the product to 64 bits before the height comes in. A 512 by 256 extent adds 16
  // x 512 x 256 = 2097152 bytes.
  if (w.lane_state_extent) bytes += 16 * std::uint64_t{w.lane_state_extent->first} * w.lane_state_extent->second;
  // A fixed 1120 bytes plus 16 for each entry: a capacity of 65536 adds 1049696.
  if (w.lane_queue_capacity) bytes += 1120 + 16 * *w.lane_queue_capacity;
  return bytes;
}

// --- Feature objects ---------------------------------------------------------------------------

// `word` names the switch BRELMANTO_<word>.
json program_variant(const char* word, const char* scope) {
  // The state comes from the switch as it reads when the report is built, not from the session.
  // The extra memory is a fixed 0 for the variants reported this way.
  return json{{"enabled", read_on_switch(word)}, {"extra_gpu_memory_bytes", 0}, {"scope", scope}};
}

json boundary_activity(const PagedCounters::BoundaryActivity& b) {
  // What the feedback counted as neither done, waiting nor active; a sum past the capacity (or
  // past 64 bits) leaves nothing.
  std::uint64_t invalid = 0;
  std::uint64_t sum = 0;
  // The second addition is skipped if the first overflows, and sum then holds a wrapped value.
  // That is why the flag is tested before sum is compared with the capacity.
  const bool overflow = __builtin_add_overflow(b.done, b.waiting, &sum) || __builtin_add_overflow(sum, b.active, &sum);
  // With capacity 100 and counts of 60 done, 20 waiting and 15 active, 5 are left as invalid. With
  // 25 active the sum is 105, past the capacity, and invalid stays 0.
  if (!overflow && sum <= b.capacity) invalid = b.capacity - sum;
  return json{{"active", b.active},
              {"capacity", b.capacity},
              {"done", b.done},
              {"invalid", invalid},
              {"scope", "candidate-end GPU state counts; includes retries, not per-Draw activity"},
              {"waiting", b.waiting}};
}

json draw_activity(const PagedExportSession& s, const OptionalPartFacts& parts) {
  const auto& d = s.counters.draw_activity;
  // An unset switch counts as "sample". A word other than "off" or "on" keeps the default
  // probability below and is printed as it was given.
  const std::string mode = read_word_switch("DRAW_ACTIVITY").value_or("sample");
  const bool phase_queue = parts.phase_queue_capacity.has_value();
  // The sampled default is 1/64, while a phase queue measures with probability 1. The words "off"
  // and "on" replace either value.
  double probability = phase_queue ? 1.0 : 0.015625;
  if (mode == "off") probability = 0.0;
  if (mode == "on") probability = 1.0;
  // These three start without a value, so each branch below has to set all of them; a new branch
  // must do the same.
  const char* method;
  const char* sampling_scope;
  const char* scope;
  // The async program is tested first, so a session that also has a phase queue is described by
  // the async texts.
  if (s.async_program != 0) {
    method = "first async Draw of each tile, then deterministic hash of Draw ordinal; on measures all, off measures none";
    sampling_scope = "async integration/commit pairs; unbatched first sample excluded";
    scope =
        "pre-Draw eligible pixels: unfinished cursor and uninitialized, ready, or pending commit; missing-page waits "
        "excluded. Diagnostic mode does not change topology; AsyncActiveQueue explicitly selects indirect POINTS, "
        "otherwise dense triangles; not hardware occupancy";
  } else if (phase_queue) {
    method = "all four indirect phase commands per classification snapshot";
    sampling_scope = "phase POINTS Draws; initialization triangles and unbatched first sample excluded";
    scope =
        "queued pixels / dense-equivalent capacity (4*tile_pixels per snapshot); mutually exclusive queues imply ratio "
        "<=25%; not hardware occupancy";
  } else {
    method = "first batch then deterministic hash of Draw ordinal";
    sampling_scope = "batch draws; unbatched first sample excluded";
    scope =
        "GPU eligibility before sampled Draws; sample mode does not change draw topology; on measures every Draw and "
        "enables indirect resumed draws";
  }
  // The ratio stays null when no capacity was measured, which avoids a division by zero and keeps
  // "not measured" apart from a true 0. 250 active pixels of 1000 give 0.25; report_seconds is
  // used here just to format the number.
  json ratio = nullptr;
  if (d.pixel_capacity != 0) {
    ratio = report_seconds(static_cast<double>(d.active_pixels) / static_cast<double>(d.pixel_capacity));
  }
  return json{{"active_pixels", d.active_pixels},
              {"measured_draws", d.measured_draws},
              {"mode", mode},
              {"pixel_capacity", d.pixel_capacity},
              {"ratio", ratio},
              {"sampling_method", method},
              {"sampling_probability", probability},
              {"sampling_scope", sampling_scope},
              {"scope", scope},
              {"zero_active_draws", d.zero_active_draws}};
}

json async_gpu_timing_scope(const PagedExportSession& s) {
  // The default text holds for a plain integrator Draw. The first match below replaces it, in the
  // order fresh program, pair program, fused commit switch, so the switch has no effect on the
  // text when one of the split programs exists.
  const char* integration = "integrator Draw and its image/storage/texture barrier";
  if (s.fresh_program != 0) {
    integration =
        "Fresh and Resume full-screen Fragment Draws; both may emit ordered fixed-function blend; "
        "image/storage/texture barrier between passes";
  } else if (s.pair_world_program != 0) {
    integration =
        "WORLD and OTHER full-screen Fragment Draws with ordered OTHER blend and image/storage/texture barriers";
  } else if (read_on_switch("ASYNC_FUSED_COMMIT")) {
    integration = "integrator Draw plus fused ordered blend and its image/storage/texture barrier";
  }
  return json{
      {"batch_commit", "independent commit commands only; fused commit remains part of batch_integration"},
      {"batch_controller", "progress reduction dispatch plus sampled eligibility diagnostic dispatches"},
      {"batch_integration", integration},
      {"batch_state_reduction", "compact state reduction dispatch"},
      {"child_mode", "detailed only; default coarse excludes child queries before collection/allocation"},
      {"parent_scope",
       "sample_batch includes children and intervening GPU command gaps; children are not an additive wall-clock "
       "decomposition"}};
}

json bicubic_row_cache(const PagedExportSession& s, const ExportReportContext& context) {
  // The texture's presence decides, not a switch, so the section tells what the session really
  // holds. The extra is per slot: 100 slots give 424358400 bytes.
  const bool enabled = s.row_cache_texture != 0;
  const std::uint64_t extra = enabled ? kRowCacheSlotBytes : 0;
  const HeightTransform& t = s.height_transform;
  json transform = nullptr;
  // The coefficients are printed only once they have been prepared; before that the entry is null
  // rather than three meaningless numbers.
  if (t.prepared) transform = json::array({report_seconds(t.a), report_seconds(t.b), report_seconds(t.c)});
  return json{
      {"enabled", enabled},
      {"extra_slot_bytes", extra},
      {"gpu_memory_bytes", extra * s.slot_pages.size()},
      {"height_transform", transform},
      {"preparation_cpu_scope",
       "shader compilation, texture allocation and build command submission; GPU intervals are "
       "bicubic_rows_preparation"},
      {"preparation_cpu_seconds",
       report_seconds(s.row_cache_seconds + s.counters.bicubic_rows_preparation_cpu_seconds)},
      {"quantized", t.prepared && context.height_step > 0.0f},
      {"step_scope", "actual uniform when quantized; unused positive placeholder otherwise"}};
}

json directional_skip(const PagedExportSession& s, const OptionalPartFacts& parts) {
  // The padded size is present only if the part exists, so it serves as the enabled flag too. A
  // size of 1024 at 32 bytes per texel gives 43680, the same figure that height_cache_budget_bytes
  // adds.
  const auto& padded = parts.directional_skip_padded_size;
  return json{{"default", "off"},
              {"enabled", padded.has_value()},
              {"gpu_memory_bytes", padded ? pyramid_bytes(*padded, 32) : 0},
              {"gpu_preparation_stage", "directional_skip_preparation"},
              {"preparation_cpu_seconds", report_seconds(s.directional_skip_seconds)},
              {"scope",
               "Geo Bilinear shadow coarse LOD>=5 directional rectangle cached across original microsteps; no direct "
               "cursor jump or new page demand"}};
}

json ancestor_seed(const PagedExportSession& s, const OptionalPartFacts& parts) {
  const bool enabled = parts.ancestor_seed_layers.has_value();
  const bool leaf_bounds = s.leaf_bounds_texture != 0;
  // Null when the part is off, otherwise 12 beside leaf bounds and 10 without them. The numbers
  // are literals here, not read from the session, so they have to follow a change of the binding.
  json unit = nullptr;
  if (enabled) unit = leaf_bounds ? 12 : 10;
  return json{
      {"enabled", enabled},
      {"extra_slot_bytes", enabled ? kAncestorSeedSlotBytes : 0},
      {"gpu_memory_bytes", enabled ? kAncestorSeedSlotBytes * *parts.ancestor_seed_layers : 0},
      {"preparation_cpu_scope",
       "shader compilation, allocation and command submission; GPU execution overlaps; GPU intervals are "
       "ancestor_seed_preparation"},
      {"preparation_cpu_seconds",
       report_seconds(s.ancestor_seed_seconds + s.counters.ancestor_seed_preparation_cpu_seconds)},
      {"scope",
       "new-query resident-page ancestor descent only; no additional rejection or page demand; quantify saved nodes "
       "with WalkProfile"},
      {"texture_unit", unit},
      {"with_leaf_bounds", enabled && leaf_bounds}};
}

json geo_merged(const PagedExportSession& s, const OptionalPartFacts& parts) {
  // A missing part keeps all keys and reports zeros, so readers find the same shape in each
  // report. coarse_bytes is worked out from the source's padded size, the total from the side and
  // layers recorded in the part.
  const auto& g = parts.geo_merged;
  return json{
      {"coarse_bytes", g ? pyramid_bytes(s.source.padded_size, 4) : 0},
      {"enabled", g.has_value()},
      {"extra_slot_bytes", g ? kGeoMergedSlotBytes : 0},
      {"gpu_memory_bytes", g ? geo_merged_gpu_bytes(*g) : 0},
      {"preparation_cpu_scope",
       "shader compilation, allocation and command submission; GPU execution overlaps; GPU intervals are "
       "geo_merged_preparation"},
      {"preparation_cpu_seconds",
       report_seconds(s.geo_merged_seconds + s.counters.geo_merged_preparation_cpu_seconds)},
      {"semantics", "old_geo_max_only_no_extra_rejection"}};
}

json phase_queue(const PagedExportSession& s, const OptionalPartFacts& parts) {
  const auto& capacity = parts.phase_queue_capacity;
  // A fixed 128 bytes plus 16 for each entry: a capacity of 65536 gives 1048704. Without a queue
  // the size is 0, but the integrator and rounds entries are still filled in.
  return json{{"bytes", capacity ? 128 + 16 * *capacity : 0},
              {"enabled", capacity.has_value()},
              {"integrator", s.phase_compute ? "compute_stage_specialized" : "fragment_stage_specialized"},
              {"rounds", s.counters.phase_queue_rounds}};
}

json sample_wavefront(const PagedExportSession& s, const OptionalPartFacts& parts) {
  const auto& w = parts.wavefront;
  // The fused switch is tested before the pair switch, so with both on the partition reads as
  // fused. Whether the wavefront ran at all is told by enabled, which depends on the runtime
  // record and not on these switches.
  const bool fused = read_on_switch("WAVEFRONT_FUSED");
  const char* partition = fused                                 ? "fused original state machine"
                          : read_on_switch("WAVEFRONT_PAIR") ? "WORLD / fused OTHER"
                                                                : "WORLD / SURFACE / SHADOW / SCATTER";
  return json{{"actual_bytes", w ? wavefront_actual_bytes(*w) : 0},
              {"blocks", w ? w->blocks : 0},
              {"committed_samples", w ? w->committed_samples : 0},
              {"draw_scope", "includes initialization and zero-count indirect commands; excludes ordered commit"},
              {"enabled", w.has_value()},
              {"integrator", fused ? "fragment_fused_continuation" : "fragment_stage_specialized"},
              {"lanes", 4},
              {"reserved_bytes", s.reserved_bytes},
              {"sample_commit", "original ordered constant alpha"},
              {"stage_partition", partition},
              {"submitted_integration_draws", w ? w->submitted_integration_draws : 0}};
}

json independent_pixel_samples(const PagedExportSession& s, const OptionalPartFacts& parts) {
  const auto& a = parts.async_samples;
  // The buffer size is 16 bytes, 8 for each sample of capacity and 4 for each table entry: 65536
  // and 512 give 16 + 524288 + 2048 = 526352. enabled follows the program instead of the buffers.
  return json{{"async_fresh_split", s.fresh_program != 0},
              {"async_phase_pair", s.pair_world_program != 0},
              {"bytes", a ? 16 + 8 * a->sample_capacity + 4 * a->table_entries : 0},
              {"committed_pixel_samples_after_first", s.counters.committed_pixel_samples_after_first},
              {"enabled", s.async_program != 0},
              {"integration_draws", s.counters.integration_draws},
              {"scope",
               "sample zero and primary memo retain original path; independent per-pixel cursors thereafter; original "
               "CPU random/alpha table and ordered dual-source fixed-function blending"}};
}

json async_active_queue(const PagedExportSession& s, const OptionalPartFacts& parts) {
  const bool packed = read_on_switch("ASYNC_PACKED_QUEUE");
  // This flag drives enabled and reserved_bytes, while actual_bytes depends on the resources
  // existing. A session with the flag on but no resources therefore shows 786448 reserved and 0
  // actual.
  const bool enabled = s.async_active_queue_on;
  return json{
      {"actual_bytes", parts.async_active_queue_resources ? kAsyncActiveQueueBytes : 0},
      {"capture_gpu_timing", "memo_copy stage, once per tile outside sample_batch"},
      {"coordinate_scope",
       "Geo only, output_tile absent; original raster varying captured once per tile in RG32F (original Geo jitter "
       "zero), fetched only for sample_ray initialization; original pixel centers"},
      {"dispatch_scope", "one command reset plus one eligibility scan per integration Draw; no CPU queue readback"},
      {"enabled", enabled},
      {"integrator", packed ? "packed eligible prefix on full TRIANGLES; original nonfused rs_run and independent "
                              "fixed-function commit"
                            : "unchanged async fused Fragment, one indirect POINTS Draw; original rs_run phase and "
                              "traversal limits"},
      {"interpolated_st_bytes", 524288},
      {"packed", packed},
      {"queue_builds", s.counters.queue_builds},
      {"queue_bytes", 262160},
      {"queue_gpu_timing", "sample_batch_queue only in detailed timer mode; parent sample_batch includes queue "
                           "construction"},
      {"reserved_bytes", enabled ? kAsyncActiveQueueBytes : 0}};
}


// --- Teardown ------------------------------------------------------------------------------------

// Deletes each GL name once and clears the member that held it.
class GlDeleter {
 public:
  // One GL name can sit in a session member and again in the gl_names lists. insert reports true
  // only at the first sight of a name, so a later holder is cleared without another delete call.
  // This matters because GL may hand a freed name out again.
  void texture(std::uint32_t& name) {
    if (name != 0 && textures_.insert(name).second) {
      const GLuint n = name;
      glDeleteTextures(1, &n);
    }
    name = 0;
  }
  void program(std::uint32_t& name) {
    // The name goes into the set before the delete, so the same program reached through another
    // member is passed over.
    if (name != 0 && programs_.insert(name).second) glDeleteProgram(name);
    name = 0;
  }
  void framebuffer(std::uint32_t& name) {
    if (name != 0 && framebuffers_.insert(name).second) {
      const GLuint n = name;
      glDeleteFramebuffers(1, &n);
    }
    name = 0;
  }
  // A program that its owner's drop function deletes.
  void dropped_program(std::uint32_t name) {
    // Takes the name by value and leaves the owner's field alone, since the owner's drop function
    // still has to read it. Marking the name keeps the later sweep from deleting that program a
    // second time.
    if (name != 0) programs_.insert(name);
  }

 private:
  // One set per kind of object, because GL numbers textures, programs and framebuffers separately:
  // texture 5 and program 5 are different objects and both need their delete.
  std::set<std::uint32_t> textures_, programs_, framebuffers_;
};

// Groups whose records live with their owners: releasing the session's reference here deletes the
// GL objects of a part whose holder does so, in the teardown's order.
template <typename Part>
void drop_owned_part(std::shared_ptr<Part>& part) {
  part.reset();
}

}  // namespace

// -------------------------------------------------------------------------------------------------

OptionalPartFacts optional_part_facts(const PagedExportSession& session) {
  // Copies plain numbers out of the optional parts, so the report helpers need no access to the
  // part records. A part that does not exist leaves its field empty, which the helpers read as
  // disabled.
  OptionalPartFacts facts;
  if (session.active_queue) facts.active_queue_capacity = session.active_queue->capacity;
  if (session.phase_queue) facts.phase_queue_capacity = session.phase_queue->capacity;
  facts.async_active_queue_resources = session.async_active_queue != nullptr;
  if (const AsyncSampleBuffers* b = session.async_sample_buffers.get()) {
    // The table entry count is target times stride, widened to 64 bits before the multiplication
    // so that large exports do not wrap.
    facts.async_samples = OptionalPartFacts::AsyncSamples{b->capacity, std::uint64_t{b->target} * b->stride};
  }
  if (const WavefrontRuntime* w = session.wavefront_runtime.get()) {
    OptionalPartFacts::Wavefront f;
    // The runtime can exist without a layout or a queue. Their fields then stay empty, and
    // wavefront_actual_bytes leaves those shares out.
    if (w->layout) f.lane_state_extent = std::pair{w->layout->state_width, w->layout->state_height};
    f.sample_table_bytes = w->table_bytes;
    if (w->queue) f.lane_queue_capacity = w->queue->capacity;
    f.blocks = w->blocks;
    f.committed_samples = w->committed_samples;
    f.submitted_integration_draws = w->submitted_integration_draws;
    facts.wavefront = f;
  }
  if (session.directional_skip) facts.directional_skip_padded_size = session.directional_skip->padded;
  if (session.geo_merged) {
    facts.geo_merged = OptionalPartFacts::GeoMerged{session.geo_merged->padded, session.geo_merged->layers};
  }
  if (session.ancestor_seed) facts.ancestor_seed_layers = session.ancestor_seed->layers;
  return facts;
}

std::uint64_t height_cache_budget_bytes(const PagedExportSession& s, const OptionalPartFacts& parts) {
  // The tight size replaces the base size because it already contains it; leaf bounds and row
  // cache are added on top. Tight plus leaf bounds gives 2726400 + 1638400 = 4364800 per slot, or
  // 436480000 for 100 slots.
  std::uint64_t per_slot = s.tight_mip_texture != 0 ? kTightSlotBytes : kBaseSlotBytes;
  if (s.leaf_bounds_texture != 0) per_slot += kLeafBoundsSlotBytes;
  if (s.row_cache_texture != 0) per_slot += kRowCacheSlotBytes;
  std::uint64_t total = per_slot * s.slot_pages.size() + s.tight_coarse_bytes;
  // From here on the parts are added once with their own layer or pyramid sizes; multiplying them
  // by the slot count would count them many times over.
  if (parts.geo_merged) total += geo_merged_gpu_bytes(*parts.geo_merged);
  if (parts.ancestor_seed_layers) total += kAncestorSeedSlotBytes * *parts.ancestor_seed_layers;
  if (parts.directional_skip_padded_size) total += pyramid_bytes(*parts.directional_skip_padded_size, 32);
  return total;
}

// Has to run while the diagnostic objects still exist, since teardown_paged_session drops them. A
// diagnostic that was not set up is passed on as a null pointer.
void read_diagnostic_objects(const PagedExportSession& s, ExportReportContext& context) {
  const bool clock = read_on_switch("WALK_CLOCK");
  context.visibility_probe = read_visibility_probe_report(s.visibility_diagnostics.get(), clock);
  context.walk_profile = read_walk_profile_report(s.walk_profile.get());
}

std::filesystem::path export_performance_report_path(std::chrono::system_clock::time_point now) {
  // Process id and milliseconds together keep the names of parallel processes and of successive
  // exports apart.
  return diagnostic_file_path("Brelmanto-export-performance-" + std::to_string(::getpid()) + "-" +
                              std::to_string(unix_millis(now)) + ".json");
}

json build_export_performance_report(const PagedExportSession& s, const ExportReportContext& context) {
  const PagedCounters& c = s.counters;
  const OptionalPartFacts& parts = context.parts;
  const std::uint64_t slots = s.slot_pages.size();
  std::uint64_t occupied = 0;
  // Slots without a page are left out, so the count can be compared with the page table further
  // down.
  for (const auto& page : s.slot_pages) occupied += page.has_value() ? 1 : 0;
  const auto stack = read_word_switch("BICUBIC_STACK");

  // nlohmann::json sorts object keys itself, so the order of these statements does not change the
  // output. Assigning a key twice would silently keep the last value.
  json r = json::object();
  // 16 bytes plus 4 for each entry: a capacity of 65536 gives 262160.
  r["active_queue_bytes"] = parts.active_queue_capacity ? 16 + 4 * *parts.active_queue_capacity : 0;
  // Compares two counts and does not look up single pages, so it relies on a page taking no more
  // than one slot.
  r["all_pages_resident"] = occupied == s.page_table_mirror.size();
  r["ancestor_seed"] = ancestor_seed(s, parts);
  r["async_active_queue"] = async_active_queue(s, parts);
  r["async_elide_completed_store"] = program_variant(
      "ASYNC_ELIDE_COMPLETED_STORE",
      "fused non-final samples skip redundant DONE/radiance image stores; final sample retains state; resume skips "
      "overwritten layer5 load");
  r["async_gpu_timing_scope"] = async_gpu_timing_scope(s);
  r["async_matte_state_elision"] = program_variant(
      "ASYNC_MATTE_STATE_ELISION",
      "only MATTE phase5/6 loads and persists private layers15/16; ordinary paths retain prior image contents; "
      "original rs_run unchanged");
  r["available_gpu_bytes_at_preparation"] = s.available_gpu_bytes_at_preparation;
  // Adds the time stored in the session to the time gathered in the counters; either one alone
  // would leave out part of the work.
  r["bicubic_bound_preparation_cpu_seconds"] =
      report_seconds(s.bicubic_bounds_seconds + c.bicubic_bound_preparation_cpu_seconds);
  r["bicubic_leaf_bounds"] = json{{"enabled", s.leaf_bounds_texture != 0},
                                  {"extra_slot_bytes", s.leaf_bounds_texture != 0 ? kLeafBoundsSlotBytes : 0}};
  r["bicubic_patch_gather"] = program_variant(
      "BICUBIC_PATCH_GATHER",
      "integer internal raw 4x4 footprint via four gathers; boundary fallback original bc_raw; original height "
      "transform and both Bezier conversions remain local");
  r["bicubic_precomputed_bounds"] = s.bicubic_precomputed_bounds;
  r["bicubic_profile"] = read_bicubic_profile_report(s);
  r["bicubic_root_coefficient_rebuild"] = json{
      {"dynamic_key_bytes", 100},
      {"enabled", read_on_switch("BICUBIC_ROOT_REBUILD")},
      {"production_split_counters", false},
      {"rebuild_cost_bound", "extra split count E=sum(depth of popped right keys), <=24*R; no speed claim"},
      {"removed_dynamic_coefficient_bytes", 700},
      {"scope", "isolator only; original monotone fast path and explicit ShadowAnyRoot candidate unchanged"}};
  // An unset stack switch is an empty optional, which compares unequal to "left", so the keys
  // count as on unless that word was given.
  r["bicubic_root_dyadic_keys"] = read_on_switch("BICUBIC_ROOT_KEYS") && stack != "left";
  r["bicubic_root_precheck"] = read_on_switch("BICUBIC_ROOT_PRECHECK");
  r["bicubic_row_cache"] = bicubic_row_cache(s, context);
  r["bicubic_stack_variant"] = stack.value_or("original");
  r["bilinear_leaf_gather"] = program_variant(
      "BILINEAR_LEAF_GATHER",
      "LOD0 integer interior 2x2 raw footprint only; all other calls retain original four heightLod samples");
  r["boundary_activity"] = boundary_activity(c.boundary_activity);
  r["build_identity"] = kReportBuildIdentity;
  r["compact_feedback"] = s.compact_feedback.has_value();
  r["completed_pixel_samples"] = c.completed_pixel_samples;
  r["compute_integrator"] = s.compute_form;
  r["compute_steps_per_feedback"] = s.compute_steps_per_feedback;
  // Null instead of 0 when the session does not use the compute form, so that the size is not
  // taken for a real one.
  r["compute_workgroup_size"] = s.compute_form ? json(256) : json(nullptr);
  r["cpu_brick_cache_budget_bytes"] = s.brick_cache.budget_bytes;
  r["cpu_brick_cache_bytes"] = brick_cache_bytes(s.brick_cache);
  r["cpu_brick_cache_hits"] = c.cpu_brick_cache_hits;
  r["diagnostic_test"] = diagnostic_test_source();
  r["direct_resident_integrator"] = false;
  r["directional_skip"] = directional_skip(s, parts);
  r["draw_activity"] = draw_activity(s, parts);
  r["draw_submission_cpu_seconds"] = report_seconds(c.draw_submission_cpu_seconds);
  // Clamped at 0, so a context whose now lies before the session start does not give a negative
  // duration.
  r["elapsed_seconds"] = report_seconds(std::max(std::chrono::duration<double>(context.now - s.session_start).count(), 0.0));
  r["execution_adjustments"] = c.execution_adjustments;
  r["execution_budget_observations"] = json{
      {"async_wall", c.async_wall},
      {"gpu", c.gpu_timed_batches},
      {"scope",
       "one observed controller interval per batch; async uses wall by design (included in wall_fallback), legacy "
       "batch attempts current GPU timestamps then wall; no synchronous query wait"},
      {"wall_fallback", c.wall_fallback}};
  r["execution_mode"] = "paged";
  r["feedback_bytes"] = c.feedback_bytes;
  r["feedback_reads"] = c.feedback_reads;
  r["feedback_wait_seconds"] = report_seconds(c.feedback_wait_seconds);
  r["geo_merged"] = geo_merged(s, parts);
  r["gpu_array_layer_limit"] = s.gpu_array_layer_limit;
  r["gpu_execution_target_ms"] = round_time_target_ms();
  r["gpu_page_slots"] = slots;
  r["gpu_page_uploads"] = c.gpu_page_uploads;
  r["gpu_renderer"] = context.gpu_renderer;
  r["gpu_sample_batch_candidates"] = s.sample_batch_candidates;
  r["gpu_sample_batch_completed"] = c.sample_batch_completed;
  r["gpu_sample_batch_device_reductions"] = c.sample_batch_device_reductions;
  // The batch control record decides; the candidate and step settings are printed even if it does
  // not exist.
  r["gpu_sample_batch_enabled"] = s.batch_control != nullptr;
  r["gpu_sample_batch_stage_scope"] =
      "sample_batch includes batched integration, device reduction, commit and cursor control; integrator_draw "
      "measures the unbatched path only";
  r["gpu_sample_batch_steps"] = s.sample_batch_steps;
  r["gpu_sample_batch_syncs"] = c.sample_batch_syncs;
  r["gpu_timing"] = write_gpu_timer_report(s.stage_timers);
  // Worked out anew from the textures and parts present now, so it must be read before their names
  // are cleared.
  r["height_cache_budget_bytes"] = height_cache_budget_bytes(s, parts);
  r["image_fragment_integrator"] = s.image_form;
  r["independent_pixel_samples"] = independent_pixel_samples(s, parts);
  r["integrator_protocol"] = s.raystate ? "raystate_v1" : "query_replay";
  r["max_batch_cpu_wall_seconds"] = report_seconds(c.max_batch_cpu_wall_seconds);
  r["max_observed_feedback_wait_scope"] =
      "maximum CPU wait for a feedback read group including unbatched, batch, async compact+progress and async "
      "end-tile diagnostic reads; overlaps GPU execution";
  r["max_observed_feedback_wait_seconds"] = report_seconds(c.max_feedback_wait_seconds);
  // run_export_job stores this in the session just before handing it over, so that one file
  // carries both reports.
  r["native"] = s.native_report;
  r["page_fault_requests"] = c.page_fault_requests;
  r["page_fault_rounds"] = c.page_fault_rounds;
  r["page_upload_submission_seconds"] = report_seconds(c.page_upload_submission_seconds);
  r["phase_queue"] = phase_queue(s, parts);
  r["prefetch"] = json{{"decode_budget_bytes", 33554432},
                       {"enabled", s.source_worker.has_value()},
                       {"max_pending_pages", 16},
                       {"page_reads", c.prefetch_page_reads}};
  r["preparation_seconds"] = report_seconds(s.preparation_seconds);
  r["primary_cache_enabled"] = true;
  r["repeated_gpu_page_uploads"] = c.repeated_gpu_page_uploads;
  r["requested_mode"] = s.requested_mode;
  r["requested_params"] = s.parameters;
  r["residency_reason"] = s.residency_reason;
  // Four bytes for each element of the level grid, or 0 if the session holds no such grid.
  r["resident_source_bytes"] = s.source.level_grid ? 4 * std::uint64_t{s.source.level_grid->size()} : 0;
  r["root_v2"] = read_on_switch("BICUBIC_ROOT_V2");
  r["sample_wavefront"] = sample_wavefront(s, parts);
  r["source_page_read_seconds"] = report_seconds(c.source_page_read_seconds);
  r["source_page_reads"] = c.source_page_reads;
  r["source_path"] = s.source_path.string();
  r["source_size"] = json::array({s.source.level_width, s.source.level_height});
  r["state_draws"] = c.state_draws;
  r["state_layers"] = s.state_layers;
  r["status_inspection_cpu_seconds"] = report_seconds(c.status_inspection_cpu_seconds);
  r["status_inspection_scope"] = "feedback acquisition plus CPU decoding; includes GPU wait";
  r["tight_bounds"] = json{{"coarse_bytes", s.tight_coarse_bytes},
                           {"enabled", s.tight_mip_texture != 0},
                           {"extra_slot_bytes", s.tight_mip_texture != 0 ? kTightExtraSlotBytes : 0}};
  r["timing_scope"] = "CPU wall time; feedback includes GPU execution and transfer; may include pilot or cancelled work";
  r["unique_gpu_page_uploads"] = c.unique_gpu_page_uploads;
  r["version"] = 6;
  r["visibility_probe"] = context.visibility_probe;
  r["walk_profile"] = context.walk_profile;
  r["wide_mrt"] = s.wide_mrt;
  return r;
}

// Takes the session over and accepts null. Parts with drop functions of their own go first, then
// the names held in members, then the recorded lists, and the page worker last. The GL context
// that created the objects has to be current.
void teardown_paged_session(GlRenderer& gl, std::unique_ptr<PagedExportSession> session) {
  if (!session) return;
  PagedExportSession& s = *session;
  // A single deleter serves the whole teardown: names marked or deleted in the early groups must
  // still be known when the recorded lists are swept at the end.
  GlDeleter del;

  if (s.active_queue) {
    // Takes the buffer off binding point 1 before it is deleted, so the context keeps no binding
    // to it.
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 1, 0);
    // The name has to be marked before the drop function runs, because that function may clear the
    // field. The blocks below keep the same order: mark, drop, reset.
    del.dropped_program(s.active_queue->program);
    drop_active_queue(*s.active_queue, gl);
    s.active_queue.reset();
  }
  s.bicubic_profile.reset();  // unbinds binding 3 and deletes the buffer
  if (s.walk_profile) {
    drop_walk_profile_buffer(s.walk_profile->buffer);
    s.walk_profile.reset();
  }
  if (s.visibility_diagnostics) {
    drop_visibility_diagnostics(s.visibility_diagnostics->texture, s.visibility_diagnostics->buffer);
    s.visibility_diagnostics.reset();
  }
  if (s.wavefront_runtime) {
    // This reference points into the runtime record and must not be used after the reset at the
    // end of the block.
    WavefrontRuntime& w = *s.wavefront_runtime;
    del.dropped_program(w.commit_program);
    if (w.queue) del.dropped_program(w.queue->program);
    for (std::uint32_t p : w.lane_programs) del.dropped_program(p);
    drop_wavefront_runtime(w);
    s.wavefront_runtime.reset();
  }
  if (s.batch_control) {
    del.dropped_program(s.batch_control->program);
    drop_batch_control(gl, *s.batch_control);
    s.batch_control.reset();
  }
  if (s.compact_feedback) {
    drop_compact_feedback(*s.compact_feedback, gl);
    s.compact_feedback.reset();
  }
  if (s.page_use) {
    drop_page_use_pass(*s.page_use, gl);
    s.page_use.reset();
  }
  drop_owned_part(s.directional_skip);
  drop_owned_part(s.ancestor_seed);
  drop_owned_part(s.geo_merged);
  // Members that hold 0 are passed over, so textures of features that were not used need no test
  // of their own.
  del.texture(s.row_cache_texture);
  del.program(s.row_cache_program);
  del.texture(s.leaf_bounds_texture);
  del.program(s.leaf_bounds_program);
  del.texture(s.tight_mip_texture);
  del.texture(s.tight_coarse_texture);
  del.texture(s.coarse_texture);
  del.texture(s.atlas_texture);
  del.texture(s.page_table_texture);
  del.texture(s.state_array_0);
  del.texture(s.state_array_1);
  del.texture(s.memo_array_a);
  del.texture(s.memo_array_b);
  if (s.phase_queue) {
    // Marks the queue's own program only; the programs in phase_programs are deleted through the
    // deleter further down.
    del.dropped_program(s.phase_queue->program);
    drop_phase_queue(s.phase_queue->program, s.phase_queue->buffer, gl);
    s.phase_queue.reset();
  }
  if (s.async_sample_buffers) drop_async_sample_buffers(*s.async_sample_buffers);
  s.async_sample_buffers.reset();
  if (s.async_active_queue) drop_async_active_queue(*s.async_active_queue);
  s.async_active_queue.reset();
  // Several of these members may hold the same program name. The deleter then deletes it once and
  // clears them all.
  del.program(s.fresh_program);
  del.program(s.resume_program);
  del.program(s.pair_world_program);
  del.program(s.pair_other_program);
  del.program(s.async_program);
  for (std::uint32_t& p : s.phase_programs) del.program(p);
  del.program(s.integrator_program);
  del.program(s.rs_st_program);
  del.program(s.commit_program);
  del.framebuffer(s.framebuffer);
  // Whatever else preparation recorded.
  for (std::uint32_t& t : s.gl_names.textures) del.texture(t);
  // Programs that were marked or deleted above and are listed here again are only cleared.
  for (std::uint32_t& p : s.gl_names.programs) del.program(p);
  for (std::uint32_t& f : s.gl_names.framebuffers) del.framebuffer(f);
  // Empties the lists, so no stale names stay in the record.
  s.gl_names = {};

  // The page worker stops and is joined before the record goes.
  if (s.source_worker) shutdown_source_worker(*s.source_worker);
  // From here on the reference s is dangling; code that needs the session has to go above this
  // line.
  session.reset();
}

void finish_export_report(GlRenderer& gl, std::unique_ptr<PagedExportSession> session) {
  if (!session) return;
  PagedExportSession& s = *session;
  // Comes first so that the timings still pending are in stage_timers when the report prints them.
  drain_gpu_queries(s.stage_timers, gl);

  // The viewport renders into its accumulation target again.
  glBindFramebuffer(GL_FRAMEBUFFER, gl.framebuffers.accumulation);
  // Name 0 is the default framebuffer, for which GL_COLOR_ATTACHMENT0 is not a valid draw buffer,
  // so the call is made only for a real accumulation target.
  if (gl.framebuffers.accumulation != 0) {
    const GLenum attachment = GL_COLOR_ATTACHMENT0;
    glDrawBuffers(1, &attachment);
  }

  // Needs the session with its counters intact, so it is written ahead of the teardown.
  write_progress_snapshot(s, gl, "cleanup", true);

  // A report that cannot be built or written is skipped; the teardown runs regardless.
  try {
    ExportReportContext context;
    if (const GLubyte* renderer = glGetString(GL_RENDERER)) {
      // glGetString returns null on an error; the name then keeps its initial value instead of
      // being built from a null pointer.
      context.gpu_renderer = reinterpret_cast<const char*>(renderer);
    }
    // The step times the vertical scale. bicubic_row_cache compares it with 0 to tell whether
    // heights are quantized.
    context.height_step = gl.params.heightStep * gl.params.heightScale;
    context.now = std::chrono::steady_clock::now();
    context.parts = optional_part_facts(s);
    read_diagnostic_objects(s, context);
    // The report is complete before the file is written, so an exception while building it leaves
    // no half-written file behind.
    const json report = build_export_performance_report(s, context);
    write_new_diagnostic_file(export_performance_report_path(std::chrono::system_clock::now()), report_text(report, 2));
  } catch (const std::exception&) {
  }

  // Stands outside the try block so that a failed report still leads to the release of the GL
  // objects and the worker.
  teardown_paged_session(gl, std::move(session));
}

}  // namespace brelmanto
