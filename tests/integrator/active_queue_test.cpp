// The active-pixel queue over hand-made ray states: which pixels it lists, its batch gating, its
// limits, and the point draw of the listed pixels.
#include "integrator/active_queue.h"

#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <vector>

#include "support/gl_test_context.h"
#include "viewport/gl_renderer.h"

namespace brelmanto {
namespace {

// Block extent in one word, width in the low half and height in the high half.
std::uint64_t pack(std::uint32_t w, std::uint32_t h) { return (std::uint64_t{h} << 32) | w; }

// Holds the inputs of one dispatch: the ray-state array texture, the page table and the batch
// buffer. A test fills state and pages, seeds the batch buffer if it uses batch mode, dispatches,
// and then reads the queue buffer back. The page table has to be filled even for passes that do
// not depend on it, as the dispatch takes both textures.
class ActiveQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(testing::ensure_gl_context(), "");
    auto q = build_active_queue(gl);
    ASSERT_TRUE(q.ok()) << q.error();
    // A build can succeed and still hold no queue, so the result is unwrapped twice; here an empty
    // one counts as a failure.
    ASSERT_TRUE(q->has_value());
    queue = **q;
    glGenTextures(1, &state);
    glGenTextures(1, &pages);
    glGenBuffers(1, &batch);
  }
  void TearDown() override {
    drop_active_queue(queue, gl);
    glDeleteTextures(1, &state);
    glDeleteTextures(1, &pages);
    glDeleteBuffers(1, &batch);
  }

  // Layer 5 of every pixel from `layer5` (4 floats per pixel); the other layers are zero.
  void make_state(std::uint32_t w, std::uint32_t h, const std::vector<float>& layer5) {
    // Six RGBA layers stored one after another, so layer 5 starts at w * h * 4 * 5: float 240 of
    // 288 for a 4 by 3 block.
    std::vector<float> all(std::size_t{w} * h * 4 * 6, 0.0f);
    std::copy(layer5.begin(), layer5.end(), all.begin() + static_cast<std::ptrdiff_t>(std::size_t{w} * h * 4 * 5));
    glBindTexture(GL_TEXTURE_2D_ARRAY, state);
    // The default minifying filter expects mipmaps, and with level 0 alone the texture would be
    // incomplete.
    glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexImage3D(GL_TEXTURE_2D_ARRAY, 0, GL_RGBA32F, static_cast<GLsizei>(w), static_cast<GLsizei>(h), 6, 0, GL_RGBA,
                 GL_FLOAT, all.data());
  }

  // One texel per page, holding its slot number plus one: 0 means not resident, 1 means slot 0.
  void make_pages(std::uint32_t across, std::uint32_t down, const std::vector<float>& slots_plus_one) {
    glBindTexture(GL_TEXTURE_2D, pages);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_R32F, static_cast<GLsizei>(across), static_cast<GLsizei>(down), 0, GL_RED,
                 GL_FLOAT, slots_plus_one.data());
  }

  // Word 0 is the cursor and word 2 the initialised flag; the remaining words are zero. The buffer
  // is not an argument of the dispatch, which finds it at binding 2, so this must run before a
  // batch-mode dispatch.
  void seed_batch(std::uint32_t cursor, std::uint32_t initialised) {
    std::uint32_t words[16] = {cursor, 0, initialised};
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, batch);
    glBufferData(GL_SHADER_STORAGE_BUFFER, sizeof words, words, GL_DYNAMIC_COPY);
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 2, batch);
  }

  // The command words and the listed indices, sorted.
  std::pair<std::vector<std::uint32_t>, std::vector<std::uint32_t>> read_queue() {
    // Four command words come first, then one index per listed pixel; word 0 is the number listed.
    std::vector<std::uint32_t> words(kActiveQueueBytes / 4);
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, queue.buffer);
    glGetBufferSubData(GL_SHADER_STORAGE_BUFFER, 0, kActiveQueueBytes, words.data());
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
    std::vector<std::uint32_t> head(words.begin(), words.begin() + 4);
    // The clamp keeps the copy inside the index area even if the shader wrote a wrong count.
    std::vector<std::uint32_t> listed(words.begin() + 4, words.begin() + 4 + std::min<std::uint32_t>(words[0], 65536));
    // Shader invocations append in no fixed order, so sorting is needed before comparing.
    std::sort(listed.begin(), listed.end());
    return {head, listed};
  }

  GlRenderer gl;
  ActiveQueue queue;
  // Zero until SetUp creates them; the glDelete calls in TearDown ignore the name 0.
  GLuint state = 0, pages = 0, batch = 0;
};

TEST_F(ActiveQueueTest, AFreshPassListsEveryPixelOnceAcrossManyGroups) {
  // 300 x 200 = 60,000 pixels: 235 groups, the last one partly past the block.
  make_state(300, 200, std::vector<float>(300 * 200 * 4, 0.0f));
  make_pages(1, 1, {0.0f});
  ASSERT_TRUE(dispatch_active_queue(queue, gl, state, pages, pack(300, 200), 300, 0, 0, 0).ok());
  auto [head, listed] = read_queue();
  // The head has the form of an indirect draw command: vertex count, one instance, then zero
  // offsets. The queue can therefore feed the point draw directly.
  EXPECT_EQ(head, (std::vector<std::uint32_t>{60000, 1, 0, 0}));
  ASSERT_EQ(listed.size(), 60000u);
  // With 60000 sorted entries, equality with i rules out both gaps and duplicates.
  for (std::uint32_t i = 0; i < listed.size(); ++i) ASSERT_EQ(listed[i], i);
}

TEST_F(ActiveQueueTest, AResumePassListsOnlyPixelsThatCanAdvance) {
  // Level width 1100: two pages across. Page 1 is resident (slot 0), pages 0, 2 and 3 are not.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // x is the page a pixel waits on and y its status. A pixel with status 1 is listed only if its
  // page, truncated to an integer, lies in the table and is resident. Statuses 0, 2 and 3 are
  // listed without a page, and 4 and above are not listed.
  const std::vector<std::vector<float>> pixels = {
      {-1, 2, 0, 0},   // 0 yielded: listed
      {-1, 4, 0, 0},   // 1 done
      {1, 1, 0, 0},    // 2 waiting on resident page 1: listed
      {0, 1, 0, 0},    // 3 waiting on missing page 0
      {3, 1, 1, 0},    // 4 waiting on missing page 3
      {-1, 3, 0, 0},   // 5 query complete: listed
      {-2, 1, 0, 0},   // 6 waiting on a negative page
      {nan, 1, 0, 0},  // 7 waiting on no page at all
      {40, 1, 0, 0},   // 8 waiting on a page outside the table
      {1.7f, 1, 0, 0}, // 9 page 1 by truncation: listed
      {-1, 0, 0, 0},   // 10 status 0: listed
      {-1, 7, 0, 0},   // 11 beyond done
  };
  std::vector<float> layer5;
  for (const auto& p : pixels) layer5.insert(layer5.end(), p.begin(), p.end());
  make_state(4, 3, layer5);
  // Only page 1 holds a slot, slot 0, so pixels 2 and 9 pass the page test while 3 and 4 do not.
  make_pages(2, 2, {0.0f, 1.0f, 0.0f, 0.0f});
  ASSERT_TRUE(dispatch_active_queue(queue, gl, state, pages, pack(4, 3), 1100, 1, 0, 0).ok());
  EXPECT_EQ(read_queue().second, (std::vector<std::uint32_t>{0, 2, 5, 9, 10}));

  // Once page 0 holds a slot its waiting pixel is listed too.
  make_pages(2, 2, {2.0f, 1.0f, 0.0f, 0.0f});
  // The ray states are unchanged; the new table alone, with page 0 in slot 1, brings in pixel 3.
  ASSERT_TRUE(dispatch_active_queue(queue, gl, state, pages, pack(4, 3), 1100, 1, 0, 0).ok());
  EXPECT_EQ(read_queue().second, (std::vector<std::uint32_t>{0, 2, 3, 5, 9, 10}));
}

// The last two arguments are the batch switch and the cursor this dispatch stands for. A cursor
// other than the stored one lists nothing. When they match, an initialised batch is filtered by
// pixel state, and one not yet initialised lists its pixels whatever state they carry.
TEST_F(ActiveQueueTest, BatchModeGatesOnTheCursor) {
  std::vector<float> layer5 = {-1, 4, 0, 0, -1, 2, 0, 0};  // one done, one yielded
  make_state(2, 1, layer5);
  make_pages(1, 1, {0.0f});

  seed_batch(3, 1);  // cursor 3, initialised
  ASSERT_TRUE(dispatch_active_queue(queue, gl, state, pages, pack(2, 1), 2, 0, 1, 2).ok());
  EXPECT_EQ(read_queue().first[0], 0u);  // cursor differs: nothing
  ASSERT_TRUE(dispatch_active_queue(queue, gl, state, pages, pack(2, 1), 2, 0, 1, 3).ok());
  EXPECT_EQ(read_queue().second, (std::vector<std::uint32_t>{1}));  // initialised: by state

  seed_batch(3, 0);  // not initialised: every pixel
  ASSERT_TRUE(dispatch_active_queue(queue, gl, state, pages, pack(2, 1), 2, 0, 1, 3).ok());
  EXPECT_EQ(read_queue().second, (std::vector<std::uint32_t>{0, 1}));
}

TEST_F(ActiveQueueTest, RefusesBlocksBeyondTheCapacityAndInvalidWidths) {
  make_state(1, 1, {-1, 2, 0, 0});
  make_pages(1, 1, {0.0f});
  struct Case {
    std::uint64_t extent;
    std::uint32_t level_width;
    const char* message;
  };
  // 256 * 257 = 65792 is just over the 65536 entries of the queue. 2147483137 is one above the
  // widest accepted level, 2^31 - 512, which the last dispatch of this test uses.
  const Case cases[] = {
      {pack(256, 257), 512, "活动队列工作块容量超限"},
      {pack(0, 10), 512, "活动队列工作块容量超限"},
      {pack(10, 0), 512, "活动队列工作块容量超限"},
      {pack(0x80000000u, 1), 512, "活动队列工作块容量超限"},
      {pack(1, 1), 0, "活动队列源宽度无效"},
      {pack(1, 1), 2147483137u, "活动队列源宽度无效"},
  };
  for (const Case& c : cases) {
    Status s = dispatch_active_queue(queue, gl, state, pages, c.extent, c.level_width, 1, 0, 0);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), c.message);
  }
  // The draw checks the extent on its own, without relying on an earlier dispatch having refused
  // it.
  Status draw = draw_active_queue(queue.buffer, queue.capacity, gl, queue.program, pack(256, 257));
  ASSERT_FALSE(draw.ok());
  EXPECT_EQ(draw.error(), "活动队列工作块容量超限");
  // The largest block that fits: 256 * 256 = 65536 pixels, listed in full.
  make_state(256, 256, std::vector<float>(256 * 256 * 4, 0.0f));
  EXPECT_TRUE(dispatch_active_queue(queue, gl, state, pages, pack(256, 256), 2147483136u, 0, 0, 0).ok());
  EXPECT_EQ(read_queue().first[0], 65536u);
}

TEST_F(ActiveQueueTest, ThePointDrawCoversExactlyTheListedPixels) {
  // The vertex shader skips the four command words and turns an index into a pixel centre. Index
  // 11 in the 8 by 4 block is column 3, row 1, so (3.5, 1.5), which maps to (-0.125, -0.25) in
  // clip space.
  constexpr const char* kVertex =
      "#version 330 compatibility\n#extension GL_ARB_shader_storage_buffer_object : require\n"
      "layout(std430, binding = 1) readonly buffer ActiveQueue { uint words[]; };\n"
      "uniform ivec2 aq_extent;\n"
      "void main(){uint i=words[4+gl_VertexID];vec2 p=vec2(float(i%uint(aq_extent.x)),float(i/uint(aq_extent.x)))"
      "+0.5;gl_Position=vec4(p/vec2(aq_extent)*2.0-1.0,0.0,1.0);gl_PointSize=1.0;}";
  constexpr const char* kFragment = "#version 330 compatibility\nvoid main(){gl_FragColor=vec4(1.0);}";
  auto program = compile_program(kVertex, kFragment);
  ASSERT_TRUE(program.ok()) << program.error();

  std::vector<float> layer5;
  // Of the 32 pixels 11 are done, which leaves 21 listed. Three does not divide the width of 8, so
  // the pattern shifts from row to row and a mix-up of rows would show.
  for (int i = 0; i < 8 * 4; ++i) {
    const float status = (i % 3 == 0) ? 4.0f : 2.0f;  // every third pixel is done
    layer5.insert(layer5.end(), {-1.0f, status, 0.0f, 0.0f});
  }
  make_state(8, 4, layer5);
  make_pages(1, 1, {0.0f});
  ASSERT_TRUE(dispatch_active_queue(queue, gl, state, pages, pack(8, 4), 8, 1, 0, 0).ok());

  GLuint target = 0, fbo = 0, vao = 0;
  glGenTextures(1, &target);
  glBindTexture(GL_TEXTURE_2D, target);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_R32F, 8, 4, 0, GL_RED, GL_FLOAT, nullptr);
  glGenFramebuffers(1, &fbo);
  glBindFramebuffer(GL_FRAMEBUFFER, fbo);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, target, 0);
  // Viewport and block have the same size, so a one-pixel point covers exactly one texel.
  glViewport(0, 0, 8, 4);
  glClearColor(0, 0, 0, 0);
  glClear(GL_COLOR_BUFFER_BIT);
  // The array object has no attributes; positions come from gl_VertexID and the storage buffer.
  glGenVertexArrays(1, &vao);
  glBindVertexArray(vao);
  ASSERT_TRUE(draw_active_queue(queue.buffer, queue.capacity, gl, *program, pack(8, 4)).ok());
  // The draw must not leave point-size control switched on for whatever is drawn next.
  EXPECT_FALSE(glIsEnabled(GL_PROGRAM_POINT_SIZE));
  std::vector<float> drawn(32);
  glReadPixels(0, 0, 8, 4, GL_RED, GL_FLOAT, drawn.data());
  // A cleared 0 means the pixel was not drawn and a 1 that it was, so stray points fail here as
  // well as missing ones.
  for (int i = 0; i < 32; ++i) EXPECT_EQ(drawn[static_cast<std::size_t>(i)], i % 3 == 0 ? 0.0f : 1.0f) << i;

  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glDeleteFramebuffers(1, &fbo);
  glDeleteTextures(1, &target);
  glDeleteVertexArrays(1, &vao);
  glDeleteProgram(*program);
}

}  // namespace
}  // namespace brelmanto
