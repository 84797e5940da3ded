/*
 * Steps the path sampler on a probe renderer whose sample colours come from a list of values, then
 * reads the accumulation back and compares it with means worked out by hand. The path is upload,
 * update_params, then run_sample_strip until it reports a finished sample, because a bicubic
 * sample is split into strips that end on a GPU fence. The remaining tests check the row
 * arithmetic, the GL error text and the table of random numbers for batches.
 */
#include "viewport/sample_job.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "support/gl_test_context.h"
#include "support/renderer_fixture.h"

namespace brelmanto {
namespace {

using testing::ProbeState;

float flat(std::uint32_t, std::uint32_t) { return 0.5f; }

struct SampleJobTest : ::testing::Test {
  void SetUp() override {
    state = std::make_shared<ProbeState>();
    r = testing::make_probe_renderer(state);
    ASSERT_TRUE(r);
  }
  void load_terrain() { ASSERT_TRUE(upload_heightmap(*r, testing::make_source(4, 4, flat)).ok()); }
  // Runs the sampler until it completes a sample (bicubic strips need several calls).
  void complete_sample(bool batch) {
    for (int i = 0; i < 10000; ++i) {
      auto done = run_sample_strip(*r, batch);
      ASSERT_TRUE(done.ok()) << done.error();
      if (*done) return;
    }
    FAIL() << "sample never completed";
  }
  // Red of every pixel equals `value`, green twice that, blue 0.25, alpha 1.
  void expect_accumulation(float value) {
    auto px = testing::read_accumulation(*r);
    for (std::size_t i = 0; i < px.size(); i += 4) {
      // The tolerance grows with the value above 1, as float rounding does: a mean of 5 allows
      // 5e-5. Green is twice as large and gets twice the room.
      ASSERT_NEAR(px[i], value, 1e-5f * std::max(1.0f, value)) << "pixel " << i / 4;
      ASSERT_NEAR(px[i + 1], 2 * value, 2e-5f * std::max(1.0f, value)) << "pixel " << i / 4;
      ASSERT_FLOAT_EQ(px[i + 2], 0.25f);
      ASSERT_FLOAT_EQ(px[i + 3], 1.0f);
    }
  }
  std::shared_ptr<ProbeState> state;
  std::unique_ptr<GlRenderer> r;
};

TEST_F(SampleJobTest, NothingIsDrawnBeforeAnUploadOrOnceTheTargetIsReached) {
  // Having nothing to draw is not an error: the result is ok and holds false, the same answer as
  // for an unfinished sample.
  auto done = run_sample_strip(*r, false);
  ASSERT_TRUE(done.ok());
  EXPECT_FALSE(*done);
  EXPECT_EQ(state->frames, 0);
  load_terrain();
  RenderParams p = r->params;
  p.samples = 2;
  ASSERT_TRUE(update_params(*r, p).ok());
  complete_sample(false);
  complete_sample(false);
  EXPECT_EQ(r->sample_count, 2u);
  EXPECT_EQ(state->display_passes, 2);  // the viewport shows every completed sample
  done = run_sample_strip(*r, false);
  ASSERT_TRUE(done.ok());
  EXPECT_FALSE(*done);
  EXPECT_EQ(state->frames, 2);
}

TEST_F(SampleJobTest, RunningMeanIsExactForWholeDrawsAndStrips) {
  load_terrain();
  for (const char* surface : {"bilinear", "bicubic"}) {
    for (bool batch : {false, true}) {
      SCOPED_TRACE(std::string(surface) + (batch ? " batch" : " viewport"));
      RenderParams p = r->params;
      p.surface = surface;
      p.width = 200;  // bicubic: 32768 / 200 = 163 -> 32 rows, so 36 rows take two strips (one batch)
      ASSERT_TRUE(update_params(*r, p).ok());
      // The batch pass repeats the viewport pass's parameters, so the explicit reset is what
      // starts its mean from zero.
      reset_accumulation(*r);
      const float values[] = {1.0f, 4.0f, 10.0f, 0.5f, 7.0f};
      float sum = 0;
      for (int n = 0; n < 5; ++n) {
        state->values.push_back(values[n]);
        complete_sample(batch);
        // The means run 1, 2.5, 5, 3.875 and 4.5. Checking after each sample catches a wrong
        // weight at the step where it occurs.
        sum += values[n];
        EXPECT_EQ(r->sample_count, static_cast<std::uint32_t>(n + 1));
        expect_accumulation(sum / static_cast<float>(n + 1));
      }
    }
  }
}

TEST_F(SampleJobTest, NonFiniteSampleComponentsCountAsZero) {
  load_terrain();
  // A single NaN or infinity would stay in a running mean for good. Counting them as 0 still
  // advances the sample count, so the divisor is 3, not 1.
  state->values = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), 3.0f};
  for (int i = 0; i < 3; ++i) complete_sample(false);
  expect_accumulation(1.0f);  // (0 + 0 + 3) / 3
}

TEST_F(SampleJobTest, ResetWhileAStripIsPendingDiscardsThatStrip) {
  load_terrain();
  RenderParams p = r->params;
  p.surface = "bicubic";
  p.width = 1024;  // 32 rows per strip: 36 rows need two strips
  ASSERT_TRUE(update_params(*r, p).ok());
  state->values = {100.0f};
  auto first = run_sample_strip(*r, false);
  ASSERT_TRUE(first.ok());
  EXPECT_FALSE(*first);
  // The strip has been issued but not yet counted: the fence tracks the GPU work and pending_end
  // holds the row the strip reaches.
  ASSERT_NE(r->strip_fence, nullptr);
  ASSERT_EQ(r->pending_end, std::optional<std::uint32_t>(32));

  // The strip is already on the GPU, so the reset marks it for discarding. If it were kept, rows 0
  // to 31 would show the 100 and the check for 2 would fail there.
  reset_accumulation(*r);
  EXPECT_TRUE(r->discard_pending);
  state->values = {2.0f};
  complete_sample(false);
  EXPECT_EQ(r->sample_count, 1u);
  EXPECT_EQ(state->frames, 2);  // the new sample began with fresh uniforms
  expect_accumulation(2.0f);
}

// Bicubic strips hold 32768 / width rows, kept between 1 and 32: 1920 gives 17, and 40000 gives 0,
// raised to 1. A batch takes four strips at once, 4 x 17 = 68, cut off at the image height. Other
// surfaces take the whole height in one go.
TEST(SampleStripTest, RowsPerStripAndEndRows) {
  struct Case {
    std::uint32_t width, height;
    bool bicubic, batch;
    std::uint32_t rows, end_from_0;
  } cases[] = {
      {1920, 1080, true, false, 17, 17},  {1024, 1080, true, false, 32, 32}, {640, 480, true, false, 32, 32},
      {20000, 100, true, false, 1, 1},    {40000, 100, true, false, 1, 1},   {1024, 50, true, true, 32, 50},
      {1920, 1080, true, true, 17, 68},   {1920, 1080, false, false, 1080, 1080},
      {1920, 1080, false, true, 1080, 1080},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << (c.bicubic ? " bicubic" : "")
                                      << (c.batch ? " batch" : ""));
    const std::uint32_t rows = strip_rows(c.width, c.height, c.bicubic);
    EXPECT_EQ(rows, c.rows);
    EXPECT_EQ(strip_end(0, std::min(rows, c.height), c.height, c.bicubic, c.batch), c.end_from_0);
  }
  // The end row never wraps around.
  EXPECT_EQ(strip_end(0xFFFFFFF0u, 32, 0xFFFFFFFFu, true, true), 0xFFFFFFFFu);
}

TEST(SampleStripTest, GlErrorTextHasAtLeastFourLowerCaseHexDigits) {
  EXPECT_EQ(gl_error_text("路径采样", 0x500), "OpenGL 路径采样: 0x0500");
  EXPECT_EQ(gl_error_text("上传贴图", 0x502), "OpenGL 上传贴图: 0x0502");
  EXPECT_EQ(gl_error_text("x", 0x1abcd), "OpenGL x: 0x1abcd");
  ASSERT_EQ(testing::ensure_gl_context(), "");
  // GL keeps errors until they are read, so one left by an earlier test would be reported in place
  // of the one provoked below.
  while (glGetError() != GL_NO_ERROR) {
  }
  glBindTexture(GL_TEXTURE_2D, 0);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, 12345);  // GL_INVALID_ENUM
  auto s = check_gl_error("分配渲染缓冲");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "OpenGL 分配渲染缓冲: 0x0500");
  // The first check consumed the error, so a second one finds nothing.
  EXPECT_TRUE(check_gl_error("分配渲染缓冲").ok());
}

TEST_F(SampleJobTest, BatchRandomTableLayout) {
  RenderParams p = r->params;
  const auto start = r->rng;
  // A batch of one needs no table entries: the record stays zero and the generator does not
  // advance.
  auto one = batch_sample_randoms(*r, p, 1);
  EXPECT_EQ(one.stride, 104u);
  EXPECT_EQ(one.values, std::vector<float>(104, 0.0f));
  EXPECT_EQ(r->rng, start);

  p.experimentalBounces = true;
  auto table = batch_sample_randoms(*r, p, 3);
  ASSERT_EQ(table.stride, 614u);
  ASSERT_EQ(table.values.size(), 3u * 614);
  EXPECT_EQ(table.state, r->rng);
  // Record k repeats what next_random_floats draws for one sample, then its weight and two zeros.
  auto replay = start;
  // Record 0 is skipped because it draws nothing; the final comparison of the generators would
  // fail if it did. A record holds 2 jitters, 609 random numbers, a weight and 2 zeros, which
  // makes 614.
  for (std::uint32_t k = 1; k < 3; ++k) {
    const float* rec = table.values.data() + k * 614;
    // The draw order is part of the layout, so a has to be drawn before b.
    float a = next_random_float(replay), b = next_random_float(replay);
    // Maps a number from 0..1 to an offset within 1/36 either way, 36 being the image height; both
    // axes use it.
    EXPECT_FLOAT_EQ(rec[0], 2.0f * (a - 0.5f) / 36.0f);
    EXPECT_FLOAT_EQ(rec[1], 2.0f * (b - 0.5f) / 36.0f);
    for (int i = 0; i < 6 * 101 + 3; ++i) ASSERT_EQ(rec[2 + i], next_random_float(replay)) << i;
    // The weight of sample k in a running mean: 1/2 for the second sample and 1/3 for the third.
    EXPECT_EQ(rec[6 * 101 + 5], 1.0f / static_cast<float>(k + 1));
    EXPECT_EQ(rec[6 * 101 + 6], 0.0f);
    EXPECT_EQ(rec[6 * 101 + 7], 0.0f);
  }
  EXPECT_EQ(replay, r->rng);
}

}  // namespace
}  // namespace brelmanto
