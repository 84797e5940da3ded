// The compact feedback pass on the GPU: counters of a small work block, pending state and errors.
#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "paging/compact_feedback.h"
#include "support/gl_test_context.h"
#include "viewport/gl_renderer.h"

namespace brelmanto {
namespace {

// Runs the compact feedback pass on small hand-built ray-state textures and checks the counters
// and per-page request counts that come back. The fixture holds one pass for six pages; its
// helpers upload texels, dispatch over them and read the result. Each accepted dispatch has to be
// read before the next one, and a read uses the result up. The last tests need no fixture and
// check the decoding of the buffer's words and two small helper functions.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Four packed floats, because vectors of these go straight to GL as RGBA float data; a new or
// moved field would shift every channel.
struct Texel {
  float page, status, visibility, reserved;
};

class CompactFeedbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(testing::ensure_gl_context(), "");
    auto created = create_compact_feedback(gl_, 6);
    ASSERT_TRUE(created.ok()) << created.error();
    // An ok result can still hold no pass, so both layers are checked before the double
    // dereference below.
    ASSERT_TRUE(created->has_value());
    pass_ = std::move(**created);
  }
  void TearDown() override {
    drop_compact_feedback(pass_, gl_);
    // TearDown runs even when SetUp fails or a test never makes a texture, so the id can still be
    // 0.
    if (texture_) glDeleteTextures(1, &texture_);
  }
  // A ray-state array of w x h texels, six layers; layer 5 holds `texels` (row-major).
  GLuint state(int w, int h, const std::vector<Texel>& texels) {
    if (texture_) glDeleteTextures(1, &texture_);
    glGenTextures(1, &texture_);
    glBindTexture(GL_TEXTURE_2D_ARRAY, texture_);
    // Only level 0 is allocated; GL's default minifying filter expects mipmaps and would leave the
    // texture incomplete.
    glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    // A 0 x 0 block still gets a 1 x 1 texture, while the dispatch receives the real zero extent.
    glTexImage3D(GL_TEXTURE_2D_ARRAY, 0, GL_RGBA32F, std::max(w, 1), std::max(h, 1), 6, 0, GL_RGBA, GL_FLOAT, nullptr);
    // Without texels the contents stay undefined, so such a test can rely only on results that
    // don't depend on them, such as the inspected total.
    if (!texels.empty()) {
      glTexSubImage3D(GL_TEXTURE_2D_ARRAY, 0, 0, 0, 5, w, h, 1, GL_RGBA, GL_FLOAT, texels.data());
    }
    return texture_;
  }
  CompactFeedback run(int w, int h, const std::vector<Texel>& texels) {
    const GLuint tex = state(w, h, texels);
    Status s = dispatch_compact_feedback(pass_, gl_, tex, w, h);
    // EXPECT is used because ASSERT can't return from a function that yields a value.
    EXPECT_TRUE(s.ok()) << s.error();
    auto read = read_compact_feedback(pass_, gl_);
    EXPECT_TRUE(read.ok()) << read.error();
    return read.ok() ? *read : CompactFeedback{};
  }
  GlRenderer gl_;
  CompactFeedbackPass pass_;
  GLuint texture_ = 0;
};

TEST_F(CompactFeedbackTest, CountsEveryStatusAndPage) {
  // 5 x 2 block, n = 6.
  const std::vector<Texel> texels = {
      {3.7f, 1.0f, 0, 0},   // waiting on page 3
      {3.0f, 1.9f, 0, 0},   // waiting on page 3
      {-0.5f, 1.0f, 0, 0},  // invalid: page below 0
      {6.0f, 1.0f, 0, 0},   // invalid: page n
      {-1, 4.9f, 0, 0},     // done
      {-1, 3.0f, 0, 0},     // finished, active
      {-1, 2.0f, 0, 0},     // yielded, active
      {0.0f, 1.0f, kNaN, 0},  // invalid: NaN visibility
      {-1, 0.5f, 0, 0},     // invalid: status below 1
      {-1, 5.0f, 0, kInf},  // invalid
  };
  const CompactFeedback f = run(5, 2, texels);
  EXPECT_EQ(f.inspected, 10u);
  EXPECT_EQ(f.done, 1u);
  // Counts both the 4.9 and the 3.0 texel, so it overlaps done and active and stays out of the sum
  // below: 10 = 1 + 2 + 2 + 5.
  EXPECT_EQ(f.finished, 2u);
  EXPECT_EQ(f.yielded, 1u);
  EXPECT_EQ(f.active, 2u);
  EXPECT_EQ(f.waiting, 2u);
  EXPECT_EQ(f.invalid, 5u);
  // Fractions are cut off, so 3.7 and 3.0 both land on page 3. The NaN texel names page 0 but adds
  // no entry for it.
  EXPECT_EQ(f.entries, (std::vector<FeedbackEntry>{{3, 2}}));
  EXPECT_EQ(f.inspected, f.done + f.active + f.waiting + f.invalid);
}

TEST_F(CompactFeedbackTest, ClearsBetweenDispatchesAndSpansManyGroups) {
  // 40 x 20 = 800 pixels over four work groups: half on page 5, a quarter on page 0, the rest done.
  std::vector<Texel> texels(800, Texel{-1, 4, 0, 0});
  for (int i = 0; i < 400; ++i) texels[i] = {5, 1, 0, 0};
  for (int i = 400; i < 600; ++i) texels[i] = {0, 1, 0, 0};
  CompactFeedback f = run(40, 20, texels);
  EXPECT_EQ(f.entries, (std::vector<FeedbackEntry>{{5, 400}, {0, 200}}));
  EXPECT_EQ(f.done, 200u);
  EXPECT_EQ(f.inspected, 800u);
  // A second inspection starts from zero.
  f = run(40, 20, texels);
  // Counters left over from the first run would give 1600 here.
  EXPECT_EQ(f.inspected, 800u);
  EXPECT_EQ(f.waiting, 600u);
  // An empty block: all zero, no entries.
  f = run(0, 0, {});
  EXPECT_EQ(f.inspected, 0u);
  EXPECT_TRUE(f.entries.empty());
}

TEST_F(CompactFeedbackTest, WordSevenAndSpareRoomAreNeverCounted) {
  // Fill the spare words with a marker, then inspect; word 7 ends 0 and the spare words keep the marker.
  std::vector<std::uint32_t> marker(8 + 6 + 16, 0xabcdu);
  glBindBuffer(GL_SHADER_STORAGE_BUFFER, pass_.buffer);
  // The marker also covers the counters and page counts, so the dispatch itself has to clear them.
  glBufferSubData(GL_SHADER_STORAGE_BUFFER, 0, marker.size() * 4, marker.data());
  run(2, 1, {{1, 1, 0, 0}, {-1, 4, 0, 0}});
  std::vector<std::uint32_t> words(marker.size());
  glBindBuffer(GL_SHADER_STORAGE_BUFFER, pass_.buffer);
  glGetBufferSubData(GL_SHADER_STORAGE_BUFFER, 0, words.size() * 4, words.data());
  glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
  EXPECT_EQ(words[7], 0u);
  EXPECT_EQ(words[8 + 1], 1u);
  // Eight counter words plus six page counts end at word 13, so 14 is the first spare word.
  for (std::size_t k = 14; k < words.size(); ++k) EXPECT_EQ(words[k], 0xabcdu) << k;
}

TEST_F(CompactFeedbackTest, PendingStateAndExtentErrors) {
  const GLuint tex = state(2, 2, {});
  auto read = read_compact_feedback(pass_, gl_);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error(), "分页紧凑反馈尚未执行");
  EXPECT_EQ(dispatch_compact_feedback(pass_, gl_, tex, -1, 2).error(), "分页反馈工作块尺寸超限");
  // The product is 2^32, which would wrap to 0 in 32 bits.
  EXPECT_EQ(dispatch_compact_feedback(pass_, gl_, tex, 65536, 65536).error(), "分页反馈工作块尺寸超限");
  // The single-argument form packs width in the low 32 bits and height in the high ones. This
  // width is one past the largest signed int, and is refused even though the height is 0.
  EXPECT_EQ(dispatch_compact_feedback(pass_, gl_, tex, std::uint64_t{0x80000000u}).error(), "分页反馈工作块尺寸超限");
  // Succeeds after three refusals, so a refused extent leaves nothing pending.
  ASSERT_TRUE(dispatch_compact_feedback(pass_, gl_, tex, std::uint64_t{2} | (std::uint64_t{2} << 32)).ok());
  EXPECT_EQ(dispatch_compact_feedback(pass_, gl_, tex, 2, 2).error(), "分页紧凑反馈尚未读取");
  read = read_compact_feedback(pass_, gl_);
  ASSERT_TRUE(read.ok());
  // The refused second dispatch left the pending 2 x 2 result intact.
  EXPECT_EQ(read->inspected, 4u);
  read = read_compact_feedback(pass_, gl_);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error(), "分页紧凑反馈尚未执行");
}

TEST_F(CompactFeedbackTest, PageCountLimits) {
  for (std::uint32_t n : {0u, kMaxFeedbackPages + 1}) {
    auto none = create_compact_feedback(gl_, n);
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value()) << n;
  }
  GLint64 max_block = 0;
  glGetInteger64v(GL_MAX_SHADER_STORAGE_BLOCK_SIZE, &max_block);
  auto largest = create_compact_feedback(gl_, kMaxFeedbackPages);
  ASSERT_TRUE(largest.ok()) << largest.error();
  // Each page takes 4 bytes after the 32 bytes of counters. A context with a smaller block limit
  // yields no pass rather than an error, so either outcome can be right.
  EXPECT_EQ(largest->has_value(), max_block >= 4 * std::int64_t{kMaxFeedbackPages} + 32);
  if (largest->has_value()) drop_compact_feedback(**largest, gl_);
}

TEST(CompactFeedbackDecode, OrdersByCountThenPage) {
  std::vector<std::uint32_t> words = {1, 2, 3, 4, 5, 6, 7, 99};
  const std::vector<std::uint32_t> pages = {0, 5, 0, 9, 5, 0xffffffffu};
  words.insert(words.end(), pages.begin(), pages.end());
  const CompactFeedback f = decode_compact_feedback(words);
  // An appended word's position is its page id. Pages 0 and 2 have zero counts and drop out; pages
  // 1 and 4 tie at 5, so the lower id goes first.
  EXPECT_EQ(f.entries, (std::vector<FeedbackEntry>{{5, 0xffffffffu}, {3, 9}, {1, 5}, {4, 5}}));
  EXPECT_EQ(f.done, 1u);
  EXPECT_EQ(f.active, 7u);
  EXPECT_TRUE(decode_compact_feedback(std::vector<std::uint32_t>(8, 0)).entries.empty());
}

TEST(PyramidWordCount, PowersOfTwoFrom32To32768) {
  EXPECT_EQ(pyramid_word_count(32), 32u);
  // The values fit a sum of side * side / 32 over the sides from 32 up: 32 + 128 = 160.
  EXPECT_EQ(pyramid_word_count(64), 160u);
  EXPECT_EQ(pyramid_word_count(32768), 44739232u);
  // Zero and 16 are too small, 48 is no power of two and 65536 is too large.
  for (std::uint32_t n : {0u, 16u, 48u, 65536u}) EXPECT_FALSE(pyramid_word_count(n)) << n;
}

TEST(GlErrorHex, LowerCaseWithPrefix) { EXPECT_EQ(gl_error_hex(1282), "0x502"); }

}  // namespace
}  // namespace brelmanto
