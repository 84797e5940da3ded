// The batch-control program on the GPU: word updates of each mode over hand-made control, feedback
// and queue buffers, gating by the cursor, and the feedback record's text form.
#include "integrator/batch_control.h"

#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <vector>

#include "support/gl_test_context.h"
#include "viewport/gl_renderer.h"

namespace brelmanto {
namespace {

// Drives the batch-control program with hand-filled buffers and checks the control words it
// leaves. A test puts the control buffer in a known state through set_words or seed_batch_control,
// fills the reduction header and the draw queue where a mode needs them, dispatches modes and
// reads the words back. The header sits on storage binding 0 and the queue on binding 1, while the
// control buffer is bound when it is created. The words stay on the GPU between dispatches, so the
// order of calls within a test matters.
class BatchControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(testing::ensure_gl_context(), "");
    auto created = create_batch_control(gl_);
    ASSERT_TRUE(created.ok()) << created.error();
    // Two layers are unwrapped here: the result, which may carry an error, and an optional that
    // may be empty without one.
    ASSERT_TRUE(created->has_value());
    control_ = **created;
    glGenBuffers(1, &feedback_);
    glGenBuffers(1, &queue_);
  }
  void TearDown() override {
    drop_batch_control(gl_, control_);
    glDeleteBuffers(1, &feedback_);
    glDeleteBuffers(1, &queue_);
  }

  // Overwrites the words in place. Binding 0 afterwards clears only the general storage target, so
  // the indexed binding made at creation, which the program reads through, stays in force.
  void set_words(const RayBatchControlWords& words) {
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, control_.buffer);
    glBufferSubData(GL_SHADER_STORAGE_BUFFER, 0, kRayBatchControlBytes, words.data());
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
  }
  RayBatchControlWords words() {
    RayBatchControlWords out{};
    // Shader writes to a storage buffer reach glGetBufferSubData only after this barrier; without
    // it the read could return words from before the dispatch.
    glMemoryBarrier(GL_BUFFER_UPDATE_BARRIER_BIT);
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, control_.buffer);
    glGetBufferSubData(GL_SHADER_STORAGE_BUFFER, 0, kRayBatchControlBytes, out.data());
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
    return out;
  }
  // The page-fault reduction header: done, finished, yielded, invalid, inspected, waiting, resumable.
  void set_feedback(std::uint32_t done, std::uint32_t yielded, std::uint32_t invalid, std::uint32_t inspected,
                    std::uint32_t waiting, std::uint32_t resumable) {
    // The one done argument fills both the done and the finished word, and the eighth word stays
    // zero.
    const std::vector<std::uint32_t> header{done, done, yielded, invalid, inspected, waiting, resumable, 0};
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, feedback_);
    glBufferData(GL_SHADER_STORAGE_BUFFER, 4 * header.size(), header.data(), GL_DYNAMIC_COPY);
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
    // This call also leaves feedback_ on the general storage target, so any helper that touches
    // another buffer has to bind its own first.
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, feedback_);
  }
  // Indirect draw commands (count, instances, first, base) per phase; the count leads each.
  void set_queue(std::vector<std::uint32_t> counts) {
    // Room for four commands of four words, so counts may hold at most four entries. Phases left
    // out keep a count of zero: {5, 0, 7, 3} lands in words 0, 4, 8 and 12, while {9} fills word 0
    // only.
    std::vector<std::uint32_t> words(16, 0);
    for (std::size_t p = 0; p < counts.size(); ++p) {
      words[4 * p] = counts[p];
      words[4 * p + 1] = 1;
    }
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, queue_);
    glBufferData(GL_SHADER_STORAGE_BUFFER, 4 * words.size(), words.data(), GL_DYNAMIC_COPY);
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 1, queue_);
  }
  // The program compares expected with the cursor word to tell the current sample from another
  // one; total is the pixel count that feeds the capacity sums and the completeness check.
  void dispatch(std::uint32_t mode, std::uint32_t expected, std::uint32_t total) {
    dispatch_batch_control(gl_, control_.program, control_.buffer, mode, expected, total);
  }

  GlRenderer gl_;
  BatchControl control_;
  GLuint feedback_ = 0;
  GLuint queue_ = 0;
};

TEST_F(BatchControlTest, CreationZeroesAndBindsTheBufferAndReadBackMapsEveryWord) {
  EXPECT_EQ(words(), RayBatchControlWords{});
  GLint bound = 0;
  glGetIntegeri_v(GL_SHADER_STORAGE_BUFFER_BINDING, kRayBatchControlBinding, &bound);
  EXPECT_EQ(static_cast<GLuint>(bound), control_.buffer);

  RayBatchControlWords w{};
  // Each word gets a different value, so a field read from the wrong word shows up.
  for (std::uint32_t i = 0; i < kRayBatchControlWords; ++i) w[i] = 100 + i;
  set_words(w);
  auto read = read_batch_feedback(gl_, control_.buffer);
  ASSERT_TRUE(read.ok()) << read.error();
  // The fields are in declaration order, which is not word order: boundary_waiting comes from word
  // 13, yet stands before eligible_invocations from word 5. Words 2 and 3 are flags, so 102 and
  // 103 both read as true.
  const BatchFeedback expected{100, 101, true, true, 104, 113, 114, 115, 105, 106, 107, 108, 109, 110, 111, 112};
  EXPECT_EQ(*read, expected);
}

TEST_F(BatchControlTest, SeedWritesCursorAndInitializedAndClearsTheRest) {
  RayBatchControlWords w{};
  // Stale non-zero words make sure that seeding clears what it does not set.
  w.fill(7);
  set_words(w);
  seed_batch_control(gl_, control_.buffer, 5, true);
  RayBatchControlWords expected{};
  expected[kBatchWordCursor] = 5;
  expected[kBatchWordInitialized] = 1;
  EXPECT_EQ(words(), expected);
  seed_batch_control(gl_, control_.buffer, 9, false);
  expected[kBatchWordCursor] = 9;
  expected[kBatchWordInitialized] = 0;
  EXPECT_EQ(words(), expected);
}

TEST_F(BatchControlTest, ModesZeroOneTwoAreInertForAnotherSampleAndUnknownModesForAll) {
  RayBatchControlWords w{};
  for (std::uint32_t i = 0; i < kRayBatchControlWords; ++i) w[i] = 3 + 2 * i;  // cursor 3, ready
  set_words(w);
  // A complete header and non-zero draw counts, so a mode that slipped past the cursor check would
  // visibly change the words.
  set_feedback(64, 1, 0, 64, 0, 0);
  set_queue({5, 6, 7, 8});
  for (std::uint32_t mode : {0u, 1u, 2u}) {
    dispatch(mode, 4, 64);
    EXPECT_EQ(words(), w) << "mode " << mode;
  }
  // Here the expected sample matches cursor 3, so the mode number alone has to make the dispatch
  // do nothing.
  for (std::uint32_t mode : {5u, 99u}) {
    dispatch(mode, 3, 64);
    EXPECT_EQ(words(), w) << "mode " << mode;
  }
}

TEST_F(BatchControlTest, ActivityModesCountDrawsForAnySampleButActivePixelsOnlyForTheCurrentOne) {
  seed_batch_control(gl_, control_.buffer, 2, false);
  set_queue({5, 0, 7, 3});

  dispatch(kBatchModeActive, 2, 100);  // counts q[0] = 5
  dispatch(kBatchModeActive, 1, 100);  // another sample: a zero draw
  auto f = batch_feedback_from_words(words());
  EXPECT_EQ(f.eligible_invocations, 5u);
  EXPECT_EQ(f.draws, 2u);
  EXPECT_EQ(f.zero_draws, 1u);
  EXPECT_EQ(f.last_draw_active, 0u);
  // Capacity grows by the total for each draw, even for another sample: 2 draws of 100 give 200.
  EXPECT_EQ(f.eligible_capacity, 200u);

  dispatch(kBatchModePhases, 2, 100);  // four draws: 5, 0, 7, 3
  f = batch_feedback_from_words(words());
  // The earlier 5 plus 5 + 0 + 7 + 3 gives 20. The last draw's count is that of the fourth phase,
  // 3.
  EXPECT_EQ(f.eligible_invocations, 20u);
  EXPECT_EQ(f.draws, 6u);
  EXPECT_EQ(f.zero_draws, 2u);
  EXPECT_EQ(f.last_draw_active, 3u);
  EXPECT_EQ(f.eligible_capacity, 600u);

  dispatch(kBatchModePhases, 7, 100);  // another sample: four zero draws
  f = batch_feedback_from_words(words());
  EXPECT_EQ(f.eligible_invocations, 20u);
  EXPECT_EQ(f.draws, 10u);
  EXPECT_EQ(f.zero_draws, 6u);
  EXPECT_EQ(f.last_draw_active, 0u);
  EXPECT_EQ(f.eligible_capacity, 1000u);

  dispatch(kBatchModeStart, 2, 0);  // start clears only the last draw's count
  set_queue({9});
  // Leaves 9 as the last draw's count for the next start to clear, and lifts the sum from 20 to
  // 29. The total of 0 adds no capacity.
  dispatch(kBatchModeActive, 2, 0);
  dispatch(kBatchModeStart, 2, 0);
  f = batch_feedback_from_words(words());
  EXPECT_EQ(f.last_draw_active, 0u);
  EXPECT_EQ(f.eligible_invocations, 29u);
  EXPECT_EQ(f.cursor, 2u);
  EXPECT_FALSE(f.initialized);
}

TEST_F(BatchControlTest, CompleteReductionCommitsAndAdvancesTheCursor) {
  seed_batch_control(gl_, control_.buffer, 4, false);
  // Done and inspected both equal the total of 64 and nothing is invalid, which is what makes the
  // sample ready to commit.
  set_feedback(64, 0, 0, 64, 0, 0);
  dispatch(kBatchModeStart, 4, 0);
  dispatch(kBatchModeReduce, 4, 64);
  auto f = batch_feedback_from_words(words());
  EXPECT_TRUE(f.commit_ready);
  EXPECT_TRUE(f.initialized);
  EXPECT_EQ(f.done, 64u);
  EXPECT_EQ(f.candidates, 1u);
  EXPECT_EQ(f.boundary_done, 64u);
  EXPECT_EQ(f.boundary_capacity, 64u);

  // A commit moves the cursor from 4 to 5 and clears the sample's own state, done, initialized and
  // commit_ready, so that the next sample starts fresh.
  dispatch(kBatchModeCommit, 4, 0);
  f = batch_feedback_from_words(words());
  EXPECT_EQ(f.cursor, 5u);
  EXPECT_EQ(f.done, 0u);
  EXPECT_FALSE(f.initialized);
  EXPECT_FALSE(f.commit_ready);
  EXPECT_EQ(f.boundary_done, 64u);  // sums survive the commit

  // The next sample's work then applies; the finished one is inert.
  dispatch(kBatchModeReduce, 4, 64);
  EXPECT_EQ(batch_feedback_from_words(words()).candidates, 1u);
  dispatch(kBatchModeReduce, 5, 64);
  EXPECT_EQ(batch_feedback_from_words(words()).candidates, 2u);
}

TEST_F(BatchControlTest, UnfinishedReductionsKeepTheCursorAndLeaveTheSampleStarted) {
  struct Case {
    const char* name;
    std::uint32_t done, yielded, invalid, inspected, waiting, resumable;
  };
  const Case cases[] = {
      {"pixels waiting on pages", 60, 0, 0, 64, 4, 0},
      {"pixels yielded", 50, 14, 0, 64, 0, 14},
      {"all inspected pixels done but too few inspected", 32, 0, 0, 32, 0, 0},
      {"done count with an invalid pixel", 64, 0, 1, 64, 0, 0},
  };
  for (const Case& c : cases) {
    // Reseeding zeroes the sums, so the boundary values checked below come from this case alone.
    seed_batch_control(gl_, control_.buffer, 1, false);
    set_feedback(c.done, c.yielded, c.invalid, c.inspected, c.waiting, c.resumable);
    dispatch(kBatchModeReduce, 1, 64);
    // The commit names the current sample, but without commit_ready it must neither move the
    // cursor nor clear initialized, which the reduction has just set.
    dispatch(kBatchModeCommit, 1, 0);
    const auto f = batch_feedback_from_words(words());
    EXPECT_EQ(f.cursor, 1u) << c.name;
    EXPECT_TRUE(f.initialized) << c.name;
    EXPECT_FALSE(f.commit_ready) << c.name;
    EXPECT_EQ(f.done, c.done) << c.name;
    EXPECT_EQ(f.yielded, c.yielded) << c.name;
    EXPECT_EQ(f.invalid, c.invalid) << c.name;
    EXPECT_EQ(f.boundary_waiting, c.waiting) << c.name;
    EXPECT_EQ(f.boundary_active, c.resumable) << c.name;
  }
}

TEST_F(BatchControlTest, InvalidIsStickyUntilReseeded) {
  seed_batch_control(gl_, control_.buffer, 0, false);
  set_feedback(10, 0, 2, 64, 0, 0);
  dispatch(kBatchModeReduce, 0, 64);
  // A complete header without invalid pixels follows the bad one; the earlier invalid bits must
  // still hold back commit_ready.
  set_feedback(64, 0, 0, 64, 0, 0);
  dispatch(kBatchModeReduce, 0, 64);
  set_feedback(64, 0, 1, 64, 0, 0);
  dispatch(kBatchModeReduce, 0, 64);
  set_feedback(64, 0, 0, 64, 0, 0);
  dispatch(kBatchModeReduce, 0, 64);
  auto f = batch_feedback_from_words(words());
  EXPECT_EQ(f.invalid, 3u);  // 2 | 1
  EXPECT_FALSE(f.commit_ready);
  EXPECT_EQ(f.candidates, 4u);
  EXPECT_EQ(f.boundary_done, 10u + 64 + 64 + 64);
  EXPECT_EQ(f.boundary_capacity, 256u);

  // The last header, 64 done and none invalid, is still bound, so the same reduction becomes ready
  // once the seed has cleared the invalid word.
  seed_batch_control(gl_, control_.buffer, 0, true);
  dispatch(kBatchModeReduce, 0, 64);
  EXPECT_TRUE(batch_feedback_from_words(words()).commit_ready);
}

TEST_F(BatchControlTest, CountersWrapAtThirtyTwoBits) {
  RayBatchControlWords w{};
  // Adding 0x20 to 0xfffffff0 passes 2^32 and leaves 0x10; adding 2 to 0xffffffff leaves 1. The
  // cursor stays zero, which matches the expected sample 0 below.
  w[kBatchWordBoundaryDone] = 0xfffffff0u;
  w[kBatchWordEligibleCapacity] = 0xffffffffu;
  set_words(w);
  set_feedback(0x20, 0, 0, 0x20, 0, 0);
  dispatch(kBatchModeReduce, 0, 0x20);
  set_queue({1});
  dispatch(kBatchModeActive, 0, 2);
  const auto f = batch_feedback_from_words(words());
  EXPECT_EQ(f.boundary_done, 0x10u);
  EXPECT_EQ(f.eligible_capacity, 1u);
}

TEST(BatchFeedbackText, ListsAllSixteenFieldsInDeclarationOrder) {
  // No two numbers are alike and the two flags differ, so swapped fields would change the text.
  BatchFeedback f{3, 1, true, false, 4, 13, 14, 15, 5, 6, 7, 8, 9, 10, 11, 12};
  EXPECT_EQ(batch_feedback_text(f),
            "BatchFeedback { cursor: 3, done: 1, initialized: true, commit_ready: false, boundary_done: 4, "
            "boundary_waiting: 13, boundary_active: 14, boundary_capacity: 15, eligible_invocations: 5, "
            "zero_draws: 6, draws: 7, last_draw_active: 8, invalid: 9, yielded: 10, candidates: 11, "
            "eligible_capacity: 12 }");
}

}  // namespace
}  // namespace brelmanto
