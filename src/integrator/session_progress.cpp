/*
 * Copies the counters and settings of a session into a snapshot and passes it to the progress log.
 * The log receives a callback instead of finished values, so the gathering work is tied to a line
 * being written.
 */
#include "integrator/session_progress.h"

#include "integrator/paged_session.h"

namespace brelmanto {

// The result is a separate value built from a const session, so taking a snapshot cannot disturb
// the counters that the schedulers are updating.
PagingProgressSnapshot progress_snapshot_values(const PagedExportSession& s) {
  const PagedCounters& c = s.counters;
  PagingProgressSnapshot v;
  v.boundary_activity = {.active = c.boundary_activity.active,
                         .capacity = c.boundary_activity.capacity,
                         .done = c.boundary_activity.done,
                         .waiting = c.boundary_activity.waiting};
  v.draw_activity = {.active_pixels = c.draw_activity.active_pixels,
                     .measured_draws = c.draw_activity.measured_draws,
                     .pixel_capacity = c.draw_activity.pixel_capacity,
                     .zero_active_draws = c.draw_activity.zero_active_draws};
  v.completed_pixel_samples = c.completed_pixel_samples;
  v.cpu_brick_cache_hits = c.cpu_brick_cache_hits;
  v.feedback_bytes = c.feedback_bytes;
  v.feedback_reads = c.feedback_reads;
  v.gpu_timing_partial = write_gpu_timer_report(s.stage_timers);
  v.raystate_integrator = s.raystate;
  v.max_batch_cpu_wall_seconds = c.max_batch_cpu_wall_seconds;
  v.max_feedback_wait_seconds = c.max_feedback_wait_seconds;
  v.page_fault_rounds = c.page_fault_rounds;
  v.gpu_page_uploads = c.gpu_page_uploads;
  v.parameters = s.parameters;
  v.repeated_gpu_page_uploads = c.repeated_gpu_page_uploads;
  v.gpu_sample_batch_candidates = s.sample_batch_candidates;
  v.gpu_sample_batch_completed = c.sample_batch_completed;
  v.gpu_sample_batch_device_reductions = c.sample_batch_device_reductions;
  // Derived from the presence of the control object, not from a stored switch.
  v.sample_batch_enabled = s.batch_control != nullptr;
  v.gpu_sample_batch_steps = s.sample_batch_steps;
  v.gpu_sample_batch_syncs = c.sample_batch_syncs;
  v.gpu_page_slots = s.slot_pages.size();
  v.source = s.source_path.string();
  v.source_page_reads = c.source_page_reads;
  v.compute_steps_per_feedback = s.compute_steps_per_feedback;
  v.unique_gpu_page_uploads = c.unique_gpu_page_uploads;
  return v;
}

void write_progress_snapshot(PagedExportSession& session, GlRenderer& gl, std::string_view stage, bool force) {
  // The log counts its elapsed time from the session's start unless preparation gave it its own.
  if (session.progress_log.started_at == std::chrono::steady_clock::time_point{}) {
    // A default-constructed time point marks a log that has no start time yet; once set, later
    // calls leave it alone.
    session.progress_log.started_at = session.session_start;
  }
  // Finished queries are collected before the values are read, so the timer report in the line
  // includes them. The lambda holds references, which stay valid for the length of this call.
  write_progress_snapshot(session.progress_log, stage, force, [&session, &gl] {
    collect_gpu_queries(session.stage_timers, gl, false);
    return progress_snapshot_values(session);
  });
}

}  // namespace brelmanto
