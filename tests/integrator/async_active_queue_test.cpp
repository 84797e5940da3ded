// The async active queue on the GPU: which pixels the queue build lists, and the block sizes the
// interpolation capture accepts.
#include "integrator/async_active_queue.h"

#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "integrator/source_async.h"
#include "support/gl_renderer_fixture.h"

namespace brelmanto {
namespace {

// Each test gets its own queue, built on the renderer fixture's GL state. SetUp copies it into the
// member only after creation succeeded, and TearDown takes a nonzero program name as the sign that
// there is something to drop.
class AsyncActiveQueueGl : public testing::GlRendererFixture {
 protected:
  void SetUp() override {
    GlRendererFixture::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that call, so it has to be
    // checked here before gl is dereferenced.
    if (IsSkipped() || HasFatalFailure()) return;
    auto q = create_async_active_queue(*gl);
    ASSERT_TRUE(q.ok()) << q.error();
    queue = *q;
  }
  void TearDown() override {
    // The queue's GL objects are released before the base fixture takes down what they were
    // created on.
    if (queue.queue_program != 0) drop_async_active_queue(queue);
    GlRendererFixture::TearDown();
  }
  AsyncActiveQueue queue;
};

TEST_F(AsyncActiveQueueGl, BuildListsThePixelsThatCanProgress) {
  // Five pixels, target 3: fresh; finished; waiting on absent page 0; waiting on resident page 1;
  // started and yielded.
  const std::vector<std::uint32_t> words = {0, 0, 0, 0, 1, 0, 3, 0, 2, 1, 2, 1, 1, 1};
  GLuint samples = 0, state = 0, pages = 0;
  glGenBuffers(1, &samples);
  glBindBuffer(GL_SHADER_STORAGE_BUFFER, samples);
  // The buffer holds four header words, then a cursor and an initialized word per pixel: 4 + 2 x 5
  // = 14 words, or 56 bytes. Pixel 1 has cursor 3, which equals the target, so it is finished.
  glBufferData(GL_SHADER_STORAGE_BUFFER, static_cast<GLsizeiptr>(words.size() * 4), words.data(), GL_DYNAMIC_COPY);
  // build_async_queue has no parameter for the samples, so the program finds them only through
  // this indexed binding, which must stay in place for both builds.
  glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 4, samples);
  glGenTextures(1, &state);
  glBindTexture(GL_TEXTURE_2D_ARRAY, state);
  glTexStorage3D(GL_TEXTURE_2D_ARRAY, 1, GL_RGBA32F, 5, 1, 6);
  std::vector<float> layers(6 * 5 * 4, 0.0f);
  // Each pair goes to x and y of state layer 5. In y, 0 is fresh, 1 waiting for a page, 2 yielded
  // and 4 done; for a waiting pixel x is the page number.
  const float status[5][2] = {{0, 0}, {0, 4}, {0, 1}, {1, 1}, {-1, 2}};
  for (int x = 0; x < 5; ++x) {
    // Texels are stored layer by layer with four floats each, so pixel 3 in layer 5 starts at
    // float (5 x 5 + 3) x 4 = 112.
    layers[(5 * 5 + x) * 4] = status[x][0];
    layers[(5 * 5 + x) * 4 + 1] = status[x][1];
  }
  glTexSubImage3D(GL_TEXTURE_2D_ARRAY, 0, 0, 0, 0, 5, 1, 6, GL_RGBA, GL_FLOAT, layers.data());
  glGenTextures(1, &pages);
  glBindTexture(GL_TEXTURE_2D, pages);
  // A zero entry marks page 0 as absent and a nonzero one marks page 1 as resident, which is why
  // pixel 3 may run and pixel 2 may not.
  const float table[2] = {0.0f, 3.0f};
  glTexImage2D(GL_TEXTURE_2D, 0, GL_R32F, 2, 1, 0, GL_RED, GL_FLOAT, table);
  // Only level 0 exists. The default minifying filter expects mipmaps and would leave the texture
  // incomplete.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);

  ASSERT_TRUE(build_async_queue(queue, state, pages, 5, 1, 3).ok());
  std::vector<std::uint32_t> listed(7);
  // The list is written by a shader, so this barrier is needed before glGetBufferSubData can be
  // relied on to see it.
  glMemoryBarrier(GL_BUFFER_UPDATE_BARRIER_BIT);
  glBindBuffer(GL_SHADER_STORAGE_BUFFER, queue.queue_buffer);
  glGetBufferSubData(GL_SHADER_STORAGE_BUFFER, 0, 7 * 4, listed.data());
  EXPECT_EQ(listed[0], 3u);
  EXPECT_EQ(listed[1], 1u);
  std::vector<std::uint32_t> indices(listed.begin() + 4, listed.begin() + 7);
  // Parallel invocations have no fixed order, so the three indices after the four header words are
  // sorted before they are compared.
  std::sort(indices.begin(), indices.end());
  EXPECT_EQ(indices, (std::vector<std::uint32_t>{0, 3, 4}));

  // Nothing eligible: count 0.
  const std::vector<std::uint32_t> finished = {0, 0, 0, 0, 3, 0, 3, 0, 3, 1, 3, 1, 3, 1};
  // Only the cursors change, all to the target 3. The state texture still shows pixels 0, 3 and 4
  // as able to run, so the empty list must come from the cursors, and the earlier count of 3 must
  // have been reset.
  glBindBuffer(GL_SHADER_STORAGE_BUFFER, samples);
  glBufferSubData(GL_SHADER_STORAGE_BUFFER, 0, static_cast<GLsizeiptr>(finished.size() * 4), finished.data());
  ASSERT_TRUE(build_async_queue(queue, state, pages, 5, 1, 3).ok());
  glMemoryBarrier(GL_BUFFER_UPDATE_BARRIER_BIT);
  glBindBuffer(GL_SHADER_STORAGE_BUFFER, queue.queue_buffer);
  glGetBufferSubData(GL_SHADER_STORAGE_BUFFER, 0, 4, listed.data());
  EXPECT_EQ(listed[0], 0u);
  glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));

  // One pixel over the 65536 limit, passed after the GL error check above.
  auto oversized = build_async_queue(queue, state, pages, 65537, 1, 3);
  ASSERT_FALSE(oversized.ok());
  EXPECT_EQ(oversized.error(), "AsyncActiveQueue尺寸超出65536像素");
  glDeleteTextures(1, &pages);
  glDeleteTextures(1, &state);
  glDeleteBuffers(1, &samples);
}

TEST_F(AsyncActiveQueueGl, CaptureSizesAndAspect) {
  auto source = compile_program(kFullscreenVertexShader,
                                "#version 330 compatibility\nin vec2 st;\nvoid main(){gl_FragColor=vec4(st,0.,1.);}");
  ASSERT_TRUE(source.ok()) << source.error();
  glUseProgram(*source);
  // glUniform2f writes to the current program, so glUseProgram has to come first. The two factors
  // differ so that swapped axes would show.
  glUniform2f(glGetUniformLocation(*source, "aspect"), 2.0f, 0.5f);
  Status captured = capture_async_interpolation(queue, *gl, *source, *source, 512, 128);
  ASSERT_TRUE(captured.ok()) << captured.error();
  // Texel (0, 0) of a 512 x 128 block: st = (2 x (0.5 / 512) - 1) x aspect.
  std::vector<float> texel(2 * 512 * 128);
  glBindTexture(GL_TEXTURE_2D, queue.interpolation_texture);
  glGetTexImage(GL_TEXTURE_2D, 0, GL_RG, GL_FLOAT, texel.data());
  // The texel centre lies half a texel in: 2 x 0.5 / 512 = 1/512, giving (1/512 - 1) x 2 =
  // -1.99609 for x and (1/128 - 1) x 0.5 = -0.49609 for y.
  EXPECT_NEAR(texel[0], (1.0f / 512 - 1.0f) * 2.0f, 1e-5);
  EXPECT_NEAR(texel[1], (1.0f / 128 - 1.0f) * 0.5f, 1e-5);
  // Each size breaks a single bound: one column too many, one row too many, and a zero width.
  for (auto [w, h] : {std::pair{513u, 1u}, std::pair{1u, 129u}, std::pair{0u, 4u}}) {
    auto r = capture_async_interpolation(queue, *gl, *source, *source, w, h);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "AsyncActiveQueue插值仅支持512×128以内Geo工作块");
  }
  auto plain = compile_program("#version 330 compatibility\nvoid main(){gl_Position=vec4(0.);}",
                               "#version 330 compatibility\nvoid main(){gl_FragColor=vec4(1.);}");
  ASSERT_TRUE(plain.ok());
  // The size 8 x 8 is within bounds and the second program does have the uniform, so the refusal
  // can only come from the first program, which declares no aspect.
  auto no_aspect = capture_async_interpolation(queue, *gl, *plain, *source, 8, 8);
  ASSERT_FALSE(no_aspect.ok());
  EXPECT_EQ(no_aspect.error(), "AsyncActiveQueue缺少原aspect");
  glUseProgram(0);
  glDeleteProgram(*plain);
  glDeleteProgram(*source);
}

}  // namespace
}  // namespace brelmanto
