// The batch scheduler on the GPU with stand-in integrator and phase programs (drawn with the
// session's own point-queue vertex programs and batch-commit copy): samples complete in one draw, or a
// chosen sample needs several resumed draws, or writes an invalid state. The accumulated running mean
// must be the one of every sample drawn once with its own random numbers, however the batches were cut.
#include "integrator/source_batch.h"

#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "integrator/active_queue.h"
#include "integrator/batch_control.h"
#include "integrator/paged_programs.h"
#include "integrator/paged_session.h"
#include "integrator/phase_queue.h"
#include "paging/compact_feedback.h"
#include "paging/page_atlas.h"
#include "integrator/page_service.h"
#include "support/renderer_fixture.h"
#include "viewport/sample_job.h"

namespace brelmanto {
namespace {

// Layer 5: (page, status, -, draws so far); layer 6: the sample's colour (its first random number,
// its index). Status 4 once the sample has had its draws, 2 (yielded) before; 7 is invalid.
constexpr const char* kStandInIntegrator = R"(#version 430 compatibility
layout(std430, binding = 2) readonly buffer RayBatchControl { uint rs_batch_words[]; };
layout(rgba32f, binding = 0) uniform image2DArray rs_state_image;
uniform int rs_batch_mode;
uniform int rs_expected_sample;
uniform int pg_resume;
uniform int stall_sample;
uniform int stall_draws;
uniform int poison_sample;
uniform int wait_page;  // the stall sample waits on this page (of a 2 x 2 page table) until it is resident
uniform sampler2D pg_page_table;
uniform vec4 dices[16];
void main() {
  if (rs_batch_mode != 0 && int(rs_batch_words[0]) != rs_expected_sample) return;
  bool resume = pg_resume != 0 || (rs_batch_mode != 0 && rs_batch_words[2] != 0u);
  ivec2 p = ivec2(gl_FragCoord.xy);
  float draws = (resume ? imageLoad(rs_state_image, ivec3(p, 5)).w : 0.0) + 1.0;
  float need = rs_expected_sample == stall_sample ? float(stall_draws) : 1.0;
  float status = draws >= need ? 4.0 : 2.0;
  float page = 0.0;
  if (rs_expected_sample == stall_sample && wait_page >= 0 &&
      texelFetch(pg_page_table, ivec2(wait_page % 2, wait_page / 2), 0).x < 1.0) {
    status = 1.0;
    page = float(wait_page);
  }
  if (rs_expected_sample == poison_sample) status = 7.0;
  imageStore(rs_state_image, ivec3(p, 5), vec4(page, status, 0.0, draws));
  imageStore(rs_state_image, ivec3(p, 6), vec4(dices[0].x, float(rs_expected_sample), 0.0, 1.0));
}
)";

// Stand-in phase programs. The fresh program starts every pixel of a new sample in phase 1; phases 1
// to 3 each move a pixel on by one, phase 4 finishes it.
constexpr const char* kPhaseHeader = R"(#version 430 compatibility
layout(std430, binding = 2) readonly buffer RayBatchControl { uint rs_batch_words[]; };
layout(rgba32f, binding = 0) uniform image2DArray rs_state_image;
uniform int rs_batch_mode;
uniform int rs_expected_sample;
uniform int pg_resume;
uniform vec4 dices[16];
bool gated() { return rs_batch_mode != 0 && int(rs_batch_words[0]) != rs_expected_sample; }
)";

// Starts a pixel only for a new sample: a resumed draw returns early, because writing phase 1
// again would throw away the progress kept in layer 7. The phase sits in the w channel there, and
// status 2 in layer 5 marks the sample as unfinished.
constexpr const char* kFreshBody = R"(
void main() {
  if (gated() || pg_resume != 0 || (rs_batch_mode != 0 && rs_batch_words[2] != 0u)) return;
  ivec2 p = ivec2(gl_FragCoord.xy);
  imageStore(rs_state_image, ivec3(p, 5), vec4(0.0, 2.0, 0.0, 0.0));
  imageStore(rs_state_image, ivec3(p, 7), vec4(0.0, 0.0, 0.0, 1.0));
}
)";

// PHASE is a macro put in front of this text, one program per phase. A pixel whose stored phase
// differs is left alone, so each draw advances only its own pixels. The sample colour is written
// in phase 4 alone, from the random numbers bound for that draw, which is how wrong numbers in a
// late phase would show up in the mean.
constexpr const char* kPhaseBody = R"(
void main() {
  if (gated()) return;
  ivec2 p = ivec2(gl_FragCoord.xy);
  if (imageLoad(rs_state_image, ivec3(p, 7)).w != float(PHASE)) return;
  if (PHASE < 4) {
    imageStore(rs_state_image, ivec3(p, 7), vec4(0.0, 0.0, 0.0, float(PHASE + 1)));
  } else {
    imageStore(rs_state_image, ivec3(p, 5), vec4(0.0, 4.0, 0.0, 0.0));
    imageStore(rs_state_image, ivec3(p, 6), vec4(dices[0].x, float(rs_expected_sample), 0.0, 1.0));
  }
}
)";

class SourceBatchGpuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gl_ = testing::make_probe_renderer(std::make_shared<testing::ProbeState>());
    ASSERT_NE(gl_, nullptr);
    // The frame uniforms of a sample: its random numbers, the accumulation target.
    gl_->hooks.frame_uniforms = [](GlRenderer& r) -> Status {
      // The hook captures nothing and works on whatever program r.programs.trace names when it is
      // called, so the random numbers reach the program about to be drawn only if that field is
      // set beforehand.
      glUseProgram(r.programs.trace);
      set_sample_randoms(r, r.programs.trace, r.params);
      glBindFramebuffer(GL_FRAMEBUFFER, r.framebuffers.accumulation);
      glViewport(0, 0, static_cast<GLsizei>(r.params.width), static_cast<GLsizei>(r.params.height));
      return {};
    };
    width_ = gl_->params.width;
    height_ = gl_->params.height;

    auto integrator = compile_program(active_queue_vertex_program(), kStandInIntegrator);
    ASSERT_TRUE(integrator.ok()) << integrator.error();
    auto commit = compile_program(kFullscreenVertexShader, batch_commit_copy_program());
    ASSERT_TRUE(commit.ok()) << commit.error();
    session_.integrator_program = *integrator;
    session_.commit_program = *commit;
    // Uniforms start at 0 in GL, which would name sample 0 or page 0. The value -1 matches no
    // sample index and fails the shader's wait_page >= 0 test, so a test switches on only the
    // behaviour it asks for.
    set_uniform("stall_sample", -1);
    set_uniform("poison_sample", -1);
    set_uniform("wait_page", -1);

    glGenTextures(1, &session_.state_array_0);
    glBindTexture(GL_TEXTURE_2D_ARRAY, session_.state_array_0);
    glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexImage3D(GL_TEXTURE_2D_ARRAY, 0, GL_RGBA32F, static_cast<GLsizei>(width_), static_cast<GLsizei>(height_), 8, 0,
                 GL_RGBA, GL_FLOAT, nullptr);

    auto feedback = create_compact_feedback(*gl_, 4);
    ASSERT_TRUE(feedback.ok()) << feedback.error();
    // The result can be ok and still hold no value, so both levels are checked before the double
    // dereference below.
    ASSERT_TRUE(feedback->has_value());
    session_.compact_feedback = std::move(**feedback);
    auto control = create_batch_control(*gl_);
    ASSERT_TRUE(control.ok()) << control.error();
    ASSERT_TRUE(control->has_value());
    session_.batch_control = std::make_shared<BatchControl>(**control);
    session_.source.level_width = 512;
    session_.source.level_height = 512;

    // Sample 0, as the work-block integrator would have left it: colour (first0, 0, 0, 1).
    start_rng_ = gl_->rng;
    // Needs start_rng_ to be saved already. The call also fills end_rng_, so both expectations are
    // fixed before the scheduler draws anything.
    expected_x_ = first_randoms(kTarget);
    glBindFramebuffer(GL_FRAMEBUFFER, gl_->framebuffers.accumulation);
    glClearColor(kSampleZero, 0.0f, 0.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    // Sample 0 is already in the target, so the first batch starts at sample 1 and its blend
    // weight has to be 1/2.
    gl_->sample_count = 1;
  }

  // GoogleTest runs TearDown even when SetUp stopped at a failed assertion, hence the checks for
  // members that may not have been created.
  void TearDown() override {
    if (!gl_) return;
    if (session_.batch_control) drop_batch_control(*gl_, *session_.batch_control);
    if (session_.compact_feedback) drop_compact_feedback(*session_.compact_feedback, *gl_);
    glDeleteTextures(1, &session_.state_array_0);
    glDeleteProgram(session_.integrator_program);
    glDeleteProgram(session_.commit_program);
  }

  // Leaves the integrator program current. A misspelt name yields location -1, which glUniform1i
  // ignores without an error, so the test would then run with the old value.
  void set_uniform(const char* name, int value) {
    glUseProgram(session_.integrator_program);
    glUniform1i(glGetUniformLocation(session_.integrator_program, name), value);
  }

  // The running mean of the first random number of samples 1 .. n - 1 (sample 0 is kSampleZero), and
  // the generator state after samples 1 .. n - 1; the renderer's generator is left at the start.
  double first_randoms(std::uint32_t n) {
    // Rewinding first makes the table independent of how far the scheduler has already moved the
    // generator.
    gl_->rng = start_rng_;
    BatchRandoms table = batch_sample_randoms(*gl_, gl_->params, n);
    // Every call overwrites end_rng_. A test that asks for a shorter prefix must call again with
    // kTarget before expect_mean_of_all_samples compares against it.
    end_rng_ = table.state;
    gl_->rng = start_rng_;
    double sum = kSampleZero;
    // Offset 2 in the row of sample k is the value the shaders see as dices[0].x. Row 0 is skipped
    // because sample 0 is the cleared colour; for n = 9 the sum is kSampleZero plus eight table
    // values, divided by 9.
    for (std::uint32_t k = 1; k < n; ++k) sum += table.values[std::size_t{k} * table.stride + 2];
    return sum / n;
  }

  Result<std::uint32_t> call(std::uint32_t remaining) {
    return run_seeded_source_batch(cancel_, session_, *gl_, remaining, gl_->sample_count, gl_->params, width_,
                                   height_);
  }

  // Calls the scheduler as the region renderer does until the tile holds kTarget samples.
  void run_to_target(int* call_count = nullptr) {
    // The assertions return from this helper only, not from the test that called it. With at least
    // one sample completed per call, eight calls are enough to go from 1 to 9.
    int calls = 0;
    while (gl_->sample_count < kTarget) {
      const std::uint32_t before = gl_->sample_count;
      auto done = call(kTarget - before);
      ASSERT_TRUE(done.ok()) << done.error();
      ASSERT_GE(*done, 1u);
      ASSERT_EQ(gl_->sample_count, before + *done);
      ASSERT_LT(++calls, 50);
    }
    if (call_count) *call_count = calls;
  }

  void expect_mean_of_all_samples() {
    const std::vector<float> px = testing::read_accumulation(*gl_);
    // The vector holds four floats per pixel, so these are the first, the middle and the last
    // pixel.
    for (std::size_t i : {std::size_t{0}, px.size() / 8, px.size() / 4 - 1}) {
      EXPECT_NEAR(px[4 * i], expected_x_, 1e-5) << "pixel " << i;
      // Green carries the sample index, so its mean over samples 0 to 8 is 36 / 9 = 4. A sample
      // that was skipped, blended twice or weighted wrongly moves this value, while red shows
      // whether each sample had its own random numbers.
      EXPECT_NEAR(px[4 * i + 1], (kTarget - 1) / 2.0, 1e-5) << "pixel " << i;
    }
    EXPECT_EQ(gl_->rng, end_rng_);
  }

  static constexpr std::uint32_t kTarget = 9;
  static constexpr float kSampleZero = 0.5f;
  std::unique_ptr<GlRenderer> gl_;
  PagedExportSession session_;
  std::atomic<bool> cancel_{false};
  std::uint32_t width_ = 0, height_ = 0;
  std::array<std::uint32_t, 4> start_rng_{}, end_rng_{};
  double expected_x_ = 0.0;
};

TEST_F(SourceBatchGpuTest, CompleteBatchesAccumulateEverySampleOnceAndGrowTheBatch) {
  run_to_target();
  expect_mean_of_all_samples();
  const PagedCounters& c = session_.counters;
  EXPECT_EQ(c.sample_batch_completed, kTarget - 1);
  EXPECT_EQ(c.completed_pixel_samples, std::uint64_t{kTarget - 1} * width_ * height_);
  EXPECT_EQ(c.sample_batch_device_reductions, kTarget - 1);
  // One draw per completed sample means that no sample was drawn again and no draw was spent on a
  // step that had nothing to do.
  EXPECT_EQ(c.state_draws, kTarget - 1);
  EXPECT_EQ(c.feedback_reads, c.sample_batch_syncs);
  // Each read-back has a fixed size of 32 + 16 + 64 = 112 bytes, however many pixels the block
  // has.
  EXPECT_EQ(c.feedback_bytes, c.feedback_reads * (32 + 4 * 4 + 64));
  EXPECT_EQ(c.boundary_activity.done, std::uint64_t{kTarget - 1} * width_ * height_);
  EXPECT_FALSE(session_.batch_initialized);
  EXPECT_FALSE(session_.compact_feedback->pending);

  // The uniforms the scheduler set for its batch are back to plain draws.
  GLint mode = -1;
  glGetUniformiv(session_.integrator_program, glGetUniformLocation(session_.integrator_program, "rs_batch_mode"),
                 &mode);
  // A batch mode left on would make a later plain draw compare its sample with stale control words
  // and return without writing.
  EXPECT_EQ(mode, 0);
  EXPECT_FALSE(glIsEnabled(GL_BLEND));
}

TEST_F(SourceBatchGpuTest, AStalledSampleStopsItsBatchAndIsRedrawnWithItsOwnRandomNumbers) {
  // Four candidates let the first call attempt samples 1 to 4, so the stalled one has finished
  // samples before it and an untouched one after it.
  session_.sample_batch_candidates = 4;
  set_uniform("stall_sample", 3);
  set_uniform("stall_draws", 3);

  // Samples 1 and 2 complete, 3 yields, 4 is inert.
  auto first = call(kTarget - 1);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(*first, 2u);
  EXPECT_EQ(gl_->sample_count, 3u);
  // The stall cuts the candidates from 4 to 1, so the next batch risks no further samples behind
  // the unfinished one.
  EXPECT_EQ(session_.sample_batch_candidates, 1u);
  // The flag carries over to the next call that sample 3 already has state. Layer 5 counts its
  // draws, 1 so far, and only resumed draws take that to the 3 it needs; starting afresh would put
  // the count back to 1 each time.
  EXPECT_TRUE(session_.batch_initialized);
  // Saved because first_randoms puts the generator back to the start, whereas the next call must
  // go on from here.
  const auto resume_rng = gl_->rng;
  first_randoms(3);
  EXPECT_EQ(resume_rng, end_rng_);  // the state before sample 3

  // The prefix check above left end_rng_ at the state before sample 3, so the full expectation is
  // computed again, and only then is the generator put back for the remaining samples.
  expected_x_ = first_randoms(kTarget);
  gl_->rng = resume_rng;
  run_to_target();
  expect_mean_of_all_samples();
  EXPECT_EQ(session_.counters.sample_batch_completed, kTarget - 1);
  EXPECT_GT(session_.counters.sample_batch_syncs, 3u);
}

// Pages of a 1024 x 1024 level (2 x 2 pages) that only the CPU page cache serves, into a two-slot atlas.
class SourceBatchPageTest : public SourceBatchGpuTest {
 protected:
  void SetUp() override {
    SourceBatchGpuTest::SetUp();
    // A failed assertion in the base SetUp returns from that function alone, so without this check
    // the code below could use a null renderer.
    if (HasFatalFailure()) return;
    session_.source.level_width = session_.source.level_height = 2 * kPageCore;
    reset_page_residency(session_, 2);
    glGenTextures(1, &session_.atlas_texture);
    ASSERT_TRUE(allocate_page_atlas(*gl_, session_.atlas_texture, 2).ok());
    glGenTextures(1, &session_.page_table_texture);
    create_r32f_texture(*gl_, session_.page_table_texture, 2, 2, session_.page_table_mirror);
    // Page id is y * 2 + x, the same mapping the shader uses to look up wait_page in the table.
    // Every page gets all its levels, each half the side of the one before.
    for (std::uint32_t id = 0; id < 4; ++id) {
      SourcePage page;
      for (std::uint32_t l = 0; l < kPageLevelCount; ++l) {
        const std::uint32_t side = kPageSide >> l;
        page.levels.push_back(PageLevel{std::vector<float>(std::size_t{side} * side, 0.5f), l, side});
      }
      // A page begins 64 texels before its core on both axes, so page 0 starts at -64 and page 3
      // at 512 - 64 = 448. The cast comes before the subtraction to keep the negative origin
      // signed.
      page.origin_x = std::int32_t((id % 2) * kPageCore) - 64;
      page.origin_y = std::int32_t((id / 2) * kPageCore) - 64;
      page.key = make_page_key(id % 2, id / 2);
      insert_brick(session_.brick_cache, std::int32_t(id), std::move(page));
    }
    // Catches an error from creating the atlas or the table here, where it is not mistaken for one
    // raised by the scheduler's draws.
    ASSERT_EQ(glGetError(), GLenum{GL_NO_ERROR});
  }
  void TearDown() override {
    if (gl_) {
      glDeleteTextures(1, &session_.atlas_texture);
      glDeleteTextures(1, &session_.page_table_texture);
    }
    SourceBatchGpuTest::TearDown();
  }
};

TEST_F(SourceBatchPageTest, ASampleWaitingOnAPageEndsTheBatchAndResumesOnceThePageIsResident) {
  session_.sample_batch_candidates = 4;
  set_uniform("stall_sample", 2);
  set_uniform("stall_draws", 1);
  // Page 3 is texel (1, 1) of the table. With stall_draws at 1, the missing page is the only thing
  // that holds sample 2 back.
  set_uniform("wait_page", 3);

  auto first = call(kTarget - 1);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(*first, 1u);  // sample 1; sample 2 waits on page 3
  EXPECT_EQ(session_.sample_batch_candidates, 1u);
  EXPECT_EQ(session_.sample_batch_steps, 1u);
  EXPECT_EQ(session_.counters.page_fault_rounds, 1u);
  EXPECT_EQ(session_.counters.page_fault_requests, 1u);
  // The page is brought in before the first call returns, so the next draw of sample 2 already
  // finds it in the table.
  EXPECT_EQ(resident_pages(session_), (std::vector<std::int32_t>{3}));
  EXPECT_EQ(session_.counters.boundary_activity.waiting, std::uint64_t{width_} * height_);

  const auto resume_rng = gl_->rng;
  first_randoms(2);
  EXPECT_EQ(resume_rng, end_rng_);  // the state before sample 2

  expected_x_ = first_randoms(kTarget);
  gl_->rng = resume_rng;
  run_to_target();
  expect_mean_of_all_samples();
  // Still one fault round and one upload after the whole run: resuming neither asks for the page
  // again nor loads it twice.
  EXPECT_EQ(session_.counters.page_fault_rounds, 1u);
  EXPECT_EQ(session_.counters.gpu_page_uploads, 1u);
}

class SourceBatchActivityTest : public SourceBatchGpuTest {
 protected:
  void SetUp() override {
    SourceBatchGpuTest::SetUp();
    if (HasFatalFailure()) return;
    auto queue = build_active_queue(*gl_);
    ASSERT_TRUE(queue.ok()) << queue.error();
    ASSERT_TRUE(queue->has_value());
    session_.active_queue = std::make_shared<ActiveQueue>(**queue);
  }
  void TearDown() override {
    // The environment belongs to the process, so a mode left set would change the tests that run
    // after this one.
    unsetenv("BRELMANTO_DRAW_ACTIVITY");
    if (session_.active_queue) drop_active_queue(*session_.active_queue, *gl_);
    SourceBatchGpuTest::TearDown();
  }
};

TEST_F(SourceBatchActivityTest, ActivityOnMeasuresEveryDrawAndResumesFromThePointQueue) {
  setenv("BRELMANTO_DRAW_ACTIVITY", "on", 1);
  // Three steps per batch match the three draws sample 3 needs. Samples that finish in their first
  // draw still get the other steps, and those are the draws with no active pixel.
  session_.sample_batch_steps = 3;
  set_uniform("stall_sample", 3);
  set_uniform("stall_draws", 3);
  run_to_target();
  expect_mean_of_all_samples();
  const PagedCounters& c = session_.counters;
  EXPECT_EQ(c.draw_activity.measured_draws, c.state_draws);
  EXPECT_EQ(c.draw_activity.pixel_capacity, c.state_draws * width_ * height_);
  // Resumed draws of finished samples find nobody to queue.
  EXPECT_GT(c.draw_activity.zero_active_draws, 0u);
  EXPECT_LT(c.draw_activity.active_pixels, c.draw_activity.pixel_capacity);
}

TEST_F(SourceBatchActivityTest, SampledActivityMeasuresTheFirstBatchThenOneDrawInSixtyFour) {
  run_to_target();
  expect_mean_of_all_samples();
  const PagedCounters& c = session_.counters;
  ASSERT_EQ(c.state_draws, kTarget - 1);  // one draw per sample
  std::uint64_t expected = 2;             // the first batch: two samples, before any read-back
  // The eight draws have ordinals 0 to 7. The first two are counted above, and each later one adds
  // 1 only if activity_draw_sampled picks it.
  for (std::uint64_t ordinal = 2; ordinal < c.state_draws; ++ordinal) expected += activity_draw_sampled(ordinal);
  EXPECT_EQ(c.draw_activity.measured_draws, expected);
  // No draw here is a resumed one, so each measured draw has the whole block active.
  EXPECT_EQ(c.draw_activity.active_pixels, expected * width_ * height_);
}

TEST_F(SourceBatchActivityTest, ActivityOffMeasuresNothing) {
  setenv("BRELMANTO_DRAW_ACTIVITY", "off", 1);
  run_to_target();
  expect_mean_of_all_samples();
  EXPECT_EQ(session_.counters.draw_activity.measured_draws, 0u);
}

class SourceBatchPhaseTest : public SourceBatchGpuTest {
 protected:
  void SetUp() override {
    SourceBatchGpuTest::SetUp();
    if (HasFatalFailure()) return;
    auto fresh = compile_program(active_queue_vertex_program(), std::string(kPhaseHeader) + kFreshBody);
    ASSERT_TRUE(fresh.ok()) << fresh.error();
    session_.phase_programs[0] = *fresh;
    for (int phase = 1; phase <= 4; ++phase) {
      // The macro goes after the header because #version must come before everything else in a
      // GLSL shader.
      const std::string text = std::string(kPhaseHeader) + "#define PHASE " + std::to_string(phase) + "\n" + kPhaseBody;
      auto program = compile_program(phase_queue_vertex_program(), text);
      ASSERT_TRUE(program.ok()) << program.error();
      session_.phase_programs[phase] = *program;
    }
    auto queue = build_phase_queue(*gl_);
    ASSERT_TRUE(queue.ok()) << queue.error();
    ASSERT_TRUE(queue->has_value());
    session_.phase_queue = std::make_shared<PhaseQueue>(**queue);
  }
  void TearDown() override {
    unsetenv("BRELMANTO_PHASE_ROUNDS");
    if (session_.phase_queue) drop_phase_queue(session_.phase_queue->program, session_.phase_queue->buffer, *gl_);
    for (GLuint program : session_.phase_programs) glDeleteProgram(program);
    SourceBatchGpuTest::TearDown();
  }
};

TEST_F(SourceBatchPhaseTest, FourPhaseRoundsFinishASampleAndEveryPhaseSeesItsRandomNumbers) {
  run_to_target();
  expect_mean_of_all_samples();
  const PagedCounters& c = session_.counters;
  EXPECT_EQ(c.sample_batch_completed, kTarget - 1);
  // A new pixel starts in phase 1 and moves on by one phase per round, so phase 4 is reached in
  // the fourth round: 4 * 8 = 32 rounds.
  EXPECT_EQ(c.phase_queue_rounds, 4u * (kTarget - 1));
  EXPECT_EQ(c.state_draws, (1u + 4u * 4u) * (kTarget - 1));  // the fresh draw and four per round
  // The fresh draw is not measured, which leaves 16 of the 17 draws per sample, 128 in all.
  EXPECT_EQ(c.draw_activity.measured_draws, 4u * 4u * (kTarget - 1));
  // Each round queues every pixel once, in the phase it has reached.
  EXPECT_EQ(c.draw_activity.active_pixels, 4ull * width_ * height_ * (kTarget - 1));
  // All pixels are in the same phase, so in each round one of the four phase draws has work and
  // three are empty: 12 per sample, 96 in all.
  EXPECT_EQ(c.draw_activity.zero_active_draws, 3u * 4u * (kTarget - 1));
}

TEST_F(SourceBatchPhaseTest, TooFewRoundsYieldAndTheNextBatchResumesTheSample) {
  // Two rounds take a pixel from phase 1 to phase 3, so each sample needs a second batch to run
  // phases 3 and 4.
  setenv("BRELMANTO_PHASE_ROUNDS", "2", 1);
  int calls = 0;
  run_to_target(&calls);
  expect_mean_of_all_samples();
  EXPECT_EQ(session_.counters.sample_batch_completed, kTarget - 1);
  // The first batch completed nothing: its sample went on in the next batch of the same call.
  EXPECT_GT(session_.counters.sample_batch_syncs, static_cast<std::uint64_t>(calls));
}

TEST_F(SourceBatchGpuTest, NoRemainingSampleStillRunsOne) {
  // A remaining count of 0 is treated as 1, so a call that succeeds moves the sample count
  // forward.
  auto done = call(0);
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(*done, 1u);
  EXPECT_EQ(gl_->sample_count, 2u);
}

TEST_F(SourceBatchGpuTest, InvalidStateFailsWithTheControlWordsAndCountsNothing) {
  set_uniform("poison_sample", 2);
  auto done = call(kTarget - 1);
  ASSERT_FALSE(done.ok());
  // Searching backwards from position 0 makes this a prefix test. The batch held samples 1 and 2,
  // and the cursor stopped at 2, the one that wrote status 7.
  EXPECT_EQ(done.error().rfind("GPU采样批次状态无效: base=1 candidates=2 control=BatchFeedback { cursor: 2,", 0), 0u)
      << done.error();
  EXPECT_NE(done.error().find("feedback_invalid=" + std::to_string(width_ * height_)), std::string::npos);
  // Sample 1 was drawn correctly in the same batch, yet it is not counted either: a failed batch
  // adds nothing to the counters and leaves the candidate count as it was.
  EXPECT_EQ(session_.counters.sample_batch_completed, 0u);
  EXPECT_EQ(session_.counters.completed_pixel_samples, 0u);
  EXPECT_EQ(session_.sample_batch_candidates, 2u);
}

TEST_F(SourceBatchGpuTest, CancelledBeforeTheBatch) {
  cancel_ = true;
  auto done = call(4);
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error(), "已取消导出");
  // Zero draws shows that the flag is read before any GPU work is issued, not just between
  // batches.
  EXPECT_EQ(session_.counters.state_draws, 0u);
}

}  // namespace
}  // namespace brelmanto
