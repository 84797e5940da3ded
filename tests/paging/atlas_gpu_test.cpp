// The brick cache's byte budget and order, and the atlas, page table and coarse texture set-up.
#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include "diagnostics/gpu_stage_timers.h"
#include "paging/bicubic_bounds.h"
#include "paging/page_atlas.h"
#include "support/gl_test_context.h"
#include "viewport/gl_renderer.h"

namespace brelmanto {
namespace {

constexpr std::uint64_t kTightPageBytes = 2726400;

// A page of `bytes` bytes in one level (only its size matters to the cache).
SourcePage sized_page(std::uint64_t bytes, float fill = 0.0f) {
  SourcePage p;
  p.levels.push_back(PageLevel{std::vector<float>(bytes / 4, fill), 0, 0});
  return p;
}

SourcePage full_page(bool tight, float fill) {
  SourcePage p;
  for (std::uint32_t l = 0; l < kPageLevelCount; ++l) {
    const std::uint32_t side = kPageSide >> l;
    p.levels.push_back(PageLevel{std::vector<float>(std::size_t{side} * side, fill + float(l)), l, side});
    if (tight && l > 0) p.tight_levels.push_back(PageLevel{std::vector<float>(std::size_t{side} * side, 1.0f), l, side});
  }
  return p;
}

TEST(BrickCache, SizesAndBudget) {
  EXPECT_EQ(brick_bytes(full_page(false, 0)), 2182400u);
  EXPECT_EQ(brick_bytes(full_page(true, 0)), kTightPageBytes);

  BrickCache cache;
  // Exactly the budget: nothing is dropped.
  insert_brick(cache, 1, sized_page(kBrickCacheBudget - 2 * kTightPageBytes));
  insert_brick(cache, 2, full_page(true, 0));
  insert_brick(cache, 3, full_page(true, 0));
  EXPECT_EQ(cache.entries.size(), 3u);
  EXPECT_EQ(brick_cache_bytes(cache), kBrickCacheBudget);
  // One more page drops the oldest entry first, only as many as needed.
  insert_brick(cache, 4, full_page(true, 0));
  ASSERT_EQ(cache.entries.size(), 3u);
  EXPECT_EQ(cache.entries.front().page, 2);
  EXPECT_EQ(brick_cache_bytes(cache), 3 * kTightPageBytes);
  // A page above the budget is not cached and drops nothing.
  insert_brick(cache, 5, sized_page(kBrickCacheBudget + 4));
  EXPECT_EQ(cache.entries.size(), 3u);
  EXPECT_FALSE(has_brick(cache, 5));
  // A session's larger budget keeps that page, and the pages before it.
  cache.budget_bytes = 2 * kBrickCacheBudget;
  insert_brick(cache, 5, sized_page(kBrickCacheBudget + 4));
  EXPECT_EQ(cache.entries.size(), 4u);
  EXPECT_TRUE(has_brick(cache, 5));
}

TEST(BrickCache, DuplicatesAndTakeOrder) {
  BrickCache cache;
  insert_brick(cache, 7, full_page(false, 1.0f));
  insert_brick(cache, 8, full_page(false, 2.0f));
  insert_brick(cache, 7, full_page(false, 3.0f));
  EXPECT_EQ(cache.entries.size(), 3u);
  EXPECT_FALSE(take_brick(cache, 9));
  EXPECT_EQ(cache.entries.size(), 3u);
  auto older = take_brick(cache, 7);
  ASSERT_TRUE(older);
  EXPECT_EQ(older->levels[0].samples[0], 1.0f);
  ASSERT_EQ(cache.entries.size(), 2u);
  EXPECT_EQ(cache.entries[0].page, 8);
  EXPECT_EQ(cache.entries[1].page, 7);
  EXPECT_TRUE(has_brick(cache, 7));
  EXPECT_EQ(take_brick(cache, 7)->levels[0].samples[0], 3.0f);
  EXPECT_FALSE(has_brick(cache, 7));
}

class AtlasGlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(testing::ensure_gl_context(), "");
    glGenTextures(1, &texture_);
  }
  void TearDown() override { glDeleteTextures(1, &texture_); }
  GlRenderer gl_;
  GLuint texture_ = 0;
};

TEST_F(AtlasGlTest, AllocatesFiveLevelsPerSlot) {
  ASSERT_TRUE(allocate_page_atlas(gl_, texture_, 3).ok());
  EXPECT_EQ(glGetError(), GLenum{GL_NO_ERROR});
  for (GLint level = 0; level < 5; ++level) {
    GLint w = 0, depth = 0, format = 0;
    glGetTexLevelParameteriv(GL_TEXTURE_2D_ARRAY, level, GL_TEXTURE_WIDTH, &w);
    glGetTexLevelParameteriv(GL_TEXTURE_2D_ARRAY, level, GL_TEXTURE_DEPTH, &depth);
    glGetTexLevelParameteriv(GL_TEXTURE_2D_ARRAY, level, GL_TEXTURE_INTERNAL_FORMAT, &format);
    EXPECT_EQ(w, 640 >> level);
    EXPECT_EQ(depth, 3);
    EXPECT_EQ(format, GL_R32F);
  }
  GLint max_level = 0, min_filter = 0;
  glGetTexParameteriv(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MAX_LEVEL, &max_level);
  glGetTexParameteriv(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MIN_FILTER, &min_filter);
  EXPECT_EQ(max_level, 4);
  EXPECT_EQ(min_filter, GL_NEAREST_MIPMAP_NEAREST);
  // More layers than the GL allows: the allocation is refused with the message.
  GLint max_layers = 0;
  glGetIntegerv(GL_MAX_ARRAY_TEXTURE_LAYERS, &max_layers);
  EXPECT_EQ(allocate_page_atlas(gl_, texture_, static_cast<std::uint32_t>(max_layers) + 1).error(), "源分页显存分配失败");
  while (glGetError() != GL_NO_ERROR) {
  }
}

TEST_F(AtlasGlTest, CoarseChainStartsAtMipZero) {
  std::vector<PageLevel> chain;
  for (std::uint32_t level = 5, side = 4; side >= 1; ++level, side /= 2) {
    std::vector<float> v(std::size_t{side} * side);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = 0.1f * float(i + level);
    chain.push_back(PageLevel{v, level, side});
  }
  GpuStageTimers timers = init_gpu_timers(gl_);
  EXPECT_EQ(upload_coarse_levels(gl_, texture_, chain, {}, timers), 0.0);
  GLint max_level = 0, w0 = 0, wrap = 0;
  glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, &max_level);
  glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, &wrap);
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &w0);
  EXPECT_EQ(max_level, 2);
  EXPECT_EQ(w0, 4);
  EXPECT_EQ(wrap, GL_CLAMP_TO_EDGE);
  std::vector<float> back(4);
  glGetTexImage(GL_TEXTURE_2D, 1, GL_RED, GL_FLOAT, back.data());
  EXPECT_EQ(back, chain[1].samples);

  // With bicubic bounds the widened levels are uploaded in place of the samples.
  const CoarseUploadOptions options{true, 100, 60, 0};
  EXPECT_GE(upload_coarse_levels(gl_, texture_, chain, options, timers), 0.0);
  std::vector<float> widened(16);
  glGetTexImage(GL_TEXTURE_2D, 0, GL_RED, GL_FLOAT, widened.data());
  EXPECT_EQ(widened, build_bicubic_bounds(chain[0], 0, 0, 100, 60, 0));
  drain_gpu_queries(timers, gl_);
  EXPECT_EQ(timers.measured_intervals[kStageHeightUpload], 6u);
}

TEST_F(AtlasGlTest, PageTableAndVideoMemory) {
  // A level 1000 wide has two pages across; page id 3 is texel (1, 1).
  ASSERT_EQ(pages_across(1000), 2u);
  create_r32f_texture(gl_, texture_, 2, 2, {0, 0, 0, 5});
  std::vector<float> back(4);
  glGetTexImage(GL_TEXTURE_2D, 0, GL_RED, GL_FLOAT, back.data());
  EXPECT_EQ(back[1 * 2 + 1], 5.0f);
  if (!epoxy_has_gl_extension("GL_NVX_gpu_memory_info")) {
    EXPECT_EQ(free_video_memory(gl_), 0u);
  }
}

}  // namespace
}  // namespace brelmanto
