// The small programs of a paged session on the headless context: the point queues place exactly the
// listed pixels, the copies commit layer 6 (gated by the batch words), rs_st hands over st.
#include "integrator/paged_programs.h"

#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "support/gl_test_context.h"
#include "viewport/gl_renderer.h"

namespace brelmanto {
namespace {

// The 32 pixels are numbered row by row, i = y * 8 + x, so pixel 9 is x = 1, y = 1. The queue
// tests may list only indices 0 to 31.
constexpr int kWidth = 8;
constexpr int kHeight = 4;

// Red 1 marks a covered pixel against the zero clear. Green and blue carry st, which lets a test
// check what the vertex program hands over.
constexpr const char* kWriteOne = "#version 330 compatibility\nin vec2 st;void main(){gl_FragColor=vec4(1.,st,1.);}";

// An RGBA32F render target of kWidth x kHeight, cleared to zero, with a vertex array bound.
class PagedProgramsGl : public ::testing::Test {
 protected:
  // Float storage keeps values outside 0 to 1, such as 6, unclamped for the comparisons. A failed
  // assertion here makes GoogleTest skip the test body.
  void SetUp() override {
    ASSERT_EQ(testing::ensure_gl_context(), "");
    glGenTextures(1, &target_);
    glBindTexture(GL_TEXTURE_2D, target_);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA32F, kWidth, kHeight, 0, GL_RGBA, GL_FLOAT, nullptr);
    glGenFramebuffers(1, &fbo_);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo_);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, target_, 0);
    ASSERT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));
    glViewport(0, 0, kWidth, kHeight);
    glGenVertexArrays(1, &vao_);
    glBindVertexArray(vao_);
    clear();
  }
  // GL ignores the name 0 in these deletes, so a test that made no buffer or state array needs no
  // check. The closing glGetError also catches an error left pending by an earlier call.
  void TearDown() override {
    for (GLuint p : programs_) glDeleteProgram(p);
    glDeleteBuffers(1, &buffer_);
    glDeleteTextures(1, &state_);
    glDeleteVertexArrays(1, &vao_);
    glDeleteFramebuffers(1, &fbo_);
    glDeleteTextures(1, &target_);
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
  }
  void clear() {
    const float zero[4] = {0, 0, 0, 0};
    glClearBufferfv(GL_COLOR, 0, zero);
  }
  // A failed build is reported with its error text and yields 0, which callers must assert
  // against. A good program is recorded in programs_ for TearDown to delete.
  GLuint link(const std::string& vertex, const std::string& fragment) {
    auto program = compile_program(vertex, fragment);
    EXPECT_TRUE(program.ok()) << program.error();
    if (!program.ok()) return 0;
    programs_.push_back(*program);
    return *program;
  }
  std::vector<float> read() {
    std::vector<float> pixels(kWidth * kHeight * 4);
    glReadPixels(0, 0, kWidth, kHeight, GL_RGBA, GL_FLOAT, pixels.data());
    return pixels;
  }
  // One buffer serves the whole test: glBufferData replaces its contents and size on each call,
  // and the base binding then covers the new words.
  void storage_buffer(GLuint binding, const std::vector<std::uint32_t>& words) {
    if (buffer_ == 0) glGenBuffers(1, &buffer_);
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, buffer_);
    glBufferData(GL_SHADER_STORAGE_BUFFER, static_cast<GLsizeiptr>(words.size() * 4), words.data(), GL_DYNAMIC_COPY);
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, binding, buffer_);
  }
  // A 7-layer state array whose layer 6 holds (x, y, 6, 1) and the other layers -1, on unit 6.
  void state_array() {
    // The -1 fill makes a copy from any layer but 6 fail the check in copied().
    std::vector<float> texels(kWidth * kHeight * 7 * 4, -1.0f);
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) {
        // Texels run by layer, row and column: x = 1, y = 2 gives ((6 * 4 + 2) * 8 + 1) * 4 = 836,
        // the index of its red value.
        float* t = &texels[((6 * kHeight + y) * kWidth + x) * 4];
        t[0] = float(x), t[1] = float(y), t[2] = 6, t[3] = 1;
      }
    glGenTextures(1, &state_);
    glActiveTexture(GL_TEXTURE6);
    glBindTexture(GL_TEXTURE_2D_ARRAY, state_);
    // Only level 0 is uploaded, so the default mipmapped minification filter would leave the
    // texture incomplete. Nearest also keeps neighbouring texels unmixed.
    glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexImage3D(GL_TEXTURE_2D_ARRAY, 0, GL_RGBA32F, kWidth, kHeight, 7, 0, GL_RGBA, GL_FLOAT, texels.data());
    glActiveTexture(GL_TEXTURE0);
  }
  bool copied(const std::vector<float>& pixels) {
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) {
        const float* p = &pixels[(y * kWidth + x) * 4];
        if (p[0] != float(x) || p[1] != float(y) || p[2] != 6 || p[3] != 1) return false;
      }
    return true;
  }
  static bool all_zero(const std::vector<float>& pixels) {
    for (float v : pixels)
      if (v != 0) return false;
    return true;
  }

  GLuint target_ = 0, fbo_ = 0, vao_ = 0, buffer_ = 0, state_ = 0;
  std::vector<GLuint> programs_;
};

TEST_F(PagedProgramsGl, ActiveQueuePlacesListedPixelsOrCoversTheBlock) {
  const GLuint program = link(active_queue_vertex_program(), kWriteOne);
  ASSERT_NE(program, 0u);
  glUseProgram(program);
  glUniform2i(glGetUniformLocation(program, "aq_extent"), kWidth, kHeight);
  glUniform2f(glGetUniformLocation(program, "aspect"), 1, 1);
  // The listed pixels 3 and 9 start at word 4. The number of points comes from the draw call
  // below, two here, not from the buffer.
  storage_buffer(1, {2, 1, 0, 0, 3, 9});
  glUniform1i(glGetUniformLocation(program, "rs_use_point_queue"), 1);
  glDrawArrays(GL_POINTS, 0, 2);
  std::vector<float> pixels = read();
  for (int i = 0; i < kWidth * kHeight; ++i) {
    const float* p = &pixels[i * 4];
    const bool listed = i == 3 || i == 9;
    EXPECT_EQ(p[0], listed ? 1.0f : 0.0f) << "pixel " << i;
    if (listed) {
      EXPECT_EQ(p[1], 0.0f) << "st is zero for queued points";
    }
  }

  // Without this clear the pixels lit by the points would pass the coverage check even if the
  // triangle missed them.
  clear();
  glUniform1i(glGetUniformLocation(program, "rs_use_point_queue"), 0);
  glDrawArrays(GL_TRIANGLES, 0, 3);
  pixels = read();
  for (int i = 0; i < kWidth * kHeight; ++i) EXPECT_EQ(pixels[i * 4], 1.0f) << "pixel " << i;
}

TEST_F(PagedProgramsGl, PhaseQueueReadsFromItsIndexBase) {
  const GLuint program = link(phase_queue_vertex_program(), kWriteOne);
  ASSERT_NE(program, 0u);
  glUseProgram(program);
  glUniform2i(glGetUniformLocation(program, "pq_extent"), kWidth, kHeight);
  // Base 3 makes the first point read word 3, pixel 31, and the second read word 4, pixel 8. An
  // ignored base would light pixel 0, and the trailing 5 must stay dark because only two points
  // are drawn.
  glUniform1ui(glGetUniformLocation(program, "pq_index_base"), 3);
  storage_buffer(1, {0, 0, 0, 31, 8, 5});
  glDrawArrays(GL_POINTS, 0, 2);
  const std::vector<float> pixels = read();
  for (int i = 0; i < kWidth * kHeight; ++i) EXPECT_EQ(pixels[i * 4], i == 31 || i == 8 ? 1.0f : 0.0f) << i;
}

TEST_F(PagedProgramsGl, CopiesCommitLayerSixWhenTheBatchIsReady) {
  state_array();
  const GLuint copy = link(std::string(kFullscreenVertexShader), sample_copy_program());
  const GLuint commit = link(std::string(kFullscreenVertexShader), batch_commit_copy_program());
  ASSERT_NE(copy, 0u);
  ASSERT_NE(commit, 0u);
  glUseProgram(copy);
  // This 6 is the texture unit that state_array() filled, not the layer; the layer is chosen
  // inside the program.
  glUniform1i(glGetUniformLocation(copy, "state_image"), 6);
  glDrawArrays(GL_TRIANGLES, 0, 3);
  EXPECT_TRUE(copied(read()));

  glUseProgram(commit);
  glUniform1i(glGetUniformLocation(commit, "state_image"), 6);
  struct Case {
    int mode, expected;
    std::array<std::uint32_t, 4> words;
    bool writes;
  };
  const Case cases[] = {
      {0, 9, {5, 0, 0, 0}, true},   // no batch control: always commits
      {1, 5, {5, 0, 0, 1}, true},   // cursor at the expected sample, commit ready
      {1, 4, {5, 0, 0, 1}, false},  // another sample
      {1, 5, {5, 0, 1, 0}, false},  // not ready
  };
  for (const Case& c : cases) {
    // The draw before left a full copy in the target, which would hide a commit that wrote nothing
    // and would fail the cases that expect zeros.
    clear();
    storage_buffer(2, {c.words[0], c.words[1], c.words[2], c.words[3], 0, 0, 0, 0});
    glUniform1i(glGetUniformLocation(commit, "rs_batch_mode"), c.mode);
    glUniform1i(glGetUniformLocation(commit, "rs_expected_sample"), c.expected);
    glDrawArrays(GL_TRIANGLES, 0, 3);
    const std::vector<float> pixels = read();
    if (c.writes) {
      EXPECT_TRUE(copied(pixels)) << "mode " << c.mode << " expected " << c.expected;
    } else {
      EXPECT_TRUE(all_zero(pixels)) << "mode " << c.mode << " expected " << c.expected;
    }
  }
}

TEST_F(PagedProgramsGl, RsStWritesTheInterpolatedCameraCoordinate) {
  const GLuint program = link(std::string(kFullscreenVertexShader), rs_st_program());
  ASSERT_NE(program, 0u);
  glUseProgram(program);
  glUniform2f(glGetUniformLocation(program, "aspect"), 2, 1);
  glUniform2f(glGetUniformLocation(program, "pixel_jitter"), 0.25f, 0);
  glDrawArrays(GL_TRIANGLES, 0, 3);
  const std::vector<float> pixels = read();
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      const float* p = &pixels[(y * kWidth + x) * 4];
      // The jitter is added after the aspect scaling. For x = 0 the centre 0.5 / 8 = 0.0625 maps
      // to -0.875, scales to -1.75 and ends at -1.5; jitter added first would give -1.25.
      EXPECT_NEAR(p[0], ((x + 0.5f) / kWidth * 2 - 1) * 2 + 0.25f, 1e-5f);
      EXPECT_NEAR(p[1], (y + 0.5f) / kHeight * 2 - 1, 1e-5f);
      EXPECT_EQ(p[2], 0.0f);
      EXPECT_EQ(p[3], 0.0f);
    }
}

}  // namespace
}  // namespace brelmanto
