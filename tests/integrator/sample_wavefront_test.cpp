// The lane runtime: the layout rule, and the ordered commit blending lanes into a target in sample
// order on the GPU.
#include "integrator/sample_wavefront.h"

#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "support/gl_test_context.h"
#include "viewport/gl_renderer.h"

namespace brelmanto {
namespace {

// The layer count goes with the lane count: 19 for 1 or 4 lanes, 17 for 8, 15 for 16. All lanes
// together may reach 256 * 256 * 4 = 262144 texels, while one more row, 263168 texels, is refused.
// 65536 * 65536 wraps to 0 in 32 bits, so the size test must not rest on a 32-bit product.
TEST(WavefrontLayout, AcceptsOnlyTheAllowedShapes) {
  struct Case {
    std::uint32_t w, h, lanes, layers;
    bool ok;
  } cases[] = {
      {64, 32, 1, 19, true},      {64, 32, 4, 19, true},     {64, 32, 8, 17, true},  {64, 32, 16, 15, true},
      {64, 32, 0, 19, false},     {64, 32, 2, 19, false},    {64, 32, 3, 19, false}, {64, 32, 32, 19, false},
      {64, 32, 4, 16, false},     {64, 32, 4, 18, false},    {64, 32, 4, 20, false}, {256, 256, 4, 19, true},
      {256, 257, 4, 19, false},   {0, 10, 4, 19, false},     {65536, 1, 4, 19, true},
      {65536, 65536, 4, 19, false},
  };
  for (const Case& c : cases) {
    auto l = wavefront_layout(c.w, c.h, c.lanes, c.layers);
    ASSERT_EQ(l.ok(), c.ok) << c.w << "x" << c.h << " lanes " << c.lanes << " layers " << c.layers;
    if (!l.ok()) {
      EXPECT_EQ(l.error(), "并发样本布局无效或溢出");
    }
  }
  // Lanes are stacked vertically, so the width stays that of the block and only the height is
  // multiplied: 1 * 4 = 4 rows of 65536 texels.
  auto wide = wavefront_layout(65536, 1, 4, 19);
  ASSERT_TRUE(wide.ok());
  EXPECT_EQ(wide->state_width, 65536u);
  EXPECT_EQ(wide->state_height, 4u);
  EXPECT_EQ(wide->total, 262144u);
}

// A 4 x 2 block with four lanes whose completed samples (layer 6) are constant per lane, and an
// RGBA32F target cleared to `start`.
class OrderedCommit : public ::testing::Test {
 protected:
  static constexpr std::uint32_t kW = 4, kH = 2;
  void SetUp() override {
    ASSERT_EQ(testing::ensure_gl_context(), "");
    auto layout = wavefront_layout(kW, kH, 4, 19);
    ASSERT_TRUE(layout.ok());
    rt.layout = *layout;
    auto program = compile_program(wavefront_commit_vertex_program(), wavefront_commit_fragment_program());
    ASSERT_TRUE(program.ok()) << program.error();
    rt.commit_program = *program;
    glGenTextures(1, &rt.lane_state);
    glBindTexture(GL_TEXTURE_2D_ARRAY, rt.lane_state);
    glTexStorage3D(GL_TEXTURE_2D_ARRAY, 1, GL_RGBA32F, kW, kH * 4, 19);
    for (int lane = 0; lane < 4; ++lane) {
      std::vector<float> texels(kW * kH * 4, static_cast<float>(lane + 1));
      // Lane n fills the kH rows from n * kH in layer 6 with the value n + 1, so lane 2 writes 3.0
      // into rows 4 and 5. A commit reading the wrong band would blend a different value.
      glTexSubImage3D(GL_TEXTURE_2D_ARRAY, 0, 0, lane * kH, 6, kW, kH, 1, GL_RGBA, GL_FLOAT, texels.data());
    }
    glGenTextures(1, &target);
    glBindTexture(GL_TEXTURE_2D, target);
    glTexStorage2D(GL_TEXTURE_2D, 1, GL_RGBA32F, kW, kH);
    glGenFramebuffers(1, &fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, target, 0);
    const GLenum buffer = GL_COLOR_ATTACHMENT0;
    glDrawBuffers(1, &buffer);
    glViewport(0, 0, kW, kH);
    glGenVertexArrays(1, &vao);
    glBindVertexArray(vao);
  }
  void TearDown() override {
    glDeleteProgram(rt.commit_program);
    glDeleteTextures(1, &rt.lane_state);
    glDeleteTextures(1, &target);
    glDeleteFramebuffers(1, &fbo);
    glDeleteVertexArrays(1, &vao);
  }
  void clear(float v) {
    glClearColor(v, v, v, v);
    glClear(GL_COLOR_BUFFER_BIT);
  }
  // Reads the framebuffer SetUp left bound and returns element 5, the green channel of the second
  // pixel. One channel can stand for the image because the clears and the lanes are constant over
  // pixels and channels.
  float pixel() {
    std::vector<float> out(kW * kH * 4);
    glReadPixels(0, 0, kW, kH, GL_RGBA, GL_FLOAT, out.data());
    return out[5];
  }
  WavefrontRuntime rt;
  GlRenderer renderer;  // no GL objects of its own
  GlRenderer* gl = &renderer;
  GLuint target = 0, fbo = 0, vao = 0;
};

TEST_F(OrderedCommit, BlendsLanesAsARunningMeanInSampleOrder) {
  // Sample 0 is 10; lanes 0..3 carry samples 1..4 with values 1..4: the mean of all five is 4.
  clear(10.0f);
  // Indexed by sample number, with alpha[k] = 1 / (k + 1), so a commit starting at sample 1 begins
  // with 1/2. The target goes from 10 to 5.5, 4.333, 4 and 4 as the values 1, 2, 3 and 4 are mixed
  // in.
  const std::vector<float> alpha = {1.0f, 1.0f / 2, 1.0f / 3, 1.0f / 4, 1.0f / 5};
  // Whatever program was current before is current again afterwards.
  auto other = compile_program(wavefront_commit_vertex_program(), wavefront_commit_fragment_program());
  ASSERT_TRUE(other.ok());
  const GLuint before = *other;
  glUseProgram(before);
  ASSERT_TRUE(commit_wavefront_lanes(rt, *gl, 1, 4, alpha).ok());
  EXPECT_NEAR(pixel(), 4.0f, 1e-5f);
  GLint current = 0;
  glGetIntegerv(GL_CURRENT_PROGRAM, &current);
  EXPECT_EQ(static_cast<GLuint>(current), before);
  EXPECT_FALSE(glIsEnabled(GL_BLEND));
  glUseProgram(0);
  glDeleteProgram(before);

  // Weight 1 replaces, weight 0 keeps; -0.0 counts as 0.
  clear(10.0f);
  ASSERT_TRUE(commit_wavefront_lanes(rt, *gl, 0, 1, {1.0f}).ok());
  EXPECT_NEAR(pixel(), 1.0f, 1e-6f);
  ASSERT_TRUE(commit_wavefront_lanes(rt, *gl, 0, 1, {-0.0f}).ok());
  EXPECT_NEAR(pixel(), 1.0f, 1e-6f);
}

TEST_F(OrderedCommit, RefusesBadRangesAndWeightsBeforeDrawing) {
  clear(10.0f);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The bad ranges are an empty one, five lanes where four exist, samples 5 to 7 with only seven
  // weights, and a first index that wraps to 0 when the count is added. The bad weights start with
  // the next float above 1.
  struct Case {
    std::uint32_t first, count;
    std::vector<float> alpha;
    const char* message;
  } cases[] = {
      {0, 0, {1.0f}, "并发样本有序提交范围无效"},
      {0, 5, std::vector<float>(8, 0.5f), "并发样本有序提交范围无效"},
      {5, 3, std::vector<float>(7, 0.5f), "并发样本有序提交范围无效"},
      {0xffffffffu, 1, {1.0f}, "并发样本有序提交范围无效"},
      {0, 1, {1.0000001f}, "并发样本混合alpha无效"},
      {0, 1, {-0.5f}, "并发样本混合alpha无效"},
      {0, 2, {0.5f, nan}, "并发样本混合alpha无效"},
      {0, 1, {std::numeric_limits<float>::infinity()}, "并发样本混合alpha无效"},
  };
  for (const Case& c : cases) {
    Status s = commit_wavefront_lanes(rt, *gl, c.first, c.count, c.alpha);
    ASSERT_FALSE(s.ok()) << c.first << "+" << c.count;
    EXPECT_EQ(s.error(), c.message);
  }
  // In the {0.5, NaN} case the first weight is usable: blending lane 0 before checking the second
  // would leave 0.5 * 10 + 0.5 * 1 = 5.5 here.
  EXPECT_EQ(pixel(), 10.0f);
}

}  // namespace
}  // namespace brelmanto
