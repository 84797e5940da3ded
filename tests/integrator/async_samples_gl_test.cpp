// The independent-sample buffers on the GPU: the control program's initialisation and progress
// reduction, and the dual-source commit that turns the accumulation into the running mean.
#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "integrator/paged_session.h"
#include "integrator/source_async.h"
#include "support/gl_renderer_fixture.h"

namespace brelmanto {
namespace {

// Floats in one sample's row of the random table; a table for a given target holds target rows of
// this length.
constexpr std::uint32_t kStride = 104;  // 16 path segments

// A random table that is zero except for the running-mean weight in the third float from the end
// of each row. Sample j gets 1 / (j + 1), so target 3 puts 1/2 at float 104 + 101 = 205 and 1/3 at
// 208 + 101 = 309. Row 0 keeps a zero weight.
std::vector<float> table(std::uint32_t target) {
  std::vector<float> t(std::size_t{target} * kStride, 0.0f);
  for (std::uint32_t j = 1; j < target; ++j) t[std::size_t{j} * kStride + kStride - 3] = 1.0f / static_cast<float>(j + 1);
  return t;
}

// Holds one set of sample buffers and the helpers that write, run and read them. The tests place
// known words in the samples buffer, run the control or commit program on it and read the words
// back.
class AsyncSamplesGl : public testing::GlRendererFixture {
 protected:
  void TearDown() override {
    // A nonzero buffer name means a test got as far as creating the buffers. They are dropped
    // before the base fixture goes.
    if (buffers.samples_buffer != 0) drop_async_sample_buffers(buffers);
    GlRendererFixture::TearDown();
  }

  // Writes from the start of the buffer, so the first four words are the header and each following
  // pair is a pixel's cursor and initialized word.
  void write_words(const std::vector<std::uint32_t>& words) {
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, buffers.samples_buffer);
    glBufferSubData(GL_SHADER_STORAGE_BUFFER, 0, static_cast<GLsizeiptr>(words.size() * 4), words.data());
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
  }
  std::vector<std::uint32_t> read_words(std::size_t n) {
    std::vector<std::uint32_t> words(n);
    // The words were written by shaders; without this barrier the read back could return older
    // contents.
    glMemoryBarrier(GL_BUFFER_UPDATE_BARRIER_BIT);
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, buffers.samples_buffer);
    glGetBufferSubData(GL_SHADER_STORAGE_BUFFER, 0, static_cast<GLsizeiptr>(n * 4), words.data());
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
    return words;
  }
  // Runs one control pass over the first total pixels. The uniforms go to the current program, so
  // the bind has to come before them.
  void control(std::uint32_t mode, std::uint32_t total) {
    bind_async_commit(buffers, *gl, buffers.control_program);
    glUniform1ui(glGetUniformLocation(buffers.control_program, "as_mode"), mode);
    glUniform1ui(glGetUniformLocation(buffers.control_program, "as_total"), total);
    // Rounds up to groups of 256 pixels: 300 pixels give (300 + 255) / 256 = 2 groups.
    glDispatchCompute((total + 255) / 256, 1, 1);
    // Makes this pass's writes visible to the next dispatch, which lets a clear be followed
    // directly by a reduce.
    glMemoryBarrier(GL_SHADER_STORAGE_BARRIER_BIT);
  }

  AsyncSampleBuffers buffers;
};

TEST_F(AsyncSamplesGl, CreationRefusalsAndReuse) {
  // Each row has one thing wrong. The strides 13 and 105 come with tables of the matching size, 2
  // x 13 and 2 x 105, so the stride itself is refused; the last row has a good stride but three
  // rows for a target of two.
  struct Case {
    std::vector<float> values;
    std::uint32_t stride, target;
    const char* message;
  } cases[] = {
      {table(257), kStride, 257, "独立采样首版仅支持2至256采样"},
      {std::vector<float>(26, 0.0f), 13, 2, "独立采样随机表布局无效"},
      {std::vector<float>(2 * 105, 0.0f), 105, 2, "独立采样随机表布局无效"},
      {std::vector<float>(3 * kStride, 0.0f), kStride, 2, "独立采样随机表布局无效"},
  };
  for (const Case& c : cases) {
    auto r = create_async_sample_buffers(*gl, c.values, c.stride, c.target);
    ASSERT_FALSE(r.ok()) << c.stride << " " << c.target;
    EXPECT_EQ(r.error(), c.message);
  }
  auto created = create_async_sample_buffers(*gl, table(3), kStride, 3);
  ASSERT_TRUE(created.ok()) << created.error();
  buffers = *created;
  EXPECT_EQ(buffers.capacity, 65536u);
  // Creation fixes the capacity but not the block size, which stays 0 until someone sets it.
  EXPECT_EQ(buffers.width, 0u);
  EXPECT_TRUE(refill_async_sample_table(buffers, table(3), kStride, 3).ok());
  // A refill keeps the existing buffers, so it accepts only the same layout. Four rows do not fit
  // a set made for three, and the refusal must leave the recorded target at 3.
  auto other = refill_async_sample_table(buffers, table(4), kStride, 4);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error(), "独立采样复用随机表布局不一致");
  EXPECT_EQ(buffers.target, 3u);
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(AsyncSamplesGl, InitialiseAndReduce) {
  auto created = create_async_sample_buffers(*gl, table(3), kStride, 3);
  ASSERT_TRUE(created.ok()) << created.error();
  buffers = *created;
  buffers.width = 300;  // two groups
  buffers.height = 1;
  // Filled with a value that is wrong everywhere, so any word the initialise pass leaves alone
  // shows up below.
  write_words(std::vector<std::uint32_t>(4 + 2 * 300, 7u));
  control(kAsyncModeInitialise, 300);
  auto words = read_words(4 + 2 * 300);
  EXPECT_EQ((std::vector<std::uint32_t>(words.begin(), words.begin() + 4)), (std::vector<std::uint32_t>{0, 0, 0, 0}));
  for (std::uint32_t i = 0; i < 300; ++i) {
    // Pixels start at cursor 1 and not 0, since the first sample is already complete when
    // independent sampling begins; the initialized word 0 says that sample 1 has not been started.
    ASSERT_EQ(words[4 + 2 * i], 1u) << i;
    ASSERT_EQ(words[5 + 2 * i], 0u) << i;
  }

  // Cursors 1, 2, target, 0, target + 1 and an initialized word of 2; pixel 299 is far in group 2.
  std::vector<std::uint32_t> pixels = {1, 0, 2, 1, 3, 0, 0, 0, 4, 0, 2, 2};
  // The nonzero header shows that the clear pass resets it; otherwise the reduction would add to
  // 99.
  words = std::vector<std::uint32_t>(4, 99);
  words.insert(words.end(), pixels.begin(), pixels.end());
  // Pixels 6 to 298 have cursor 1 and add nothing to the progress. Pixel 299 is at the target and
  // is counted only if the second group runs.
  for (std::uint32_t i = 6; i < 300; ++i) words.insert(words.end(), {i == 299 ? 3u : 1u, 0u});
  write_words(words);
  control(kAsyncModeClear, 300);
  control(kAsyncModeReduce, 300);
  const auto header = read_words(4);
  // Pixels 0, 1, 2 and 299 have cursors 1, 2, 3 and 3, which gives 0 + 1 + 2 + 2 = 5. Pixels 3, 4
  // and 5 are invalid and add nothing here, although pixel 5 has a cursor of 2.
  EXPECT_EQ(header[0], 0u + 1 + 2 + 2);  // cursor - 1 of the valid pixels
  EXPECT_EQ(header[1], 2u);              // pixels at the target
  EXPECT_EQ(header[2], 3u);              // cursor 0, cursor 4, initialized 2
  EXPECT_EQ(header[3], 0u);
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(AsyncSamplesGl, CommitFormsTheRunningMean) {
  auto created = create_async_sample_buffers(*gl, table(3), kStride, 3);
  ASSERT_TRUE(created.ok()) << created.error();
  buffers = *created;
  buffers.width = 4;
  buffers.height = 1;

  // Ray state: 7 layers of 4 x 1; status done on pixels 0, 1, 3; sample radiance (8, 4, 2, 1).
  GLuint state = 0, accumulation = 0, fbo = 0;
  glGenTextures(1, &state);
  glBindTexture(GL_TEXTURE_2D_ARRAY, state);
  glTexStorage3D(GL_TEXTURE_2D_ARRAY, 1, GL_RGBA32F, 4, 1, 7);
  std::vector<float> layers(7 * 4 * 4, 0.0f);
  // Status is y of layer 5, and 4 means done. For pixel 1 that is float (5 x 4 + 1) x 4 + 1 = 85.
  for (int x : {0, 1, 3}) layers[(5 * 4 + x) * 4 + 1] = 4.0f;
  for (int x = 0; x < 4; ++x) {
    const std::array<float, 4> c{8, 4, 2, 1};
    for (int k = 0; k < 4; ++k) layers[(6 * 4 + x) * 4 + k] = c[k];
  }
  glTexSubImage3D(GL_TEXTURE_2D_ARRAY, 0, 0, 0, 0, 4, 1, 7, GL_RGBA, GL_FLOAT, layers.data());
  glGenTextures(1, &accumulation);
  glBindTexture(GL_TEXTURE_2D, accumulation);
  glTexStorage2D(GL_TEXTURE_2D, 1, GL_RGBA32F, 4, 1);
  // The old mean is 1 in every channel, so both terms of the blend show in the result and an
  // untouched pixel still reads 1.
  const std::vector<float> ones(16, 1.0f);
  glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 4, 1, GL_RGBA, GL_FLOAT, ones.data());
  glGenFramebuffers(1, &fbo);
  glBindFramebuffer(GL_FRAMEBUFFER, fbo);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, accumulation, 0);
  ASSERT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));

  // Pixel 0 commits sample 1 (weight 1/2), pixel 1 sample 2 (weight 1/3, its last); pixel 2 is not
  // done and pixel 3 has not started its sample.
  write_words({0, 0, 0, 0, 1, 1, 2, 1, 1, 1, 1, 0});
  // With the viewport matching the 4 x 1 target, a triangle that covers it gives one fragment per
  // pixel, hence one commit per pixel.
  glViewport(0, 0, 4, 1);
  glBindVertexArray(gl->vertex_array);
  bind_async_commit(buffers, *gl, buffers.commit_program);
  // Bound as a layered image, since the commit needs both the status in layer 5 and the radiance
  // in layer 6. The uniform below points as_state at the same image unit, 0.
  glBindImageTexture(0, state, 0, GL_TRUE, 0, GL_READ_WRITE, GL_RGBA32F);
  glUniform1i(glGetUniformLocation(buffers.commit_program, "as_state"), 0);
  glEnable(GL_BLEND);
  glBlendEquation(GL_FUNC_ADD);
  // The fragment shader's second output supplies the weight w in its alpha, so the blend gives w x
  // sample + (1 - w) x old mean. The shader does not have to read the accumulation it is drawing
  // to.
  glBlendFunc(GL_SRC1_ALPHA, GL_ONE_MINUS_SRC1_ALPHA);
  glDrawArrays(GL_TRIANGLES, 0, 3);
  glDisable(GL_BLEND);
  // The draw also writes the samples buffer and the state image, and both are read back below.
  glMemoryBarrier(GL_ALL_BARRIER_BITS);
  ASSERT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));

  std::vector<float> px(16);
  glReadPixels(0, 0, 4, 1, GL_RGBA, GL_FLOAT, px.data());
  // Weight 1/2 gives 0.5 x 8 + 0.5 x 1 = 4.5 for pixel 0. Pixel 1 has weight 1/3, so it gets 8/3 +
  // 2/3 = 10/3.
  EXPECT_FLOAT_EQ(px[0], 0.5f * 8 + 0.5f);
  EXPECT_FLOAT_EQ(px[3], 1.0f);
  EXPECT_NEAR(px[4], 8.0f / 3 + 2.0f / 3, 1e-5);
  // Pixels 2 and 3 keep the old mean: one is started but not done, the other is marked done but
  // has not started its sample.
  EXPECT_FLOAT_EQ(px[8], 1.0f);
  EXPECT_FLOAT_EQ(px[12], 1.0f);
  // A commit moves the cursor on and clears the initialized word: pixel 0 goes from 1, 1 to 2, 0
  // and pixel 1 from 2, 1 to 3, 0, which is the target. The other two pairs stay as they were.
  EXPECT_EQ(read_words(12), (std::vector<std::uint32_t>{0, 0, 0, 0, 2, 0, 3, 0, 1, 1, 1, 0}));
  glGetTextureImage(state, 0, GL_RGBA, GL_FLOAT, static_cast<GLsizei>(layers.size() * 4), layers.data());
  // Texel 20 is pixel 0 in layer 5. Its status changes from done to yielded, because cursor 2 is
  // still below the target 3.
  EXPECT_EQ((std::array<float, 4>{layers[20 * 4], layers[20 * 4 + 1], layers[20 * 4 + 2], layers[20 * 4 + 3]}),
            (std::array<float, 4>{-1, 2, 0, 0}));  // pixel 0 starts its next sample
  EXPECT_EQ(layers[21 * 4 + 1], 4.0f);              // pixel 1 stays done

  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glDeleteFramebuffers(1, &fbo);
  glDeleteTextures(1, &accumulation);
  glDeleteTextures(1, &state);
}

// The scheduler's refusals before it draws anything.
TEST_F(AsyncSamplesGl, SchedulerSetUpRefusals) {
  PagedExportSession session;
  std::atomic<bool> cancel{false};
  // A null switch means unset, not off. Each row gives a setup that run_source_async must refuse,
  // together with the exact message.
  struct Case {
    const char* what;
    std::uint32_t samples_done, remaining;
    const char *fused, *packed;
    bool queue;
    const char* message;
  } cases[] = {
      {"nothing remaining", 1, 0, nullptr, nullptr, false, "独立像素采样必须从已完成的首样本开始"},
      {"no first sample", 0, 3, nullptr, nullptr, false, "独立像素采样必须从已完成的首样本开始"},
      {"two samples done", 2, 3, nullptr, nullptr, false, "独立像素采样必须从已完成的首样本开始"},
      {"packed without the queue", 1, 3, nullptr, "on", false, "PackedAsyncQueue需要AsyncActiveQueue=on"},
      {"points without fused commit", 1, 3, nullptr, nullptr, true,
       "AsyncActiveQueue仅支持Geo image async，POINTS须fused、Packed须nonfused，且与PhasePair/4lane互斥"},
      {"packed with fused commit", 1, 3, "on", "on", true,
       "AsyncActiveQueue仅支持Geo image async，POINTS须fused、Packed须nonfused，且与PhasePair/4lane互斥"},
  };
  for (const Case& c : cases) {
    // The environment outlives an iteration, so a switch that the row does not name is removed
    // explicitly.
    if (c.fused) setenv("BRELMANTO_ASYNC_FUSED_COMMIT", c.fused, 1); else unsetenv("BRELMANTO_ASYNC_FUSED_COMMIT");
    if (c.packed) setenv("BRELMANTO_ASYNC_PACKED_QUEUE", c.packed, 1); else unsetenv("BRELMANTO_ASYNC_PACKED_QUEUE");
    session.async_active_queue_on = c.queue;
    // Image form and tile mode are the same in every row, so the rows differ only in the sample
    // counts, the switches and the queue flag.
    session.image_form = true;
    gl->output_tile_mode = 1;
    gl->sample_count = c.samples_done;
    // A copy of the generator state. A refused run must neither draw random numbers nor allocate
    // sample buffers, or a run started afterwards would begin from a different state.
    const auto rng = gl->rng;
    auto r = run_source_async(*gl, session, cancel, c.remaining);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error(), c.message) << c.what;
    EXPECT_EQ(gl->rng, rng) << c.what;
    EXPECT_EQ(session.async_sample_buffers, nullptr) << c.what;
  }
  // This fixture does not touch the environment, so the test removes its own switches.
  unsetenv("BRELMANTO_ASYNC_FUSED_COMMIT");
  unsetenv("BRELMANTO_ASYNC_PACKED_QUEUE");
}

}  // namespace
}  // namespace brelmanto
