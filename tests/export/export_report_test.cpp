// The export performance report of a paged export: its members, their number forms, the feature
// objects of parts a session does not hold, the switches it echoes, and the progress snapshot's
// values of a session.
#include "export/export_report.h"

#include <unistd.h>

#include <cmath>
#include <limits>
#include <sstream>

#include "diagnostics/diagnostic_files.h"
#include "integrator/session_progress.h"
#include "support/diagnostics_test_util.h"
#include "integrator/paged_session.h"
#include "integrator/work_block.h"

namespace brelmanto {
namespace {

using nlohmann::json;
using Steady = std::chrono::steady_clock;

// JSON has no spelling for NaN or infinity, so the tests feed these in and expect null in their
// place.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Switches the report reads; each test starts with all of them unset.
constexpr const char* kSwitches[] = {
    "BRELMANTO_GPU_BATCH_MS",          "BRELMANTO_DRAW_ACTIVITY",          "BRELMANTO_BICUBIC_STACK",
    "BRELMANTO_BICUBIC_ROOT_KEYS",     "BRELMANTO_BICUBIC_ROOT_PRECHECK",  "BRELMANTO_BICUBIC_ROOT_V2",
    "BRELMANTO_BICUBIC_PATCH_GATHER",  "BRELMANTO_BICUBIC_ROOT_REBUILD",   "BRELMANTO_WAVEFRONT_FUSED",
    "BRELMANTO_WAVEFRONT_PAIR",        "BRELMANTO_ASYNC_PACKED_QUEUE",     "BRELMANTO_ASYNC_FUSED_COMMIT",
    "BRELMANTO_BILINEAR_LEAF_GATHER",  "BRELMANTO_ASYNC_ELIDE_COMPLETED_STORE", "BRELMANTO_ASYNC_MATTE_STATE_ELISION",
};

// The tests fill the session `s` and the context by hand and then read the JSON built from them.
// The switches are environment variables and therefore shared by the whole process, so they are
// cleared on both sides of a test to keep one test's setenv out of the next.
class ExportReportTest : public test::DiagnosticsFolderTest {
 protected:
  void SetUp() override {
    DiagnosticsFolderTest::SetUp();
    for (const char* name : kSwitches) ::unsetenv(name);
    s.session_start = t0;
    // A fixed 1.5 s after the session start, which makes elapsed_seconds exactly 1.5 whatever the
    // real clock says.
    context.now = t0 + std::chrono::milliseconds(1500);
    context.gpu_renderer = "llvmpipe";
  }
  void TearDown() override {
    for (const char* name : kSwitches) ::unsetenv(name);
    DiagnosticsFolderTest::TearDown();
  }

  // Builds a fresh report on each call. The tests rely on this: they change a switch or a session
  // field and call it again to see the effect.
  json report() const { return build_export_performance_report(s, context); }

  // The named members of the report, pretty-printed as the file holds them.
  std::string members(std::initializer_list<const char*> names) const {
    // Built once, so the picked members all describe the same moment. `at` throws on a name the
    // report lacks, which fails the test instead of adding a null.
    const json full = report();
    // A default nlohmann object sorts its keys, so the order of `names` has no effect on the text.
    json out = json::object();
    for (const char* name : names) out[name] = full.at(name);
    return report_text(out, 2);
  }

  // An arbitrary fixed origin for the steady clock; the difference to `context.now` is what
  // matters.
  const Steady::time_point t0 = Steady::time_point(std::chrono::seconds(100));
  PagedExportSession s;
  ExportReportContext context;
};

// Works on the text and not on the parsed object, because the order of members is a property of
// what gets written.
TEST_F(ExportReportTest, HasEveryMemberInByteOrder) {
  const std::string text = report_text(report(), 2);
  // Top-level member names in the order of the text.
  std::vector<std::string> keys;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // With a two-space indent, a line starting with exactly two spaces and a quote is a top-level
    // member; nested members have four spaces and closing braces have no quote there. For `
    // "native": {` the name starts at 3 and the closing quote is at 9, giving 6 characters.
    if (line.rfind("  \"", 0) == 0) keys.push_back(line.substr(3, line.find('"', 3) - 3));
  }
  // Byte order puts the underscore before lowercase letters, so source_page_read_seconds precedes
  // source_page_reads. A member added to or removed from the report has to be changed here too, at
  // its sorted place.
  const std::vector<std::string> expected = {
      "active_queue_bytes", "all_pages_resident", "ancestor_seed", "async_active_queue",
      "async_elide_completed_store", "async_gpu_timing_scope", "async_matte_state_elision",
      "available_gpu_bytes_at_preparation", "bicubic_bound_preparation_cpu_seconds", "bicubic_leaf_bounds",
      "bicubic_patch_gather", "bicubic_precomputed_bounds", "bicubic_profile", "bicubic_root_coefficient_rebuild",
      "bicubic_root_dyadic_keys", "bicubic_root_precheck", "bicubic_row_cache", "bicubic_stack_variant",
      "bilinear_leaf_gather", "boundary_activity", "build_identity", "compact_feedback", "completed_pixel_samples",
      "compute_integrator", "compute_steps_per_feedback", "compute_workgroup_size", "cpu_brick_cache_budget_bytes",
      "cpu_brick_cache_bytes", "cpu_brick_cache_hits", "diagnostic_test", "direct_resident_integrator",
      "directional_skip", "draw_activity", "draw_submission_cpu_seconds", "elapsed_seconds", "execution_adjustments",
      "execution_budget_observations", "execution_mode", "feedback_bytes", "feedback_reads", "feedback_wait_seconds",
      "geo_merged", "gpu_array_layer_limit", "gpu_execution_target_ms", "gpu_page_slots", "gpu_page_uploads",
      "gpu_renderer", "gpu_sample_batch_candidates", "gpu_sample_batch_completed",
      "gpu_sample_batch_device_reductions", "gpu_sample_batch_enabled", "gpu_sample_batch_stage_scope",
      "gpu_sample_batch_steps", "gpu_sample_batch_syncs", "gpu_timing", "height_cache_budget_bytes",
      "image_fragment_integrator", "independent_pixel_samples", "integrator_protocol", "max_batch_cpu_wall_seconds",
      "max_observed_feedback_wait_scope", "max_observed_feedback_wait_seconds", "native", "page_fault_requests",
      "page_fault_rounds", "page_upload_submission_seconds", "phase_queue", "prefetch", "preparation_seconds",
      "primary_cache_enabled", "repeated_gpu_page_uploads", "requested_mode", "requested_params", "residency_reason",
      "resident_source_bytes", "root_v2", "sample_wavefront", "source_page_read_seconds", "source_page_reads",
      "source_path", "source_size", "state_draws", "state_layers", "status_inspection_cpu_seconds",
      "status_inspection_scope", "tight_bounds", "timing_scope", "unique_gpu_page_uploads", "version",
      "visibility_probe", "walk_profile", "wide_mrt"};
  EXPECT_EQ(keys, expected);
  // The file's text keeps that order: first and last member, two-space indent, no final line end.
  EXPECT_TRUE(text.starts_with("{\n  \"active_queue_bytes\": 0,\n")) << text.substr(0, 40);
  EXPECT_TRUE(text.ends_with(",\n  \"wide_mrt\": false\n}")) << text.substr(text.size() - 40);
}

TEST_F(ExportReportTest, NumbersAreShortestDoublesNullsAndIntegers) {
  // 2^64 - 1 has no exact double, so the expected 18446744073709551615 shows that counters stay
  // integers all the way to the text.
  s.counters.completed_pixel_samples = std::numeric_limits<std::uint64_t>::max();
  s.counters.feedback_wait_seconds = 0.1;
  s.counters.max_feedback_wait_seconds = kNaN;
  s.counters.max_batch_cpu_wall_seconds = kInf;
  s.counters.draw_submission_cpu_seconds = 1e-300;
  // A whole-valued double keeps its fraction and prints as 2.0, which distinguishes it from an
  // integer member.
  s.preparation_seconds = 2.0;
  // The session's own bounds time and the counter below are added in the report: 0.25 + 0.5 =
  // 0.75. Both are exact in binary, so the text is exact as well.
  s.bicubic_bounds_seconds = 0.25;
  s.counters.bicubic_bound_preparation_cpu_seconds = 0.5;
  // The invalid count is what the three states leave of the capacity: 20 - (5 + 2 + 3) = 10.
  s.counters.boundary_activity = {.done = 5, .waiting = 2, .active = 3, .capacity = 20};
  s.source.level_width = 1000;
  s.source.level_height = 600;
  // The grid's size is deliberately unrelated to 1000 x 600: source_size comes from the level's
  // width and height, while resident_source_bytes follows the grid, 10 x 4 = 40.
  s.source.level_grid = std::make_shared<const LevelGrid>(10);
  // The quotes inside the path must come out escaped.
  s.source_path = "/data/dem \"north\".tif";
  // Given out of alphabetical order; the expected text has factor, samples, surface.
  s.parameters = json{{"samples", 16}, {"factor", 2}, {"surface", "bilinear"}};
  s.native_report = json{{"outcome", "completed"}};
  // The empty slot counts as well, so gpu_page_slots is 3 and not 2.
  s.slot_pages = {0, std::nullopt, 3};
  // The floats are widened to double before printing: 0.5 and -2.0 are exact, but 0.1f shows its
  // real value, 0.10000000149011612. The transform is reported even though the row cache itself is
  // disabled.
  s.height_transform = {.prepared = true, .a = 0.5f, .b = -2.0f, .c = 0.1f};

  // Compares whole text, so indentation, number spelling and the wording of the scope strings all
  // count.
  EXPECT_EQ(members({"bicubic_bound_preparation_cpu_seconds", "bicubic_row_cache", "boundary_activity",
                     "completed_pixel_samples", "compute_workgroup_size", "draw_submission_cpu_seconds",
                     "elapsed_seconds", "feedback_wait_seconds", "gpu_execution_target_ms", "gpu_page_slots",
                     "max_batch_cpu_wall_seconds", "max_observed_feedback_wait_seconds", "native", "preparation_seconds",
                     "requested_params", "resident_source_bytes", "source_path", "source_size"}),
            R"({
  "bicubic_bound_preparation_cpu_seconds": 0.75,
  "bicubic_row_cache": {
    "enabled": false,
    "extra_slot_bytes": 0,
    "gpu_memory_bytes": 0,
    "height_transform": [
      0.5,
      -2.0,
      0.10000000149011612
    ],
    "preparation_cpu_scope": "shader compilation, texture allocation and build command submission; GPU intervals are bicubic_rows_preparation",
    "preparation_cpu_seconds": 0.0,
    "quantized": false,
    "step_scope": "actual uniform when quantized; unused positive placeholder otherwise"
  },
  "boundary_activity": {
    "active": 3,
    "capacity": 20,
    "done": 5,
    "invalid": 10,
    "scope": "candidate-end GPU state counts; includes retries, not per-Draw activity",
    "waiting": 2
  },
  "completed_pixel_samples": 18446744073709551615,
  "compute_workgroup_size": null,
  "draw_submission_cpu_seconds": 1e-300,
  "elapsed_seconds": 1.5,
  "feedback_wait_seconds": 0.1,
  "gpu_execution_target_ms": 50.0,
  "gpu_page_slots": 3,
  "max_batch_cpu_wall_seconds": null,
  "max_observed_feedback_wait_seconds": null,
  "native": {
    "outcome": "completed"
  },
  "preparation_seconds": 2.0,
  "requested_params": {
    "factor": 2,
    "samples": 16,
    "surface": "bilinear"
  },
  "resident_source_bytes": 40,
  "source_path": "/data/dem \"north\".tif",
  "source_size": [
    1000,
    600
  ]
})");
}

TEST_F(ExportReportTest, PartsTheSessionDoesNotHoldReportDisabled) {
  // Slots are present on purpose: the zero memory sizes below then come from the parts being
  // absent and not from a multiplication by zero slots.
  s.slot_pages.resize(4);
  EXPECT_EQ(members({"ancestor_seed", "bicubic_leaf_bounds", "bicubic_profile", "directional_skip", "geo_merged",
                     "independent_pixel_samples", "phase_queue", "prefetch", "sample_wavefront", "tight_bounds",
                     "visibility_probe", "walk_profile"}),
            R"({
  "ancestor_seed": {
    "enabled": false,
    "extra_slot_bytes": 0,
    "gpu_memory_bytes": 0,
    "preparation_cpu_scope": "shader compilation, allocation and command submission; GPU execution overlaps; GPU intervals are ancestor_seed_preparation",
    "preparation_cpu_seconds": 0.0,
    "scope": "new-query resident-page ancestor descent only; no additional rejection or page demand; quantify saved nodes with WalkProfile",
    "texture_unit": null,
    "with_leaf_bounds": false
  },
  "bicubic_leaf_bounds": {
    "enabled": false,
    "extra_slot_bytes": 0
  },
  "bicubic_profile": {
    "enabled": false
  },
  "directional_skip": {
    "default": "off",
    "enabled": false,
    "gpu_memory_bytes": 0,
    "gpu_preparation_stage": "directional_skip_preparation",
    "preparation_cpu_seconds": 0.0,
    "scope": "Geo Bilinear shadow coarse LOD>=5 directional rectangle cached across original microsteps; no direct cursor jump or new page demand"
  },
  "geo_merged": {
    "coarse_bytes": 0,
    "enabled": false,
    "extra_slot_bytes": 0,
    "gpu_memory_bytes": 0,
    "preparation_cpu_scope": "shader compilation, allocation and command submission; GPU execution overlaps; GPU intervals are geo_merged_preparation",
    "preparation_cpu_seconds": 0.0,
    "semantics": "old_geo_max_only_no_extra_rejection"
  },
  "independent_pixel_samples": {
    "async_fresh_split": false,
    "async_phase_pair": false,
    "bytes": 0,
    "committed_pixel_samples_after_first": 0,
    "enabled": false,
    "integration_draws": 0,
    "scope": "sample zero and primary memo retain original path; independent per-pixel cursors thereafter; original CPU random/alpha table and ordered dual-source fixed-function blending"
  },
  "phase_queue": {
    "bytes": 0,
    "enabled": false,
    "integrator": "fragment_stage_specialized",
    "rounds": 0
  },
  "prefetch": {
    "decode_budget_bytes": 33554432,
    "enabled": false,
    "max_pending_pages": 16,
    "page_reads": 0
  },
  "sample_wavefront": {
    "actual_bytes": 0,
    "blocks": 0,
    "committed_samples": 0,
    "draw_scope": "includes initialization and zero-count indirect commands; excludes ordered commit",
    "enabled": false,
    "integrator": "fragment_stage_specialized",
    "lanes": 4,
    "reserved_bytes": 0,
    "sample_commit": "original ordered constant alpha",
    "stage_partition": "WORLD / SURFACE / SHADOW / SCATTER",
    "submitted_integration_draws": 0
  },
  "tight_bounds": {
    "coarse_bytes": 0,
    "enabled": false,
    "extra_slot_bytes": 0
  },
  "visibility_probe": {
    "enabled": false
  },
  "walk_profile": {
    "enabled": false
  }
})");
  // Without a batch control the batch members keep their initial values.
  const json r = report();
  EXPECT_FALSE(r["gpu_sample_batch_enabled"]);
  EXPECT_EQ(r["gpu_sample_batch_candidates"], 2);
  EXPECT_EQ(r["gpu_sample_batch_steps"], 1);
  // With no optional part in use, the budget is the base 2182400 bytes for each of the four slots.
  EXPECT_EQ(r["height_cache_budget_bytes"], 4 * 2182400);
}

TEST_F(ExportReportTest, ExecutionTargetFromTheBatchSwitch) {
  const struct {
    // A null pointer and an empty string are separate cases: the first removes the variable, the
    // second sets it to nothing. Both give the default of 50.
    const char* value;  // null: unset
    double ms;
  } cases[] = {{nullptr, 50}, {"abc", 50}, {"inf", 50}, {"nan", 50}, {"1e9", 200}, {"2", 5},
               {"+75.5", 75.5}, {" 60", 50}, {"60 ", 50}, {"0x40", 50}, {"", 50}, {"-3", 5},
               {"1e-400", 5}, {"1e400", 50}};
  // Text that is not wholly a plain decimal number, or whose value is not finite, gives 50; a
  // finite value is clamped to 5..200. So "1e9" becomes 200 and "-3" becomes 5. "1e-400"
  // underflows towards zero and is clamped to 5, while "1e400" overflows and falls back to 50. A
  // leading plus is accepted, but spaces and hexadecimal are not.
  for (const auto& c : cases) {
    if (c.value) {
      ::setenv("BRELMANTO_GPU_BATCH_MS", c.value, 1);
    } else {
      ::unsetenv("BRELMANTO_GPU_BATCH_MS");
    }
    EXPECT_EQ(round_time_target_ms(), c.ms) << (c.value ? c.value : "unset");
  }
}

TEST_F(ExportReportTest, DrawActivityModeAndRatio) {
  json d = report()["draw_activity"];
  EXPECT_EQ(d["mode"], "sample");
  // One draw in 64, the probability when the switch is unset.
  EXPECT_EQ(d["sampling_probability"], 0.015625);
  // Without a pixel capacity there is nothing to divide by, so the ratio is null and not zero.
  EXPECT_TRUE(d["ratio"].is_null());
  EXPECT_EQ(d["sampling_method"], "first batch then deterministic hash of Draw ordinal");

  ::setenv("BRELMANTO_DRAW_ACTIVITY", "off", 1);
  // The ratio follows the counters and not the mode: 1 / 4 = 0.25 is reported although the mode is
  // off.
  s.counters.draw_activity = {.active_pixels = 1, .pixel_capacity = 4};
  d = report()["draw_activity"];
  EXPECT_EQ(d["mode"], "off");
  // Checked as text because a JSON comparison treats 0 and 0.0 as equal, and the member has to
  // stay a floating-point number.
  EXPECT_EQ(report_text(d["sampling_probability"], -1), "0.0");
  EXPECT_EQ(d["ratio"], 0.25);

  ::setenv("BRELMANTO_DRAW_ACTIVITY", "On", 1);  // not the word "on": the unset probability
  // A phase queue changes the sampling texts as well as the probability, which goes from 1/64 to
  // 1. It stays set for the next step, so that step has both conditions true at once.
  context.parts.phase_queue_capacity = 64;
  d = report()["draw_activity"];
  EXPECT_EQ(d["mode"], "On");
  EXPECT_EQ(d["sampling_probability"], 1.0);
  EXPECT_EQ(d["sampling_method"], "all four indirect phase commands per classification snapshot");

  s.async_program = 7;  // the independent-sample texts win over the phase queue's
  d = report()["draw_activity"];
  EXPECT_EQ(d["sampling_scope"], "async integration/commit pairs; unbatched first sample excluded");
}

TEST_F(ExportReportTest, EchoedSwitches) {
  json r = report();
  EXPECT_EQ(r["bicubic_stack_variant"], "original");
  EXPECT_FALSE(r["bicubic_root_dyadic_keys"]);
  EXPECT_EQ(r["requested_mode"], "auto");

  ::setenv("BRELMANTO_BICUBIC_ROOT_KEYS", "on", 1);
  ::setenv("BRELMANTO_BICUBIC_STACK", "\xff\xfe", 1);  // not Unicode: unset
  ::setenv("BRELMANTO_BICUBIC_ROOT_V2", "ON", 1);      // only the exact word counts
  ::setenv("BRELMANTO_WAVEFRONT_PAIR", "on", 1);
  r = report();
  // A JSON string has to be valid UTF-8, and nlohmann's default dump throws on other bytes, so
  // such a value falls back to the default instead of being echoed.
  EXPECT_EQ(r["bicubic_stack_variant"], "original");
  EXPECT_TRUE(r["bicubic_root_dyadic_keys"]);
  EXPECT_FALSE(r["root_v2"]);
  // The pair switch replaces the four-stage WORLD / SURFACE / SHADOW / SCATTER text with a
  // two-stage one; the integrator name below does not change with it.
  EXPECT_EQ(r["sample_wavefront"]["stage_partition"], "WORLD / fused OTHER");
  EXPECT_EQ(r["sample_wavefront"]["integrator"], "fragment_stage_specialized");

  ::setenv("BRELMANTO_BICUBIC_STACK", "右\u00e9\U0001F600", 1);  // any valid text is echoed
  EXPECT_EQ(report()["bicubic_stack_variant"], "右\u00e9\U0001F600");

  ::setenv("BRELMANTO_BICUBIC_STACK", "left", 1);
  ::setenv("BRELMANTO_BILINEAR_LEAF_GATHER", "on", 1);
  r = report();
  EXPECT_EQ(r["bicubic_stack_variant"], "left");
  // The keys switch is still "on" from the earlier step. Selecting the left stack turns the
  // reported flag off, so it gives the effective state and not the raw switch.
  EXPECT_FALSE(r["bicubic_root_dyadic_keys"]);
  EXPECT_TRUE(r["bilinear_leaf_gather"]["enabled"]);
}

TEST_F(ExportReportTest, SessionStateBehindTheFlags) {
  // Three table entries for three slots. Between the two checks below only slot_pages changes, so
  // filling the last empty slot is what turns the flag to true.
  s.page_table_mirror = {1, 2, 0};
  s.slot_pages = {0, 1, std::nullopt};
  EXPECT_FALSE(report()["all_pages_resident"]);
  s.slot_pages[2] = 2;
  EXPECT_TRUE(report()["all_pages_resident"]);

  s.compute_form = true;
  s.raystate = false;
  // The states add up to 10 against a capacity of 4. The invalid count stops at 0 instead of going
  // to 4 - 10.
  s.counters.boundary_activity = {.done = 5, .waiting = 2, .active = 3, .capacity = 4};
  const json r = report();
  EXPECT_EQ(r["compute_workgroup_size"], 256);
  EXPECT_EQ(r["integrator_protocol"], "query_replay");
  EXPECT_EQ(r["boundary_activity"]["invalid"], 0);  // more counted than the capacity
}

TEST_F(ExportReportTest, HeightCacheBudgetAddsEveryPartInUse) {
  s.slot_pages.resize(3);
  // Nonzero texture numbers mark the parts as held; the values 5 and 6 are arbitrary. This part
  // adds 544000 bytes to each slot, plus its 1000 coarse bytes once.
  s.tight_mip_texture = 5;
  s.tight_coarse_bytes = 1000;
  s.row_cache_texture = 6;
  s.height_transform.prepared = true;
  // Together with the row cache texture and the prepared transform, a positive step makes the row
  // cache report itself as quantized.
  context.height_step = 0.5f;
  OptionalPartFacts parts;
  parts.geo_merged = OptionalPartFacts::GeoMerged{.pyramid_side = 64, .layers = 3};
  parts.ancestor_seed_layers = 3;
  parts.directional_skip_padded_size = 128;  // m = 4, 2, 1
  context.parts = parts;
  // The first term is the base 2182400 plus the 544000 of the tight bounds; the second belongs to
  // the row cache. Together they make 6969984 bytes a slot.
  const std::uint64_t per_slot = 2726400 + 4243584;
  // The pyramid is counted once, 4 x 5 = 20 bytes, and the layers at 544000 each, which gives
  // 1632020.
  const std::uint64_t geo = 4 * (4 + 1) + 544000 * 3;
  // The squares of the sides 4, 2 and 1 sum to 21, at 32 bytes each: 672.
  const std::uint64_t dcsf = 32 * (16 + 4 + 1);
  // Slot costs scale with the three slots and layer costs with the layers, while coarse, pyramid
  // and directional sizes are added once. The sum is 20909952 + 1000 + 1632020 + 19200 + 672 =
  // 22562844. A new optional part needs its own term here.
  EXPECT_EQ(height_cache_budget_bytes(s, parts), per_slot * 3 + 1000 + geo + 6400 * 3 + dcsf);

  const json r = report();
  // The sizes reported for single parts must agree with the terms that went into the budget.
  EXPECT_EQ(r["directional_skip"]["gpu_memory_bytes"], dcsf);
  EXPECT_EQ(r["geo_merged"]["gpu_memory_bytes"], geo);
  EXPECT_EQ(r["ancestor_seed"]["texture_unit"], 10);
  EXPECT_EQ(r["bicubic_row_cache"]["gpu_memory_bytes"], 4243584 * 3);
  EXPECT_TRUE(r["bicubic_row_cache"]["quantized"]);
  EXPECT_EQ(r["tight_bounds"]["extra_slot_bytes"], 544000);
}

TEST_F(ExportReportTest, FileNameCarriesProcessAndWallClock) {
  using std::chrono::milliseconds;
  // The time is written in whole milliseconds since the epoch, after the process id.
  EXPECT_EQ(export_performance_report_path(std::chrono::system_clock::time_point(milliseconds(1'765'000'000'123))),
            folder_ / ("Brelmanto-export-performance-" + std::to_string(::getpid()) + "-1765000000123.json"));
  // A clock before the epoch is clamped to 0. The hyphen before the 0 is the separator, not a
  // minus sign.
  EXPECT_EQ(export_performance_report_path(std::chrono::system_clock::time_point(milliseconds(-5))).filename(),
            "Brelmanto-export-performance-" + std::to_string(::getpid()) + "-0.json");
}

TEST_F(ExportReportTest, SnapshotValuesOfASession) {
  s.raystate = false;
  // The slots are all empty, yet the snapshot reports 6: it counts slots, not loaded pages.
  s.slot_pages.resize(6);
  s.source_path = "/data/a.tif";
  s.compute_steps_per_feedback = 3;
  s.counters.cpu_brick_cache_hits = 4;
  s.counters.gpu_page_uploads = 9;
  s.counters.max_feedback_wait_seconds = kNaN;
  const json line = build_progress_snapshot(progress_snapshot_values(s), "prepared", 0.0);
  EXPECT_EQ(line["integrator"], "query_replay");
  EXPECT_EQ(line["slots"], 6);
  EXPECT_EQ(line["source"], "/data/a.tif");
  EXPECT_EQ(line["steps"], 3);
  EXPECT_EQ(line["cpu_cache_hits"], 4);
  EXPECT_EQ(line["page_uploads"], 9);
  // Tested on the object itself, where nlohmann would keep a NaN as a number until it is dumped,
  // so the null must already be put in while the snapshot is built.
  EXPECT_TRUE(line["max_feedback_wait_seconds"].is_null());
  EXPECT_FALSE(line["sample_batch_enabled"]);
  EXPECT_EQ(line["sample_batch_candidates"], 2);
  EXPECT_EQ(line["sample_batch_steps"], 1);
  // The stage list has its full length even though this session has recorded no GPU timings.
  EXPECT_EQ(line["gpu_timing_partial"]["stages"].size(), kGpuStageCount);
}

}  // namespace
}  // namespace brelmanto
