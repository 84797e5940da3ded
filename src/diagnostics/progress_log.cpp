/*
 * Decides when a paged export's counters are due for logging and turns them into one JSON line.
 * write_progress_snapshot drives the rest: the due check comes first, then the gather callback,
 * then the object is built and appended. start_paging_progress_log must set the path before the
 * first append; it leaves started_at alone, so elapsed time counts from whatever the session
 * stored there. Intervals use the steady clock, and the wall clock only goes into the file name.
 */
#include "diagnostics/progress_log.h"

#include <unistd.h>

#include <algorithm>

#include "diagnostics/diagnostic_files.h"

namespace brelmanto {
namespace {

double seconds_between(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  // The clamp turns a `to` that lies before `from` into 0.0, so elapsed_seconds is never negative
  // and an unforced snapshot asked for with such a time is not due.
  return std::max(std::chrono::duration<double>(to - from).count(), 0.0);
}

}  // namespace

std::filesystem::path paging_progress_log_path(std::chrono::system_clock::time_point now) {
  // The process id separates exports running at the same time, and the milliseconds separate
  // sessions that one process prepares at different times.
  return diagnostic_file_path("Brelmanto-paging-progress-" + std::to_string(static_cast<std::uint32_t>(::getpid())) +
                              "-" + std::to_string(unix_millis(now)) + ".jsonl");
}

void start_paging_progress_log(PagingProgressLog& log, std::chrono::steady_clock::time_point now,
                               std::chrono::system_clock::time_point wall_now) {
  log.last_snapshot_at = now;
  log.path = paging_progress_log_path(wall_now);
  // Drops the state of a file created for an earlier path, so the next append starts afresh with
  // the new one.
  log.file = {};
}

bool progress_snapshot_due(PagingProgressLog& log, bool force, std::chrono::steady_clock::time_point now) {
  // The comparison is strict: a gap of exactly 2.0 s is already due.
  if (!force && seconds_between(log.last_snapshot_at, now) < kProgressSnapshotInterval) return false;
  // Forced snapshots restart the interval too. After one forced at 1.5 s, the next unforced one is
  // due at 3.5 s.
  log.last_snapshot_at = now;
  return true;
}

nlohmann::json build_progress_snapshot(const PagingProgressSnapshot& v, std::string_view stage,
                                       double elapsed_seconds) {
  using nlohmann::json;
  json o = json::object();
  o["boundary_activity"] = json{{"active", v.boundary_activity.active},
                                {"capacity", v.boundary_activity.capacity},
                                {"done", v.boundary_activity.done},
                                {"waiting", v.boundary_activity.waiting}};
  o["build_identity"] = kReportBuildIdentity;
  o["completed_pixel_samples"] = v.completed_pixel_samples;
  o["cpu_cache_hits"] = v.cpu_brick_cache_hits;
  o["diagnostic_test"] = diagnostic_test_source();
  o["draw_activity"] = json{{"active_pixels", v.draw_activity.active_pixels},
                            {"measured_draws", v.draw_activity.measured_draws},
                            {"pixel_capacity", v.draw_activity.pixel_capacity},
                            {"zero_active_draws", v.draw_activity.zero_active_draws}};
  o["elapsed_seconds"] = report_seconds(elapsed_seconds);
  o["feedback_bytes"] = v.feedback_bytes;
  o["feedback_reads"] = v.feedback_reads;
  o["gpu_timing_partial"] = v.gpu_timing_partial;
  o["integrator"] = v.raystate_integrator ? "raystate" : "query_replay";
  o["max_batch_cpu_wall_seconds"] = report_seconds(v.max_batch_cpu_wall_seconds);
  o["max_feedback_wait_seconds"] = report_seconds(v.max_feedback_wait_seconds);
  o["page_fault_rounds"] = v.page_fault_rounds;
  o["page_uploads"] = v.gpu_page_uploads;
  o["parameters"] = v.parameters;
  o["repeated_page_uploads"] = v.repeated_gpu_page_uploads;
  o["sample_batch_candidates"] = v.gpu_sample_batch_candidates;
  o["sample_batch_completed"] = v.gpu_sample_batch_completed;
  o["sample_batch_device_reductions"] = v.gpu_sample_batch_device_reductions;
  o["sample_batch_enabled"] = v.sample_batch_enabled;
  o["sample_batch_steps"] = v.gpu_sample_batch_steps;
  o["sample_batch_syncs"] = v.gpu_sample_batch_syncs;
  o["slots"] = v.gpu_page_slots;
  o["source"] = v.source;
  o["source_reads"] = v.source_page_reads;
  o["stage"] = stage;
  o["steps"] = v.compute_steps_per_feedback;
  o["unique_page_uploads"] = v.unique_gpu_page_uploads;
  return o;
}

void write_progress_snapshot(PagingProgressLog& log, std::string_view stage, bool force,
                             const std::function<PagingProgressSnapshot()>& gather,
                             std::chrono::steady_clock::time_point now) {
  if (!progress_snapshot_due(log, force, now)) return;
  const PagingProgressSnapshot values = gather();
  // `now` was fixed before gather ran, so the time spent collecting values is not part of
  // elapsed_seconds.
  const nlohmann::json snapshot = build_progress_snapshot(values, stage, seconds_between(log.started_at, now));
  const std::string line = report_text(snapshot, -1);
  // The line end is a write of its own: a lost one leaves the object whole for a reader.
  append_diagnostic_file(log.path, log.file, {line, "\n"});
}

}  // namespace brelmanto
