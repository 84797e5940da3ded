#pragma once
// The paging progress log: while a paged export runs, the render thread appends snapshots of the
// session's counters to Brelmanto-paging-progress-<pid>-<ms>.jsonl in the temporary folder, one
// compact JSON object per line, each flushed to disk at once so that what was reached survives a
// crash. Unforced snapshots come at most once per 2 seconds, so callers may ask at every progress
// point.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "diagnostics/diagnostic_files.h"

namespace brelmanto {

// The log's part of a paged export session.
struct PagingProgressLog {
  std::filesystem::path path;                            // fixed when the session is prepared
  DiagnosticLogFile file;                                // the file the first snapshot created
  std::chrono::steady_clock::time_point last_snapshot_at{};  // last snapshot that was not skipped
  std::chrono::steady_clock::time_point started_at{};       // session creation; base of elapsed_seconds
};

// Minimum time between two unforced snapshots.
inline constexpr double kProgressSnapshotInterval = 2.0;

// The session's values one snapshot reports. The defaults are those of a session without GPU batch
// control.
struct PagingProgressSnapshot {
  struct BoundaryActivity {
    std::uint64_t active = 0, capacity = 0, done = 0, waiting = 0;
  } boundary_activity;
  struct DrawActivity {
    std::uint64_t active_pixels = 0, measured_draws = 0, pixel_capacity = 0, zero_active_draws = 0;
  } draw_activity;
  std::uint64_t completed_pixel_samples = 0;
  std::uint64_t cpu_brick_cache_hits = 0;
  std::uint64_t feedback_bytes = 0;
  std::uint64_t feedback_reads = 0;
  nlohmann::json gpu_timing_partial = nlohmann::json::object();  // the stage timers' report after collection
  bool raystate_integrator = true;  // false: the replay form
  double max_batch_cpu_wall_seconds = 0.0;
  double max_feedback_wait_seconds = 0.0;
  std::uint64_t page_fault_rounds = 0;
  std::uint64_t gpu_page_uploads = 0;
  nlohmann::json parameters = nlohmann::json::object();
  std::uint64_t repeated_gpu_page_uploads = 0;
  std::uint32_t gpu_sample_batch_candidates = 2;
  std::uint64_t gpu_sample_batch_completed = 0;
  std::uint64_t gpu_sample_batch_device_reductions = 0;
  bool sample_batch_enabled = false;
  std::uint32_t gpu_sample_batch_steps = 1;
  std::uint64_t gpu_sample_batch_syncs = 0;
  std::uint64_t gpu_page_slots = 0;
  std::string source;
  std::uint64_t source_page_reads = 0;
  std::uint32_t compute_steps_per_feedback = 0;
  std::uint64_t unique_gpu_page_uploads = 0;
};

// The log file of a session prepared at `now`.
std::filesystem::path paging_progress_log_path(std::chrono::system_clock::time_point now);

// Called at the end of session preparation, once the page worker runs: restarts the interval and
// fixes the file.
void start_paging_progress_log(PagingProgressLog& log, std::chrono::steady_clock::time_point now,
                               std::chrono::system_clock::time_point wall_now);

// Whether a snapshot is taken at `now`; when it is, the interval restarts here, before anything is
// written, so a snapshot that fails to reach the file still counts.
bool progress_snapshot_due(PagingProgressLog& log, bool force, std::chrono::steady_clock::time_point now);

// One snapshot line's object.
nlohmann::json build_progress_snapshot(const PagingProgressSnapshot& values, std::string_view stage,
                                       double elapsed_seconds);

// Appends one snapshot to the log when it is due. `gather` runs only then: it collects the finished
// GPU timer queries (never waiting) and reads the session's values. Failures lose the line silently.
void write_progress_snapshot(PagingProgressLog& log, std::string_view stage, bool force,
                             const std::function<PagingProgressSnapshot()>& gather,
                             std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

}  // namespace brelmanto
