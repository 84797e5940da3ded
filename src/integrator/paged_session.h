#pragma once
// The record of one export at the source's own precision, from `create_paged_session` to
// `finish_export_report`. The render thread owns it and every GL object named in it; the page worker
// is the only other thread it reaches.
//
// Optional GPU parts are held by shared pointers so that this header needs only their names: each
// part's own header defines it, and whoever creates one also knows how to drop it.
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "diagnostics/gpu_stage_timers.h"
#include "diagnostics/progress_log.h"
#include "paging/compact_feedback.h"
#include "paging/page_atlas.h"
#include "paging/page_feedback.h"
#include "integrator/page_service.h"
#include "paging/page_use.h"
#include "paging/paged_source.h"
#include "paging/source_worker.h"

namespace brelmanto {

struct ActiveQueue;            // active-pixel queue
struct PhaseQueue;             // per-phase pixel lists
struct BatchControl;           // GPU sample-batch control program and its buffer
struct AsyncSampleBuffers;     // independent-sample cursors, random table and commit
struct AsyncActiveQueue;       // independent-sample active queue
struct WavefrontRuntime;       // four-lane wavefront buffers
struct WalkProfile;            // walk-profile buffer
struct BicubicProfile;         // bicubic root-solver profile buffer
struct VisibilityDiagnostics;  // visibility-probe buffers
struct GeoMerged;              // geo-merged node textures
struct AncestorSeed;           // ancestor-seed and page-mip arrays
struct DirectionalSkipField;   // directional cell-skip field

// The GL objects created while a session is prepared. Preparation records every name here as it
// creates it, so a failure can delete them all; the prepared session keeps the lists for teardown.
struct PagedGlNames {
  std::vector<std::uint32_t> textures;
  std::vector<std::uint32_t> programs;
  std::vector<std::uint32_t> framebuffers;
};

// How a session integrates: one form per session.
enum class IntegratorForm { kImage, kCompute, kFragment, kReplay };

// Every counter the progress log and the export performance report print. The page service writes
// its own part (the base); the work-block integrator and the schedulers write the rest.
struct PagedCounters : PageServiceCounters {
  std::uint64_t state_draws = 0;
  std::uint64_t feedback_reads = 0;
  std::uint64_t feedback_bytes = 0;
  double feedback_wait_seconds = 0.0;
  std::uint64_t completed_pixel_samples = 0;
  double draw_submission_cpu_seconds = 0.0;
  double status_inspection_cpu_seconds = 0.0;
  std::uint64_t page_fault_rounds = 0;
  std::uint64_t page_fault_requests = 0;
  double max_feedback_wait_seconds = 0.0;
  double max_batch_cpu_wall_seconds = 0.0;
  std::uint64_t execution_adjustments = 0;
  // Batches timed by the GPU, by the wall clock as a fallback, and by the independent-sample wall.
  std::uint64_t gpu_timed_batches = 0;
  std::uint64_t wall_fallback = 0;
  std::uint64_t async_wall = 0;
  std::uint64_t sample_batch_syncs = 0;
  std::uint64_t sample_batch_completed = 0;
  std::uint64_t sample_batch_device_reductions = 0;
  struct DrawActivity {
    std::uint64_t active_pixels = 0, pixel_capacity = 0, measured_draws = 0, zero_active_draws = 0;
  } draw_activity;
  struct BoundaryActivity {
    std::uint64_t done = 0, waiting = 0, active = 0, capacity = 0;
  } boundary_activity;
  std::uint64_t phase_queue_rounds = 0;
  std::uint64_t queue_builds = 0;
  std::uint64_t integration_draws = 0;
  std::uint64_t committed_pixel_samples_after_first = 0;
};

struct PagedExportSession {
  // --- Source and page cache (page service) ---
  PagedSource source;
  std::filesystem::path source_path;
  std::optional<SourceWorker> source_worker;  // absent without a page worker
  GpuStageTimers stage_timers;
  PageFeedback page_feedback = new_page_feedback();

  // Residency: slot_pages[s] is the page in atlas layer s (its length is the slot count);
  // page_table_mirror[p] is its slot + 1.
  std::vector<std::optional<std::int32_t>> slot_pages;
  std::vector<std::uint64_t> slot_stamps;
  std::uint64_t use_clock = 0;
  std::vector<float> page_table_mirror;      // pages across x pages down
  std::vector<std::uint8_t> uploaded_pages;  // set at a page's first upload; never cleared
  BrickCache brick_cache;
  HeightTransform height_transform;
  PagePrePasses pre_passes;

  // --- Form and shape ---
  IntegratorForm form = IntegratorForm::kImage;
  bool image_form = false;
  bool compute_form = false;
  bool phase_compute = false;        // phases run as compute programs
  bool raystate = true;              // false for the replay form
  bool async_active_queue_on = false;
  bool bicubic_precomputed_bounds = false;  // levels 1..4 of every page are bicubic bounds
  bool wide_mrt = false;
  std::uint32_t level_factor = 1;
  std::uint32_t page_count = 0;
  std::uint32_t state_layers = 19;
  std::uint32_t replay_layers = 1;
  std::uint32_t compute_steps_per_feedback = 4;
  std::uint32_t sample_batch_candidates = 2;
  std::uint32_t sample_batch_steps = 1;
  bool batch_initialized = false;

  // --- Budget ---
  std::uint32_t gpu_array_layer_limit = 0;
  std::uint64_t available_gpu_bytes_at_preparation = 0;
  std::uint64_t reserved_bytes = 0;
  std::uint64_t tight_coarse_bytes = 0;
  std::string residency_reason = "unified_paged_budget";
  std::string requested_mode = "auto";

  // --- Programs ---
  std::uint32_t integrator_program = 0;
  std::uint32_t commit_program = 0;  // batch-commit copy, or the sample copy in the compute form
  std::uint32_t rs_st_program = 0;   // compute form only
  std::uint32_t async_program = 0;
  std::uint32_t pair_world_program = 0, pair_other_program = 0;
  std::uint32_t fresh_program = 0, resume_program = 0;
  std::array<std::uint32_t, 5> phase_programs{};
  std::uint32_t leaf_bounds_program = 0;
  std::uint32_t row_cache_program = 0;

  // --- Textures and framebuffer ---
  std::uint32_t coarse_texture = 0;
  std::uint32_t atlas_texture = 0;
  std::uint32_t state_array_0 = 0, state_array_1 = 0;
  std::uint32_t memo_array_a = 0, memo_array_b = 0;
  std::uint32_t page_table_texture = 0;
  std::uint32_t tight_mip_texture = 0;  // levels 320..40 per slot; 0 when tight bounds are off
  std::uint32_t tight_coarse_texture = 0;
  std::uint32_t leaf_bounds_texture = 0;
  std::uint32_t row_cache_texture = 0;
  std::uint32_t framebuffer = 0;
  // Extent the four state and memo arrays have storage for; none until the first work block.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> state_extent;
  // Every GL name above that preparation created (teardown deletes these and the optional parts).
  PagedGlNames gl_names;

  // --- Optional GPU parts ---
  std::optional<CompactFeedbackPass> compact_feedback;
  std::optional<PageUsePass> page_use;  // absent in the replay form or when the GPU lacks it
  std::shared_ptr<ActiveQueue> active_queue;
  std::shared_ptr<PhaseQueue> phase_queue;
  std::shared_ptr<BatchControl> batch_control;
  std::shared_ptr<AsyncSampleBuffers> async_sample_buffers;
  std::shared_ptr<AsyncActiveQueue> async_active_queue;
  std::shared_ptr<WavefrontRuntime> wavefront_runtime;
  std::shared_ptr<WalkProfile> walk_profile;
  std::shared_ptr<BicubicProfile> bicubic_profile;
  std::shared_ptr<VisibilityDiagnostics> visibility_diagnostics;
  std::shared_ptr<GeoMerged> geo_merged;
  std::shared_ptr<AncestorSeed> ancestor_seed;
  std::shared_ptr<DirectionalSkipField> directional_skip;

  // --- Reporting ---
  nlohmann::json parameters = nlohmann::json::object();  // surface, samples, max_bounces, factor, geo
  nlohmann::json native_report = nullptr;                // set by the export job before the final report
  PagingProgressLog progress_log;
  std::chrono::steady_clock::time_point session_start{};
  double preparation_seconds = 0.0;
  double row_cache_seconds = 0.0;
  double geo_merged_seconds = 0.0;
  double ancestor_seed_seconds = 0.0;
  double directional_skip_seconds = 0.0;
  double bicubic_bounds_seconds = 0.0;

  PagedCounters counters;
};

}  // namespace brelmanto
