// The batch scheduler's policy: switch values, batch-size adaptation, the GPU time of a batch and
// the state check of a read-back.
#include "integrator/source_batch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

#include "diagnostics/gpu_stage_timers.h"

namespace brelmanto {
namespace {

// A value that parses is clamped, so "0" gives 1 and "12" gives 8. One that doesn't parse falls
// back to 4: "-1" is not clamped up to 1, and "99999999999", too large for 32 bits, is not clamped
// down to 8.
TEST(BatchSwitches, PhaseRoundsDefaultToFourWithinOneToEight) {
  const struct {
    std::optional<std::string> value;
    std::uint32_t rounds;
  } cases[] = {
      {std::nullopt, 4}, {"+3", 3}, {"0", 1}, {"12", 8}, {"-1", 4}, {"abc", 4}, {"8", 8}, {"99999999999", 4},
  };
  for (const auto& c : cases) EXPECT_EQ(phase_round_count(c.value), c.rounds) << c.value.value_or("(unset)");
}

TEST(BatchSwitches, DrawActivityAndItsOneInSixtyFourSample) {
  EXPECT_EQ(parse_draw_activity(std::nullopt), DrawActivity::kSample);
  EXPECT_EQ(parse_draw_activity("on"), DrawActivity::kOn);
  EXPECT_EQ(parse_draw_activity("off"), DrawActivity::kOff);
  // Matching is case-sensitive, so "ON" gets the same default as an unset switch.
  EXPECT_EQ(parse_draw_activity("ON"), DrawActivity::kSample);
  EXPECT_EQ(parse_draw_activity("sample"), DrawActivity::kSample);

  int sampled = 0;
  // 65536 ordinals at one in 64 give 1024 expected hits; the bounds below leave room for a
  // selection that is not exactly periodic.
  for (std::uint64_t ordinal = 0; ordinal < 64 * 1024; ++ordinal) sampled += activity_draw_sampled(ordinal) ? 1 : 0;
  EXPECT_GT(sampled, 900);
  EXPECT_LT(sampled, 1150);
  // The choice depends on the ordinal alone, so asking twice about one draw gives the same answer.
  EXPECT_EQ(activity_draw_sampled(7), activity_draw_sampled(7));
}

TEST(BatchAdaptation, FollowsTheTimeTargetAndDropsToOneSampleOnAStall) {
  constexpr double T = 0.05;
  const struct {
    const char* name;
    BatchShape before;
    // Fewer completed than issued means the batch stopped early, and C then drops to 1 whatever
    // the time was.
    std::uint32_t completed, issued;
    // When missing pages caused the stop, the time says nothing about S, so S stays at 4 even at
    // 0.001 s.
    bool pages;
    // Against the 0.05 s target, 0.020 counts as fast and 0.060 as slow, while 0.030 and 0.040 lie
    // in the band that changes nothing by time.
    double seconds;
    BatchShape after;
  } cases[] = {
      {"complete, fast: doubles C", {8, 2}, 8, 8, false, 0.020, {16, 2}},
      {"complete, slow: halves C and S", {8, 2}, 8, 8, false, 0.060, {4, 1}},
      {"complete, in band: unchanged", {8, 2}, 8, 8, false, 0.030, {8, 2}},
      {"complete, fast: C at most 32", {32, 1}, 32, 32, false, 0.001, {32, 1}},
      {"complete, slow: never below 1", {1, 1}, 1, 1, false, 1.0, {1, 1}},
      {"stall on pages: C 1, S kept", {8, 4}, 2, 4, true, 0.001, {1, 4}},
      {"yield, slow: halves S", {8, 4}, 0, 8, false, 0.080, {1, 2}},
      {"yield, fast: doubles S up to 8", {8, 4}, 3, 8, false, 0.010, {1, 8}},
      {"yield, fast: S at most 8", {2, 8}, 0, 2, false, 0.010, {1, 8}},
      {"yield, in band", {2, 3}, 1, 2, false, 0.040, {1, 3}},
      {"NaN time: unchanged", {4, 2}, 4, 4, false, std::nan(""), {4, 2}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(adapt_batch_shape(c.before, c.completed, c.issued, c.pages, c.seconds, T), c.after) << c.name;
  }
}

TEST(BatchTiming, UsesTheGpuIntervalOnlyOnceItWasCollectedLast) {
  GpuStageTimers timers;
  // 12,500,000 ns is the 0.0125 s expected below, and it belongs to the interval that started with
  // query 7.
  timers.histograms[kStageSampleBatch].last_ns = 12'500'000;
  timers.last_start_query[kStageSampleBatch] = 7;
  EXPECT_EQ(collected_batch_seconds(timers, 0), std::nullopt);
  EXPECT_EQ(collected_batch_seconds(timers, 9), std::nullopt);  // another interval was collected last
  // ASSERT ends the test here on an empty result, before the next line dereferences it.
  ASSERT_TRUE(collected_batch_seconds(timers, 7).has_value());
  EXPECT_DOUBLE_EQ(*collected_batch_seconds(timers, 7), 0.0125);

  timers.pending.push_back({7, 8, kStageSampleBatch});  // the query name was reused and is in flight
  EXPECT_EQ(collected_batch_seconds(timers, 7), std::nullopt);
  timers.pending.clear();
  // An interval still open under name 7 hides the older time just as a pending one does.
  timers.open.push_back({7, 0, kStageSampleBatch});
  EXPECT_EQ(collected_batch_seconds(timers, 7), std::nullopt);
}

TEST(BatchStateCheck, RefusesACursorOutsideTheBatchAndAnyInvalidState) {
  // With base 5 and 4 candidates the cursor may run from 5 to 9 inclusive; 9 means that the whole
  // batch is done.
  BatchFeedback f;
  f.cursor = 5;
  EXPECT_EQ(check_batch_state(5, 4, f, 0), std::nullopt);
  f.cursor = 9;
  EXPECT_EQ(check_batch_state(5, 4, f, 0), std::nullopt);

  // The last two rows keep the cursor at 6, inside the range, so the invalid count alone must
  // cause the refusal.
  const struct {
    const char* name;
    std::uint32_t cursor, invalid, feedback_invalid;
  } bad[] = {{"below base", 4, 0, 0}, {"beyond the batch", 10, 0, 0}, {"sticky invalid", 6, 2, 0},
             {"invalid pixels", 6, 0, 3}};
  for (const auto& c : bad) {
    f.cursor = c.cursor;
    f.invalid = c.invalid;
    EXPECT_TRUE(check_batch_state(5, 4, f, c.feedback_invalid).has_value()) << c.name;
  }

  // Starting from a fresh value clears what the loop left in f, since the message below spells out
  // every field.
  f = BatchFeedback{};
  f.cursor = 10;
  f.initialized = true;
  f.draws = 3;
  EXPECT_EQ(check_batch_state(5, 4, f, 1),
            "GPU采样批次状态无效: base=5 candidates=4 control=BatchFeedback { cursor: 10, done: 0, initialized: true, "
            "commit_ready: false, boundary_done: 0, boundary_waiting: 0, boundary_active: 0, boundary_capacity: 0, "
            "eligible_invocations: 0, zero_draws: 0, draws: 3, last_draw_active: 0, invalid: 0, yielded: 0, "
            "candidates: 0, eligible_capacity: 0 } feedback_invalid=1");
}

}  // namespace
}  // namespace brelmanto
