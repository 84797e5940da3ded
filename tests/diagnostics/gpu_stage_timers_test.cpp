// GPU stage timers: histogram bins and percentiles, mode handling and real timestamp pairs.
#include "diagnostics/gpu_stage_timers.h"

#include <epoxy/gl.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "support/gl_test_context.h"
#include "viewport/gl_renderer.h"

namespace brelmanto {
namespace {

class GpuTimersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string error = testing::ensure_gl_context();
    ASSERT_EQ(error, "");
  }
  void TearDown() override { unsetenv("BRELMANTO_GPU_TIMERS"); }
  GpuStageTimers init(const char* mode) {
    if (mode) {
      setenv("BRELMANTO_GPU_TIMERS", mode, 1);
    } else {
      unsetenv("BRELMANTO_GPU_TIMERS");
    }
    return init_gpu_timers(gl_);
  }
  GlRenderer gl_;
};

TEST(GpuTimerBins, LogarithmicBinsAndPercentiles) {
  EXPECT_EQ(gpu_timer_bin(0), 0u);
  EXPECT_EQ(gpu_timer_bin(1), 1u);
  EXPECT_EQ(gpu_timer_bin(2), 71u);  // ln 2 / ln 1.01 = 69.66 -> 70, + 1
  EXPECT_EQ(gpu_timer_bin(~0ull), kGpuTimerBins - 1);

  GpuStageTimers t;
  record_gpu_interval(t, 3, 1, 7);
  auto r = write_gpu_timer_report(t)["stages"]["commit_draw"];
  EXPECT_DOUBLE_EQ(r["p50_ms"].get<double>(), 0.000001);
  EXPECT_DOUBLE_EQ(r["max_ms"].get<double>(), 0.000001);
  EXPECT_EQ(t.last_start_query[3], 7u);

  GpuStageTimers z;
  record_gpu_interval(z, 0, 0, 1);
  EXPECT_EQ(write_gpu_timer_report(z)["stages"]["integrator_draw"]["p99_ms"].get<double>(), 0.0);

  // 99 intervals of 1 ms and one of 5 ms: p50 is the 1 ms bin's upper bound, capped at the maximum; p99
  // still 1 ms; no percentile exceeds the longest interval.
  GpuStageTimers m;
  for (int i = 0; i < 99; ++i) record_gpu_interval(m, 6, 1000000, 1);
  record_gpu_interval(m, 6, 5000000, 1);
  auto s = write_gpu_timer_report(m)["stages"]["sample_batch"];
  EXPECT_GE(s["p50_ms"].get<double>(), 1.0);
  EXPECT_LE(s["p50_ms"].get<double>(), 1.0101);
  EXPECT_LE(s["p99_ms"].get<double>(), 1.0101);
  EXPECT_DOUBLE_EQ(s["max_ms"].get<double>(), 5.0);
  EXPECT_DOUBLE_EQ(s["gpu_seconds"].get<double>(), 0.104);
  EXPECT_EQ(s["measured_intervals"], 100);

  GpuStageTimers big;
  record_gpu_interval(big, 2, ~0ull, 1);
  record_gpu_interval(big, 2, 5, 1);
  EXPECT_EQ(big.total_ns[2], ~0ull);  // saturates
}

TEST_F(GpuTimersTest, ModeOffSkipsEverythingAndStillReportsAllStages) {
  GpuStageTimers t = init("off");
  EXPECT_FALSE(t.supported);
  EXPECT_EQ(begin_gpu_stage(t, gl_, kStageHeightUpload), 0u);
  end_gpu_stage(t, gl_, kStageHeightUpload, 0);
  EXPECT_EQ(t.skipped_intervals[kStageHeightUpload], 1u);
  EXPECT_EQ(t.skipped_by_mode[kStageHeightUpload], 1u);
  const auto report = write_gpu_timer_report(t);
  EXPECT_EQ(report["mode"], "off");
  ASSERT_EQ(report["stages"].size(), kGpuStageCount);
  for (const auto& [name, stage] : report["stages"].items()) {
    EXPECT_FALSE(stage["enabled_by_mode"].get<bool>()) << name;
    EXPECT_TRUE(stage["p50_ms"].is_null()) << name;
    EXPECT_TRUE(stage["max_ms"].is_null()) << name;
  }
  EXPECT_EQ(report["stages"]["height_upload"]["skipped_intervals"], 1);
  EXPECT_EQ(report["max_query_objects"], 1024);
  EXPECT_EQ(report["query_mode"], "timestamp_pairs");
}

TEST_F(GpuTimersTest, CoarseMeasuresParentsAndSkipsBatchChildren) {
  for (const char* value : {static_cast<const char*>(nullptr), "", "Detailed"}) {
    GpuStageTimers t = init(value);
    EXPECT_EQ(t.mode, GpuTimerMode::kCoarse);
    ASSERT_TRUE(t.supported);
    const std::uint32_t parent = begin_gpu_stage(t, gl_, kStageSampleBatch);
    EXPECT_NE(parent, 0u);
    EXPECT_EQ(begin_gpu_stage(t, gl_, kStageBatchIntegration), 0u);
    end_gpu_stage(t, gl_, kStageSampleBatch, parent);
    drain_gpu_queries(t, gl_);
    EXPECT_EQ(t.measured_intervals[kStageSampleBatch], 1u);
    EXPECT_EQ(t.skipped_by_mode[kStageBatchIntegration], 1u);
    const auto report = write_gpu_timer_report(t);
    EXPECT_FALSE(report["stages"]["batch_integration"]["enabled_by_mode"].get<bool>());
    EXPECT_TRUE(report["stages"]["sample_batch"]["enabled_by_mode"].get<bool>());
  }
}

TEST_F(GpuTimersTest, IntervalsAreMeasuredRecycledAndDrained) {
  GpuStageTimers t = init("detailed");
  ASSERT_TRUE(t.supported);
  const std::uint32_t a = begin_gpu_stage(t, gl_, kStageBatchQueue);
  ASSERT_NE(a, 0u);
  // A token with the wrong stage, and an unknown token, are ignored.
  end_gpu_stage(t, gl_, kStageHeightUpload, a);
  end_gpu_stage(t, gl_, kStageBatchQueue, 12345);
  EXPECT_EQ(t.open.size(), 1u);
  end_gpu_stage(t, gl_, kStageBatchQueue, a);
  glFinish();
  // While names may still be made, a begin takes new ones and asks for no result (asking would make
  // a software rasteriser run everything queued so far).
  const std::uint32_t b = begin_gpu_stage(t, gl_, kStageIntegratorDraw);
  EXPECT_NE(b, 0u);
  EXPECT_EQ(t.measured_intervals[kStageBatchQueue], 0u);
  EXPECT_EQ(t.queries_created, 4u);
  for (int i = 0; i < 510; ++i) end_gpu_stage(t, gl_, kStageCommitDraw, begin_gpu_stage(t, gl_, kStageCommitDraw));
  EXPECT_EQ(t.queries_created, kMaxGpuQueryObjects);
  glFinish();
  // At the limit the next begin collects the finished intervals and reuses their names.
  const std::uint32_t c = begin_gpu_stage(t, gl_, kStageMemoCopy);
  EXPECT_NE(c, 0u);
  EXPECT_EQ(t.measured_intervals[kStageBatchQueue], 1u);
  EXPECT_EQ(t.measured_intervals[kStageCommitDraw], 510u);
  EXPECT_EQ(t.queries_created, kMaxGpuQueryObjects);
  // Left open until the drain: measured up to the drain, and every name is deleted.
  drain_gpu_queries(t, gl_);
  EXPECT_EQ(t.measured_intervals[kStageIntegratorDraw], 1u);
  EXPECT_EQ(t.measured_intervals[kStageMemoCopy], 1u);
  EXPECT_TRUE(t.open.empty());
  EXPECT_TRUE(t.pending.empty());
  EXPECT_TRUE(t.free_queries.empty());
  EXPECT_GE(t.final_query_drain_cpu_seconds, 0.0);
  EXPECT_EQ(glIsQuery(b), GL_FALSE);
}

TEST_F(GpuTimersTest, QueryObjectLimitCountsSkips) {
  GpuStageTimers t = init("detailed");
  ASSERT_TRUE(t.supported);
  std::vector<std::uint32_t> tokens;
  for (int i = 0; i < 513; ++i) tokens.push_back(begin_gpu_stage(t, gl_, kStageCommitDraw));
  EXPECT_EQ(t.queries_created, kMaxGpuQueryObjects);
  EXPECT_EQ(tokens.back(), 0u);
  EXPECT_EQ(t.skipped_intervals[kStageCommitDraw], 1u);
  EXPECT_EQ(t.skipped_by_mode[kStageCommitDraw], 0u);
  drain_gpu_queries(t, gl_);
  EXPECT_EQ(t.measured_intervals[kStageCommitDraw], 512u);
}

}  // namespace
}  // namespace brelmanto
