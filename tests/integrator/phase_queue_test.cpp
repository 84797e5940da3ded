// The phase queue on the GPU: which queue each pixel lands in, the diagnostic words, overflow at a
// small capacity, and the batch gate.
#include "integrator/phase_queue.h"

#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "support/gl_test_context.h"
#include "viewport/gl_renderer.h"

namespace brelmanto {
namespace {

// NaN makes every ordered comparison false and is unequal even to itself, so it gets past a check
// that only looks for values outside a range.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// The whole queue buffer is filled with this before a run, so a word that still holds it
// afterwards was not written by either dispatch.
constexpr std::uint32_t kUntouched = 0xdeadbeefu;

// One pixel: layer 5 (page, status, visibility, reserved) and the phase in layer 7.w.
struct Pixel {
  // Status 1 means waiting on the page and 4 means done. With the defaults a pixel waits on no
  // page and lands in queue 0.
  float page = -1, status = 2;
  float phase = 1;
};

// A copy of the queue buffer read back from the GPU. It starts with four draw words per queue. The
// lists, diagnostics and dispatch words follow at positions that depend on the capacity, so this
// must hold the same capacity the run gave the shader.
struct Words {
  std::vector<std::uint32_t> w;
  std::uint32_t capacity;
  std::uint32_t count(std::uint32_t q) const { return w[4 * q]; }
  std::vector<std::uint32_t> list(std::uint32_t q) const {
    const auto first = w.begin() + static_cast<std::ptrdiff_t>(phase_queue_list_word(capacity, q));
    // Invocations append in no fixed order, so the indices are sorted before they are compared.
    // The minimum keeps the read inside this queue's list.
    std::vector<std::uint32_t> out(first, first + std::min(count(q), capacity));
    std::sort(out.begin(), out.end());
    return out;
  }
  std::uint32_t diagnostic(std::uint32_t k) const { return w[phase_queue_diagnostic_word(capacity) + k]; }
  std::vector<std::uint32_t> dispatch(std::uint32_t q) const {
    // This helper returns a byte offset, unlike the list and diagnostic helpers, which return word
    // indices.
    const std::size_t at = phase_queue_dispatch_offset(capacity, q) / 4;
    return {w[at], w[at + 1], w[at + 2]};
  }
  std::vector<std::uint32_t> draw(std::uint32_t q) const { return {w[4 * q], w[4 * q + 1], w[4 * q + 2], w[4 * q + 3]}; }
};

// Owns the classifier program with its buffer, the state and page textures, and a batch buffer of
// 16 words. They are made anew for each test.
class PhaseQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(testing::ensure_gl_context(), "");
    auto built = build_phase_queue(gl_);
    ASSERT_TRUE(built.ok()) << built.error();
    // Success and presence are separate: the build can succeed and still hold no queue, so both
    // are asserted before the double dereference.
    ASSERT_TRUE(built->has_value());
    queue_ = **built;
    EXPECT_EQ(queue_.capacity, 65536u);
    glGenTextures(1, &state_);
    glGenTextures(1, &pages_);
    glGenBuffers(1, &batch_);
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, batch_);
    glBufferData(GL_SHADER_STORAGE_BUFFER, 64, nullptr, GL_DYNAMIC_COPY);
  }
  void TearDown() override {
    drop_phase_queue(queue_.program, queue_.buffer, gl_);
    glDeleteTextures(1, &state_);
    glDeleteTextures(1, &pages_);
    glDeleteBuffers(1, &batch_);
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
  }

  // Page table of `w` x `h` texels holding slot + 1 (0: absent).
  void page_table(int w, int h, const std::vector<float>& texels) {
    glBindTexture(GL_TEXTURE_2D, pages_);
    // Only level 0 is uploaded. The default minifying filter expects mipmaps and would leave the
    // texture incomplete, so fetches would not return the stored texels.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_R32F, w, h, 0, GL_RED, GL_FLOAT, texels.data());
  }

  void batch_words(std::uint32_t cursor) {
    // Rewrites all 16 words, which also clears the error bits in word 9 left by an earlier run.
    std::vector<std::uint32_t> words(16, 0);
    words[0] = cursor;
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, batch_);
    glBufferSubData(GL_SHADER_STORAGE_BUFFER, 0, 64, words.data());
  }
  std::uint32_t batch_word(int k) {
    std::uint32_t v = 0;
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, batch_);
    glGetBufferSubData(GL_SHADER_STORAGE_BUFFER, 4 * k, 4, &v);
    return v;
  }

  // The caller's side of the program: reset, then classify a `w` x `h` block.
  Words run(int w, int h, const std::vector<Pixel>& pixels, std::uint32_t capacity = kPhaseQueueCapacity,
            std::uint32_t across = 2, std::uint32_t batch_mode = 0, std::uint32_t expected = 0) {
    // Eight layers of RGBA floats, stored layer by layer. Pixels not listed stay zero, and the
    // list must not be longer than w * h or it would spill into the next layer.
    std::vector<float> layers(static_cast<std::size_t>(w) * h * 4 * 8, 0.0f);
    for (std::size_t i = 0; i < pixels.size(); ++i) {
      // In a 4 x 4 block, pixel 3 of layer 5 starts at float (5 * 16 + 3) * 4 = 332, and its phase
      // in layer 7.w is float (7 * 16 + 3) * 4 + 3 = 463.
      float* l5 = &layers[(5 * static_cast<std::size_t>(w) * h + i) * 4];
      l5[0] = pixels[i].page;
      l5[1] = pixels[i].status;
      layers[(7 * static_cast<std::size_t>(w) * h + i) * 4 + 3] = pixels[i].phase;
    }
    glBindTexture(GL_TEXTURE_2D_ARRAY, state_);
    glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexImage3D(GL_TEXTURE_2D_ARRAY, 0, GL_RGBA32F, w, h, 8, 0, GL_RGBA, GL_FLOAT, layers.data());

    std::vector<std::uint32_t> fill(kPhaseQueueBytes / 4, kUntouched);
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, queue_.buffer);
    glBufferSubData(GL_SHADER_STORAGE_BUFFER, 0, static_cast<GLsizeiptr>(kPhaseQueueBytes), fill.data());

    const GLuint p = queue_.program;
    glUseProgram(p);
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 1, queue_.buffer);
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 2, batch_);
    glUniform1ui(glGetUniformLocation(p, "pq_capacity"), capacity);
    glUniform1ui(glGetUniformLocation(p, "pq_across"), across);
    glUniform1ui(glGetUniformLocation(p, "pq_batch_mode"), batch_mode);
    glUniform1ui(glGetUniformLocation(p, "pq_expected"), expected);
    // Mode 0 resets the queue words in a single group. It has to come before mode 1, because the
    // buffer has just been filled with the marker.
    glUniform1ui(glGetUniformLocation(p, "pq_mode"), 0);
    glDispatchCompute(1, 1, 1);
    // Without this barrier the classifying dispatch might not see the reset counters.
    glMemoryBarrier(GL_SHADER_STORAGE_BARRIER_BIT);
    glActiveTexture(GL_TEXTURE6);
    glBindTexture(GL_TEXTURE_2D_ARRAY, state_);
    glActiveTexture(GL_TEXTURE9);
    glBindTexture(GL_TEXTURE_2D, pages_);
    glActiveTexture(GL_TEXTURE0);
    // Samplers take the texture unit number, not the texture name, so 6 and 9 must match the units
    // bound above.
    glUniform1i(glGetUniformLocation(p, "pq_state"), 6);
    glUniform1i(glGetUniformLocation(p, "pq_pages"), 9);
    glUniform2i(glGetUniformLocation(p, "pq_extent"), w, h);
    glUniform1ui(glGetUniformLocation(p, "pq_mode"), 1);
    // One group per 256 pixels, rounded up: 1500 pixels give 1755 / 256 = 6 groups, and exactly
    // 256 give 1.
    glDispatchCompute(static_cast<GLuint>((w * h + 255) / 256), 1, 1);
    glMemoryBarrier(GL_SHADER_STORAGE_BARRIER_BIT | GL_COMMAND_BARRIER_BIT);
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));

    Words out{std::vector<std::uint32_t>(kPhaseQueueBytes / 4), capacity};
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, queue_.buffer);
    glGetBufferSubData(GL_SHADER_STORAGE_BUFFER, 0, static_cast<GLsizeiptr>(kPhaseQueueBytes), out.w.data());
    return out;
  }

  GlRenderer gl_;
  PhaseQueue queue_;
  GLuint state_ = 0, pages_ = 0, batch_ = 0;
};

TEST_F(PhaseQueueTest, SortsPixelsByPhaseAndCountsWhatItSkips) {
  page_table(2, 2, {3.0f, 0.0f, 1.0f, 2.0f});  // pages 0, 2, 3 resident; page 1 absent
  const std::vector<Pixel> pixels = {
      {-1, 2, 1},     // 0: RS_WORLD
      {-1, 0, 2},     // 1: RS_SURFACE
      {-1, 3, 3},     // 2: RS_SHADOW
      {-1, 2, 4},     // 3: RS_SCATTER
      {-1, 2, 5},     // 4: RS_MATTE_SUN, with the shadow queue
      {-1, 2, 6},     // 5: RS_MATTE_SKY, with the shadow queue
      {-1, 4, 7},     // 6: done
      {2, 1, 1},      // 7: waiting on resident page 2: RS_WORLD
      {1, 1, 1},      // 8: waiting on absent page 1
      {5.5f, 1, 1},   // 9: malformed page
      {4, 1, 1},      // 10: page beyond across x table height
      {-1, 2.5f, 1},  // 11: malformed status
      {-1, 2, 7},     // 12: phase outside 1..6
      {-1, 2, 1.5f},  // 13: fractional phase
      {-1, kNaN, 1},  // 14: NaN status
      {-1, 5, 1},     // 15: status above 4
  };
  // All 16 pixels are accounted for: 7 queued, 1 done, 5 with a malformed state, 2 with a
  // malformed page and 1 waiting on an absent page. Pixel 6 may carry phase 7 because it is done,
  // while the same phase on pixel 12 is malformed.
  const Words r = run(4, 4, pixels);
  EXPECT_EQ(r.list(0), (std::vector<std::uint32_t>{0, 7}));
  EXPECT_EQ(r.list(1), (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(r.list(2), (std::vector<std::uint32_t>{2, 4, 5}));
  EXPECT_EQ(r.list(3), (std::vector<std::uint32_t>{3}));
  EXPECT_EQ(r.draw(2), (std::vector<std::uint32_t>{3, 1, 0, 0}));
  EXPECT_EQ(r.dispatch(0), (std::vector<std::uint32_t>{1, 1, 1}));
  EXPECT_EQ(r.diagnostic(0), 5u);  // 11, 12, 13, 14, 15
  EXPECT_EQ(r.diagnostic(1), 2u);  // 9, 10
  EXPECT_EQ(r.diagnostic(2), 0u);
  EXPECT_EQ(r.diagnostic(3), 1u);  // 8
  // Queue 0 holds two entries, so the third place in its list must be unwritten.
  EXPECT_EQ(r.w[phase_queue_list_word(kPhaseQueueCapacity, 0) + 2], kUntouched);
}

TEST_F(PhaseQueueTest, MalformedPageTableCountsWaitingPixelsAsMalformed) {
  // A negative, a fractional and a NaN texel are malformed; only the fourth, 1.0, is a valid
  // resident slot, so pixel 3 alone is queued.
  page_table(2, 2, {-1.0f, 1.5f, kNaN, 1.0f});
  const Words r = run(4, 1, {{0, 1, 1}, {1, 1, 1}, {2, 1, 1}, {3, 1, 1}});
  EXPECT_EQ(r.diagnostic(1), 3u);
  EXPECT_EQ(r.list(0), (std::vector<std::uint32_t>{3}));
  // With zero pages across, the table covers no pages at all, so even page 0 is out of range and
  // counts as malformed.
  const Words none = run(1, 1, {{0, 1, 1}}, kPhaseQueueCapacity, /*across=*/0);
  EXPECT_EQ(none.diagnostic(1), 1u);
  EXPECT_EQ(none.count(0), 0u);
}

TEST_F(PhaseQueueTest, DoneBlockLeavesEmptyCommands) {
  page_table(1, 1, {0.0f});
  const Words r = run(16, 16, std::vector<Pixel>(256, Pixel{-1, 4, 7}));
  for (std::uint32_t q = 0; q < 4; ++q) {
    // The reset leaves a valid command with a zero count, so drawing or dispatching from an empty
    // queue does no work.
    EXPECT_EQ(r.draw(q), (std::vector<std::uint32_t>{0, 1, 0, 0})) << q;
    EXPECT_EQ(r.dispatch(q), (std::vector<std::uint32_t>{0, 1, 1})) << q;
    EXPECT_EQ(r.diagnostic(q), 0u) << q;
  }
}

TEST_F(PhaseQueueTest, FullQueueDropsTheExcessAndWritesNothingBeyondIt) {
  page_table(1, 1, {0.0f});
  const std::uint32_t capacity = 1000;
  // The 1500 pixels all go to queue 0, which has room for 1000. The stored count stops at the
  // capacity, the other 500 are only counted, and the 16 groups fit 1000 entries at 64 per group,
  // rounded up.
  const Words r = run(50, 30, std::vector<Pixel>(1500, Pixel{-1, 2, 1}), capacity);
  EXPECT_EQ(r.count(0), 1000u);
  EXPECT_EQ(r.diagnostic(2), 500u);
  EXPECT_EQ(r.dispatch(0), (std::vector<std::uint32_t>{16, 1, 1}));
  const std::vector<std::uint32_t> listed = r.list(0);
  // The list is sorted, so equal neighbours would reveal any repeated index. Which 1000 pixels get
  // in is not fixed, hence only uniqueness and range are checked.
  EXPECT_EQ(std::adjacent_find(listed.begin(), listed.end()), listed.end()) << "no index twice";
  EXPECT_LT(listed.back(), 1500u);
  // Queue 1's list starts right after queue 0's capacity and stays untouched.
  EXPECT_EQ(r.w[phase_queue_list_word(capacity, 1)], kUntouched);
  EXPECT_EQ(r.count(1), 0u);
}

TEST_F(PhaseQueueTest, BatchGateQueuesNothingForAnotherSampleAndFlagsErrors) {
  page_table(1, 1, {0.0f});
  const std::vector<Pixel> pixels = {{-1, 2, 1}, {-1, 2.5f, 1}, {0.5f, 1, 1}};
  batch_words(3);
  // The batch cursor is 3 but this run expects 2, so nothing is queued and even the two malformed
  // pixels go uncounted.
  const Words gated = run(3, 1, pixels, kPhaseQueueCapacity, 1, /*batch_mode=*/1, /*expected=*/2);
  for (std::uint32_t q = 0; q < 4; ++q) {
    EXPECT_EQ(gated.count(q), 0u);
    EXPECT_EQ(gated.diagnostic(q), 0u);
  }
  EXPECT_EQ(batch_word(9), 0u);

  const Words open = run(3, 1, pixels, kPhaseQueueCapacity, 1, 1, 3);
  EXPECT_EQ(open.list(0), (std::vector<std::uint32_t>{0}));
  // With matching numbers the fractional status and the fractional page each set their own bit,
  // and both are kept in the same word.
  EXPECT_EQ(batch_word(9), kPhaseQueueMalformedStateBit | kPhaseQueueMalformedPageBit);

  batch_words(3);
  // Sixty scatter pixels meet a capacity of 40, so 20 do not fit. The batch words were rewritten
  // just before, which is why the overflow bit stands alone.
  run(30, 2, std::vector<Pixel>(60, Pixel{-1, 2, 4}), 40, 1, 1, 3);
  EXPECT_EQ(batch_word(9), kPhaseQueueOverflowBit);
}

}  // namespace
}  // namespace brelmanto
