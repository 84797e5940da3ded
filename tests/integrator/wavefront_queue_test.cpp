// The wavefront phase queue on the GPU: every path of the lanes lands in the slot of its phase or in
// the diagnostic that explains why it does not run, and the segment commands cover each slot.
#include "integrator/wavefront_queue.h"

#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <vector>

#include "integrator/sample_wavefront.h"
#include "support/gl_test_context.h"
#include "viewport/gl_renderer.h"

namespace brelmanto {
namespace {

constexpr std::uint32_t kW = 4, kH = 2, kPixels = kW * kH, kLanes = 4;
const float kNan = std::numeric_limits<float>::quiet_NaN();

struct Path {
  float status_x, status_y, phase;
};

class WavefrontQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(testing::ensure_gl_context(), "");
    auto layout = wavefront_layout(kW, kH, kLanes, 19);
    ASSERT_TRUE(layout.ok());
    auto queue = create_wavefront_queue(*layout);
    ASSERT_TRUE(queue.ok()) << queue.error();
    queue_ = *queue;
    glGenTextures(1, &state_);
    glBindTexture(GL_TEXTURE_2D_ARRAY, state_);
    glTexStorage3D(GL_TEXTURE_2D_ARRAY, 1, GL_RGBA32F, kW, kH * kLanes, 19);
    // Page table of 2 x 1 pages: page 0 resident in slot 0, page 1 absent.
    glGenTextures(1, &pages_);
    glBindTexture(GL_TEXTURE_2D, pages_);
    const float table[2] = {1.0f, 0.0f};
    glTexImage2D(GL_TEXTURE_2D, 0, GL_R32F, 2, 1, 0, GL_RED, GL_FLOAT, table);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  }
  void TearDown() override {
    drop_wavefront_queue(queue_);
    glDeleteTextures(1, &state_);
    glDeleteTextures(1, &pages_);
  }

  // Path i = lane x pixels + pixel; unlisted paths are done.
  void fill(const std::map<std::uint32_t, Path>& paths) {
    std::vector<float> layer5(kW * kH * kLanes * 4, 0.0f), layer7(layer5.size(), 0.0f);
    for (std::uint32_t i = 0; i < kPixels * kLanes; ++i) {
      Path p{0.0f, 4.0f, 1.0f};
      if (auto it = paths.find(i); it != paths.end()) p = it->second;
      const std::uint32_t lane = i / kPixels, pixel = i % kPixels;
      const std::size_t texel = (std::size_t{pixel / kW + lane * kH} * kW + pixel % kW) * 4;
      layer5[texel] = p.status_x;
      layer5[texel + 1] = p.status_y;
      layer7[texel + 3] = p.phase;
    }
    glBindTexture(GL_TEXTURE_2D_ARRAY, state_);
    glTexSubImage3D(GL_TEXTURE_2D_ARRAY, 0, 0, 0, 5, kW, kH * kLanes, 1, GL_RGBA, GL_FLOAT, layer5.data());
    glTexSubImage3D(GL_TEXTURE_2D_ARRAY, 0, 0, 0, 7, kW, kH * kLanes, 1, GL_RGBA, GL_FLOAT, layer7.data());
  }

  std::vector<std::uint32_t> words() {
    std::vector<std::uint32_t> w(wavefront_queue_bytes(queue_.capacity) / 4);
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, queue_.buffer);
    glGetBufferSubData(GL_SHADER_STORAGE_BUFFER, 0, static_cast<GLsizeiptr>(w.size() * 4), w.data());
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
    return w;
  }

  std::set<std::uint32_t> slot(const std::vector<std::uint32_t>& w, std::uint32_t q) {
    const std::uint32_t n = std::min(w[4 * q], queue_.capacity);
    return std::set<std::uint32_t>(w.begin() + 16 + q * queue_.capacity, w.begin() + 16 + q * queue_.capacity + n);
  }

  GlRenderer renderer_;
  WavefrontQueue queue_;
  GLuint state_ = 0, pages_ = 0;
};

TEST_F(WavefrontQueueTest, PathsGoToTheSlotOfTheirPhaseOrToADiagnostic) {
  fill({
      {0, {0, 2, 1}},       // world
      {1, {0, 0, 2}},       // surface
      {2, {0, 3, 3}},       // shadow
      {3, {0, 2, 5}},       // matte sun
      {4, {0, 2, 6}},       // matte sky
      {5, {0, 2, 4}},       // scatter
      {6, {0, 1, 3}},       // waiting on the resident page 0: ready
      {7, {1, 1, 1}},       // waiting on page 1, absent
      {8, {5, 1, 1}},       // page beyond the table
      {9, {-1, 1, 1}},      // negative page
      {10, {0.5f, 1, 1}},   // page not a whole number
      {11, {0, kNan, 1}},   // status not a number
      {12, {0, 2.5f, 1}},   // status not a whole number
      {13, {0, 5, 1}},      // status above 4
      {14, {0, 2, 7}},      // phase above 6
      {15, {0, 2, 0}},      // phase below 1
      {16, {0, 2, 1.5f}},   // phase not a whole number
      {24, {0, 2, 1}},      // lane 3: beyond the lanes in use
  });
  ASSERT_TRUE(dispatch_wavefront_classify(queue_, renderer_, state_, pages_, 1024, 1, 3, kWavefrontStandard).ok());
  auto w = words();
  EXPECT_EQ(slot(w, 0), (std::set<std::uint32_t>{0}));
  EXPECT_EQ(slot(w, 1), (std::set<std::uint32_t>{1}));
  EXPECT_EQ(slot(w, 2), (std::set<std::uint32_t>{2, 3, 4, 6}));
  EXPECT_EQ(slot(w, 3), (std::set<std::uint32_t>{5}));
  const std::uint32_t* diag = w.data() + 16 + 4 * queue_.capacity;
  EXPECT_EQ(diag[kWaveInvalid], 6u);
  EXPECT_EQ(diag[kWaveBadPage], 3u);
  EXPECT_EQ(diag[kWaveDropped], 0u);
  EXPECT_EQ(diag[kWaveWaiting], 1u);
  EXPECT_EQ(diag[kWaveFinished], 24u - 17u);
  EXPECT_EQ(diag[kWaveExamined], 24u);
  EXPECT_EQ(diag[6] + diag[7], 0u);
  // Commands: instance count 1, first 0; segment commands of slot 2 cover its four paths.
  for (std::uint32_t q = 0; q < 4; ++q) {
    EXPECT_EQ(w[4 * q + 1], 1u);
    EXPECT_EQ(w[4 * q + 2], 0u);
  }
  const std::uint32_t* seg = w.data() + wavefront_segment_offset(queue_.capacity, 2, 0) / 4;
  EXPECT_EQ(seg[0], 4u);
  EXPECT_EQ(seg[1], 1u);
  EXPECT_EQ(seg[2], 0u);
  EXPECT_EQ(seg[4], 0u);  // segment 1 is empty
  EXPECT_EQ(seg[6], 65536u);

  // Pair mode: everything but RS_WORLD in slot 1; fused: every ready path in slot 0.
  ASSERT_TRUE(dispatch_wavefront_classify(queue_, renderer_, state_, pages_, 1024, 1, 3, kWavefrontPair).ok());
  w = words();
  EXPECT_EQ(slot(w, 0), (std::set<std::uint32_t>{0}));
  EXPECT_EQ(slot(w, 1), (std::set<std::uint32_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_TRUE(slot(w, 2).empty() && slot(w, 3).empty());
  ASSERT_TRUE(dispatch_wavefront_classify(queue_, renderer_, state_, pages_, 1024, 1, 4, kWavefrontFused).ok());
  w = words();
  EXPECT_EQ(slot(w, 0), (std::set<std::uint32_t>{0, 1, 2, 3, 4, 5, 6, 24}));
  EXPECT_EQ(w[16 + 4 * queue_.capacity + kWaveExamined], 32u);
}

TEST_F(WavefrontQueueTest, RefusesBlocksOutsideTheLanesAndSamples) {
  struct Case {
    std::uint32_t level_width, base, lanes;
  } cases[] = {{1024, 1, 0}, {1024, 1, 5}, {0, 1, 4}, {1024, 253, 4}, {1024, 0xffffffffu, 2}};
  for (const Case& c : cases) {
    Status s = dispatch_wavefront_classify(queue_, renderer_, state_, pages_, c.level_width, c.base, c.lanes, 0);
    ASSERT_FALSE(s.ok()) << c.base << "+" << c.lanes;
    EXPECT_EQ(s.error(), "wavefront block invalid");
  }
  EXPECT_TRUE(dispatch_wavefront_classify(queue_, renderer_, state_, pages_, 1024, 252, 4, 0).ok());
}

TEST(WavefrontQueueShape, A256By256BlockQueuesFourPathsPerPixel) {
  ASSERT_EQ(testing::ensure_gl_context(), "");
  auto layout = wavefront_layout(256, 256, 4, 19);
  ASSERT_TRUE(layout.ok());
  auto queue = create_wavefront_queue(*layout);
  ASSERT_TRUE(queue.ok()) << queue.error();
  EXPECT_EQ(queue->capacity, 262144u);
  EXPECT_EQ(wavefront_queue_bytes(queue->capacity), 16u * 262144u + 1120u);
  drop_wavefront_queue(*queue);
}

}  // namespace
}  // namespace brelmanto
