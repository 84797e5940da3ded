/*
 * Measures GPU stages with pairs of timestamp queries and adds the results to per-stage totals and
 * histograms. An interval waits in timers.open between begin_gpu_stage and end_gpu_stage, then in
 * timers.pending until collect_gpu_queries reads it, hands it to record_gpu_interval and puts both
 * query names back in free_queries. The calls that touch queries need the GL context that owns
 * them to be current. drain_gpu_queries belongs at the end, before the report, or unfinished
 * intervals are missing from it.
 */
#include "diagnostics/gpu_stage_timers.h"

#include <epoxy/gl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "diagnostics/diagnostic_files.h"
#include "core/switches.h"
#include "platform/check.h"

namespace brelmanto {
namespace {

// Indexed by stage number. batch_child depends on these positions, so a name inserted before
// "batch_queue" also means changing the range there.
constexpr std::array<std::string_view, kGpuStageCount> kStageNames = {
    "integrator_draw",
    "state_readback",
    "height_upload",
    "commit_draw",
    "memo_copy",
    "output_conversion_readback",
    "sample_batch",
    "batch_integration",
    "batch_state_reduction",
    "batch_controller",
    "batch_commit",
    "batch_queue",
    "leaf_bounds_preparation",
    "geo_merged_preparation",
    "ancestor_seed_preparation",
    "bicubic_rows_preparation",
    "directional_skip_preparation",
    "primary_sun_certificate_preparation",
};

constexpr const char* kScope =
    "Coarse mode measures parent sample_batch and unbatched stages; batch_* children require explicit detailed "
    "mode. Mode-excluded intervals are counted as skipped_by_mode, not extrapolated. GPU command intervals, not "
    "instruction attribution. sample_batch contains its batch_* child stages; do not add parent and children. Batch "
    "integration includes traversal, roots, shading and bounces. CPU readback waits overlap GPU execution. Skipped "
    "intervals are not extrapolated. Allocation and shader compilation excluded.";

// Covers "batch_integration" (7) to "batch_queue" (11). Their parent "sample_batch" (6) is outside
// the range and so is measured in coarse mode.
bool batch_child(std::size_t stage) { return stage >= 7 && stage <= 11; }

bool enabled_by_mode(GpuTimerMode mode, std::size_t stage) {
  switch (mode) {
    case GpuTimerMode::kOff:
      return false;
    case GpuTimerMode::kCoarse:
      return !batch_child(stage);
    case GpuTimerMode::kDetailed:
      return true;
  }
  return false;
}

nlohmann::json percentile(const GpuStageHistogram& h, double p) {
  if (h.count == 0) return nullptr;
  const double target_f = std::ceil(static_cast<double>(h.count) * p);
  // The minimum of 1 matters for p = 0, where a rank of 0 would stop at bin 0 even if that is
  // empty.
  const std::uint64_t target = std::max<std::uint64_t>(static_cast<std::uint64_t>(target_f), 1);
  std::uint64_t sum = 0;
  for (std::size_t b = 0; b < h.bins.size(); ++b) {
    sum += h.bins[b];
    if (sum >= target) {
      if (b == 0) return 0.0;
      // Undoes gpu_timer_bin: bin b ends at 1.01^(b - 1) ns. A single interval of 1000 ns lies in
      // bin 696, whose upper end is about 1007.8 ns; the cap at max_ns brings the answer back to
      // 1000 ns, or 0.001 ms.
      const double upper = std::min(std::pow(1.01, static_cast<double>(b) - 1.0), static_cast<double>(h.max_ns));
      return report_seconds(upper / 1e6);
    }
  }
  return nullptr;
}

}  // namespace

std::string_view gpu_stage_name(std::size_t stage) {
  CHECK_LT(stage, kGpuStageCount);
  return kStageNames[stage];
}

// Bin 0 holds only zero lengths, and each later bin ends 1% higher than the one before. 1 ns goes
// to bin 1, and 2 ns to bin 71, as ln 2 / ln 1.01 is about 69.7. Lengths beyond the scale share
// the last bin.
std::size_t gpu_timer_bin(std::uint64_t ns) {
  if (ns == 0) return 0;
  const double b = std::ceil(std::log(static_cast<double>(ns)) / std::log(1.01));
  // Saturating conversion; ln(1) = 0 gives bin 1.
  std::uint64_t bin = 0;
  if (!(b >= 0.0)) {
    bin = 0;
  } else if (b >= 18446744073709551615.0) {
    bin = std::numeric_limits<std::uint64_t>::max();
  } else {
    bin = static_cast<std::uint64_t>(b);
  }
  bin = bin == std::numeric_limits<std::uint64_t>::max() ? bin : bin + 1;
  return static_cast<std::size_t>(std::min<std::uint64_t>(bin, kGpuTimerBins - 1));
}

GpuStageTimers init_gpu_timers(GlRenderer&) {
  GpuStageTimers t;
  const std::string value = read_word_switch("GPU_TIMERS").value_or("");
  // An unset variable or an unknown word gives coarse mode.
  t.mode = value == "off" ? GpuTimerMode::kOff : value == "detailed" ? GpuTimerMode::kDetailed : GpuTimerMode::kCoarse;
  // Timestamp queries are core from OpenGL 3.3 and an extension before that. With the timers off,
  // GL is not asked at all.
  t.supported = t.mode != GpuTimerMode::kOff &&
                (epoxy_gl_version() >= 33 || epoxy_has_gl_extension("GL_ARB_timer_query"));
  return t;
}

// Returns the start query's name as the token for end_gpu_stage, or 0 when the interval is not
// measured; GL does not hand out 0 as a query name. An interval excluded by mode counts in both
// skip counters, one skipped for another reason only in skipped_intervals.
std::uint32_t begin_gpu_stage(GpuStageTimers& timers, GlRenderer& gl, std::size_t stage) {
  CHECK_LT(stage, kGpuStageCount);
  if (!enabled_by_mode(timers.mode, stage)) {
    ++timers.skipped_intervals[stage];
    ++timers.skipped_by_mode[stage];
    return 0;
  }
  if (!timers.supported) {
    ++timers.skipped_intervals[stage];
    return 0;
  }
  // Finished intervals are collected only once no further name may be made. Asking whether a query
  // has a result makes a software rasteriser (llvmpipe) run everything queued so far with all its
  // threads, so collecting at every interval cost a full flush and wait between, for instance, the
  // five level uploads of one page. Schedulers and the progress log still collect when they need to.
  const std::size_t missing = timers.free_queries.size() >= 2 ? 0 : 2 - timers.free_queries.size();
  // With no free name and one creation left, 2 are missing and the limit would be passed, so
  // finished intervals are collected; with one free name, 1 is missing and no collection is
  // needed. Passing false avoids waiting for unfinished ones.
  if (missing > 0 && timers.queries_created + missing > kMaxGpuQueryObjects) collect_gpu_queries(timers, gl, false);
  std::uint32_t names[2] = {0, 0};
  for (int k = 0; k < 2; ++k) {
    if (!timers.free_queries.empty()) {
      names[k] = timers.free_queries.back();
      timers.free_queries.pop_back();
      continue;
    }
    GLuint name = 0;
    if (timers.queries_created < kMaxGpuQueryObjects) {
      glGenQueries(1, &name);
      if (name != 0) ++timers.queries_created;
    }
    if (name == 0) {
      // Gives the first name back when the second cannot be had; otherwise it would be lost to the
      // pool.
      if (k == 1) timers.free_queries.push_back(names[0]);
      ++timers.skipped_intervals[stage];
      return 0;
    }
    names[k] = name;
  }
  // Timestamps, unlike elapsed-time queries, may nest, which the batch stages inside
  // "sample_batch" need.
  glQueryCounter(names[0], GL_TIMESTAMP);
  // Both names are reserved up front, so ending the interval cannot fail for want of a query.
  timers.open.push_back({names[0], names[1], static_cast<std::uint8_t>(stage)});
  return names[0];
}

void end_gpu_stage(GpuStageTimers& timers, GlRenderer&, std::size_t stage, std::uint32_t token) {
  if (token == 0) return;
  const auto it = std::find_if(timers.open.begin(), timers.open.end(), [&](const GpuTimerInterval& i) {
    return i.start_query == token && i.stage == stage;
  });
  // An unknown token is ignored, for example when drain_gpu_queries has already closed the
  // interval.
  if (it == timers.open.end()) return;
  // Copied first, because erase invalidates the iterator.
  const GpuTimerInterval interval = *it;
  timers.open.erase(it);
  glQueryCounter(interval.end_query, GL_TIMESTAMP);
  timers.pending.push_back(interval);
}

void record_gpu_interval(GpuStageTimers& timers, std::size_t stage, std::uint64_t ns, std::uint32_t start_query) {
  CHECK_LT(stage, kGpuStageCount);
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // Saturates at the largest value instead of wrapping; max - ns itself cannot underflow.
  timers.total_ns[stage] = timers.total_ns[stage] > max - ns ? max : timers.total_ns[stage] + ns;
  ++timers.measured_intervals[stage];
  GpuStageHistogram& h = timers.histograms[stage];
  ++h.count;
  ++h.bins[gpu_timer_bin(ns)];
  h.max_ns = std::max(h.max_ns, ns);
  h.last_ns = ns;
  timers.last_start_query[stage] = start_query;
}

void collect_gpu_queries(GpuStageTimers& timers, GlRenderer&, bool draining) {
  while (!timers.pending.empty()) {
    const GpuTimerInterval front = timers.pending.front();
    // When draining, availability is not asked, and the result reads below wait for the GPU
    // instead.
    if (!draining) {
      GLuint available = 0;
      glGetQueryObjectuiv(front.end_query, GL_QUERY_RESULT_AVAILABLE, &available);
      // Intervals are queued in the order in which their end timestamps were issued, so the later
      // ones are left alone when the oldest is not finished. The end query is enough to ask, since
      // the start was issued before it.
      if (!available) return;
    }
    timers.pending.pop_front();
    GLuint64 end = 0, start = 0;
    glGetQueryObjectui64v(front.end_query, GL_QUERY_RESULT, &end);
    glGetQueryObjectui64v(front.start_query, GL_QUERY_RESULT, &start);
    // An end before its start counts as 0; the unsigned difference would otherwise be enormous.
    record_gpu_interval(timers, front.stage, end >= start ? end - start : 0, front.start_query);
    timers.free_queries.push_back(front.start_query);
    timers.free_queries.push_back(front.end_query);
  }
}

void drain_gpu_queries(GpuStageTimers& timers, GlRenderer& gl) {
  // Closes stages still open, newest first, so that a nested stage ends before the one around it.
  for (auto it = timers.open.rbegin(); it != timers.open.rend(); ++it) {
    glQueryCounter(it->end_query, GL_TIMESTAMP);
    timers.pending.push_back(*it);
  }
  timers.open.clear();
  const auto t0 = std::chrono::steady_clock::now();
  collect_gpu_queries(timers, gl, true);
  // CPU time spent waiting for and reading the remaining results, not GPU time.
  timers.final_query_drain_cpu_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  for (GLuint name : timers.free_queries) glDeleteQueries(1, &name);
  timers.free_queries.clear();
}

nlohmann::json write_gpu_timer_report(const GpuStageTimers& timers) {
  // The default nlohmann object sorts its keys, so the order of the assignments does not affect
  // the report. A stage without measurements still appears, with 0 seconds and null percentiles.
  nlohmann::json stages = nlohmann::json::object();
  for (std::size_t s = 0; s < kGpuStageCount; ++s) {
    const GpuStageHistogram& h = timers.histograms[s];
    nlohmann::json m = nlohmann::json::object();
    m["enabled_by_mode"] = enabled_by_mode(timers.mode, s);
    m["gpu_seconds"] = static_cast<double>(timers.total_ns[s]) / 1e9;
    m["max_ms"] = h.count == 0 ? nlohmann::json(nullptr) : report_seconds(static_cast<double>(h.max_ns) / 1e6);
    m["measured_intervals"] = timers.measured_intervals[s];
    m["p50_ms"] = percentile(h, 0.5);
    m["p95_ms"] = percentile(h, 0.95);
    m["p99_ms"] = percentile(h, 0.99);
    m["skipped_by_mode"] = timers.skipped_by_mode[s];
    m["skipped_intervals"] = timers.skipped_intervals[s];
    stages[std::string(kStageNames[s])] = std::move(m);
  }
  nlohmann::json r = nlohmann::json::object();
  r["final_query_drain_cpu_seconds"] = report_seconds(timers.final_query_drain_cpu_seconds);
  r["max_query_objects"] = kMaxGpuQueryObjects;
  r["mode"] = timers.mode == GpuTimerMode::kOff ? "off" : timers.mode == GpuTimerMode::kDetailed ? "detailed" : "coarse";
  r["percentile_method"] =
      "all measured intervals, fixed 4096-bin logarithmic histogram; upper-bound rounding <=1% plus 1 ns; max exact";
  r["query_mode"] = "timestamp_pairs";
  r["scope"] = kScope;
  r["stages"] = std::move(stages);
  r["supported"] = timers.supported;
  return r;
}

}  // namespace brelmanto
