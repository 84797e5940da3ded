// The page-use pass on the GPU: which pages the unfinished pixels of a small block walk from next.
#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <vector>

#include "paging/page_use.h"
#include "support/gl_test_context.h"
#include "viewport/gl_renderer.h"

namespace brelmanto {
namespace {

using Texel = std::array<float, 4>;

// The layers the pass reads of one pixel: status (5.y), walk cursor (0.zw) and its flag (2.w), ray
// origin (7.xy) and bounce count (11.w).
struct Pixel {
  float status = 2.0f;
  bool suspended = false;
  float cursor_x = 0, cursor_y = 0;
  float origin_x = 0, origin_y = 0;
  float bounce = 0;
};

class PageUseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(testing::ensure_gl_context(), "");
    auto created = create_page_use_pass(gl_, 4);
    ASSERT_TRUE(created.ok()) << created.error();
    ASSERT_TRUE(created->has_value());
    pass_ = std::move(**created);
  }
  void TearDown() override {
    drop_page_use_pass(pass_, gl_);
    if (texture_) glDeleteTextures(1, &texture_);
  }

  // A RayState array of the pixels as one row.
  GLuint state(const std::vector<Pixel>& pixels) {
    glGenTextures(1, &texture_);
    glBindTexture(GL_TEXTURE_2D_ARRAY, texture_);
    glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    const auto w = static_cast<GLsizei>(pixels.size());
    glTexImage3D(GL_TEXTURE_2D_ARRAY, 0, GL_RGBA32F, w, 1, 19, 0, GL_RGBA, GL_FLOAT, nullptr);
    auto layer = [&](int index, auto texel_of) {
      std::vector<Texel> row;
      for (const Pixel& p : pixels) row.push_back(texel_of(p));
      glTexSubImage3D(GL_TEXTURE_2D_ARRAY, 0, 0, 0, index, w, 1, 1, GL_RGBA, GL_FLOAT, row.data());
    };
    layer(0, [](const Pixel& p) { return Texel{0, 1e30f, p.cursor_x, p.cursor_y}; });
    layer(2, [](const Pixel& p) { return Texel{0, 0, 0, p.suspended ? 1.0f : 0.0f}; });
    layer(5, [](const Pixel& p) { return Texel{-1, p.status, 0, 0}; });
    layer(7, [](const Pixel& p) { return Texel{p.origin_x, p.origin_y, 0.3f, 1}; });
    layer(11, [](const Pixel& p) { return Texel{0, 0, 1, p.bounce}; });
    return texture_;
  }

  GlRenderer gl_;
  PageUsePass pass_;
  GLuint texture_ = 0;
};

TEST_F(PageUseTest, CountsSuspendedWalksAndSurfaceOriginsOfUnfinishedPixels) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // A level of 1000 x 600 samples: pages 0 and 1 in the first row, 2 and 3 above them.
  const GLuint tex = state({
      {4.0f, true, 600.5f, 100.2f, 10, 520, 1},  // sample complete: nothing
      {1.0f, true, 600.5f, 100.2f, -50, 90, 0},  // primary walk waiting in page 1; the camera counts for nothing
      {2.0f, false, 0, 0, 10, 520, 1},           // a bounce leaves a hit in page 2
      {2.0f, true, 700, 550, 100, 100, 2},       // walking in page 3 from a hit in page 0: both
      {2.0f, false, 0, 0, 300, 300, 0},          // a primary ray before its first walk: nothing
      {2.0f, false, 0, 0, 5000, -20, 1},         // beyond the level: the nearest edge sample's page, 1
      {2.0f, false, 0, 0, 512.7f, 3, 1},         // page 1, or page 0 one sample to the left
      {2.0f, false, 0, 0, nan, 3, 1},            // not a position: nothing
  });

  GLuint other = 0;
  glGenBuffers(1, &other);
  glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, other);
  glActiveTexture(GL_TEXTURE3);
  glUseProgram(0);

  auto counts = [&](std::uint32_t offset) {
    auto used = count_page_use(pass_, gl_, tex, 8, 1, PageUseGrid{1000, 600, offset});
    EXPECT_TRUE(used.ok()) << used.error();
    std::vector<std::uint32_t> out(4, 0);
    if (used.ok()) {
      for (const FeedbackEntry& e : *used) out.at(static_cast<std::size_t>(e.page)) = e.count;
    }
    return out;
  };
  EXPECT_EQ(counts(0), (std::vector<std::uint32_t>{1, 3, 1, 1}));
  // Geographic programs' cells lie one sample off the source's.
  EXPECT_EQ(counts(1), (std::vector<std::uint32_t>{2, 2, 1, 1}));

  // The caller's bindings are left as they were.
  GLint binding = 0, unit = 0, program = -1;
  glGetIntegeri_v(GL_SHADER_STORAGE_BUFFER_BINDING, 0, &binding);
  glGetIntegerv(GL_ACTIVE_TEXTURE, &unit);
  glGetIntegerv(GL_CURRENT_PROGRAM, &program);
  EXPECT_EQ(static_cast<GLuint>(binding), other);
  EXPECT_EQ(unit, GL_TEXTURE3);
  EXPECT_EQ(program, 0);
  glDeleteBuffers(1, &other);
}

}  // namespace
}  // namespace brelmanto
