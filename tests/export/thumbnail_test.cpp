/*
 * Checks how an export is reduced to a thumbnail: its size, the columns and rows it samples, and
 * how pixel blocks fill it. A thumbnail is created for the output size, blocks are then sampled
 * into it in output coordinates, and finishing yields an image once no pixel is left unwritten.
 * Blocks arrive in separate calls, so the thumbnail keeps pixels and written marks between them.
 * Failures are results whose message is compared exactly.
 */
#include "export/thumbnail.h"

#include <gtest/gtest.h>

#include <vector>

namespace brelmanto {
namespace {

TEST(ExportThumbnailTest, SizesAndSamplePositions) {
  struct Case {
    std::uint32_t w, h, tw, th;
    std::vector<std::uint32_t> first_columns, first_rows;
  };
  // Thumbnail column i samples source column floor(w · (2i + 1) / (2 · tw)), the middle of its
  // share. For 243600 onto 960 the first is floor(243600 / 1920) = 126.
  const Case cases[] = {
      {1, 1, 1, 1, {0}, {0}},
      {960, 3, 960, 3, {0, 1, 2}, {0, 1, 2}},  // scale 1: the whole image
      {243600, 1, 960, 1, {126}, {0}},          // the short side rounds to 0 and is raised to 1
      {961, 10, 960, 10, {0, 1}, {0, 1}},
      {1920, 1080, 960, 540, {1, 3}, {1, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << " x " << c.h);
    Result<ExportThumbnail> t = new_export_thumbnail(c.w, c.h);
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(t->width, c.tw);
    EXPECT_EQ(t->height, c.th);
    // The lists are indexed below, so a wrong size has to stop the test here.
    ASSERT_EQ(t->thumbnail_columns.size(), c.tw);
    ASSERT_EQ(t->thumbnail_rows.size(), c.th);
    for (std::size_t i = 0; i < c.first_columns.size(); ++i) EXPECT_EQ(t->thumbnail_columns[i], c.first_columns[i]);
    for (std::size_t i = 0; i < c.first_rows.size(); ++i) EXPECT_EQ(t->thumbnail_rows[i], c.first_rows[i]);
    EXPECT_LT(t->thumbnail_columns.back(), c.w);
    EXPECT_LT(t->thumbnail_rows.back(), c.h);
    EXPECT_EQ(t->thumbnail_pixels.size(), std::size_t{c.tw} * c.th * 4);
  }
  // The last column of a 961-wide image: floor(961 · 1919 / 1920).
  EXPECT_EQ(new_export_thumbnail(961, 10)->thumbnail_columns[959], 960u);
  EXPECT_EQ(new_export_thumbnail(0, 5).error(), "导出缩略图尺寸无效");
  EXPECT_EQ(new_export_thumbnail(5, 0).error(), "导出缩略图尺寸无效");
}

TEST(ExportThumbnailTest, BlocksFillItAndSixteenBitSamplesAreReduced) {
  // 5 × 1 output; 16-bit samples in the first block, reduced as floor((v + 128) / 257).
  Result<ExportThumbnail> t = new_export_thumbnail(5, 1);
  ASSERT_TRUE(t.ok());
  // Values on both sides of a rounding step: 32768 gives 32896 / 257 = 128 exactly and 32767 gives
  // 127, while 129 gives 1 and 128 gives 0.
  const std::uint16_t samples[] = {65535, 32768, 32767, 129, 128, 0, 257, 384};
  std::vector<std::uint8_t> wide;
  for (std::uint16_t v : samples) {
    // 16-bit samples go in low byte first.
    wide.push_back(static_cast<std::uint8_t>(v));
    wide.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  ASSERT_TRUE(sample_block(*t, 0, 0, 2, 1, wide, 16).ok());
  // Columns 2 to 4 are still unwritten. The refusal must leave the thumbnail usable, because the
  // next block completes it.
  EXPECT_EQ(finish_export_thumbnail(*t).error(), "导出缩略图尚未完整");
  const std::vector<std::uint8_t> narrow = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  ASSERT_TRUE(sample_block(*t, 2, 0, 3, 1, narrow, 8).ok());
  Result<PreviewImage> image = finish_export_thumbnail(*t);
  ASSERT_TRUE(image.ok());
  EXPECT_EQ(image->width, 5u);
  EXPECT_EQ(image->height, 1u);
  const std::vector<std::uint8_t> expected = {255, 128, 127, 1, 0, 0, 1, 1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  EXPECT_EQ(image->pixels, expected);
}

TEST(ExportThumbnailTest, SampledBlocksCopyOnlyTheSamplePositions) {
  // 1920 × 2 gives a 960 × 1 thumbnail sampling odd columns of row 1.
  Result<ExportThumbnail> t = new_export_thumbnail(1920, 2);
  ASSERT_TRUE(t.ok());
  ASSERT_EQ(t->height, 1u);
  EXPECT_EQ(t->thumbnail_rows[0], 1u);
  std::vector<std::uint8_t> block(920 * 2 * 4);
  for (std::size_t p = 0; p < 1840; ++p) block[p * 4] = static_cast<std::uint8_t>(p % 256);  // red = index
  // The block covers output columns 1000 to 1919 and so fills thumbnail columns 500 to 959. Column
  // 499 samples 999, just left of the block.
  ASSERT_TRUE(sample_block(*t, 1000, 0, 920, 2, block, 8).ok());
  // Thumbnail column 500 samples output column 1001: block row 1, column 1, pixel 921.
  EXPECT_EQ(t->thumbnail_pixels[500 * 4], static_cast<std::uint8_t>(921 % 256));
  EXPECT_EQ(t->thumbnail_written[499], 0);
  EXPECT_EQ(t->thumbnail_written[500], 1);
  EXPECT_EQ(t->thumbnail_written[959], 1);
}

TEST(ExportThumbnailTest, RefusesBadBlocks) {
  Result<ExportThumbnail> t = new_export_thumbnail(100, 50);
  ASSERT_TRUE(t.ok());
  const std::vector<std::uint8_t> four(4 * 4);
  struct Case {
    std::uint32_t x, y, w, h, depth;
    std::size_t bytes;
    const char* message;
  };
  // The misplaced blocks have the right length, 2 · 2 · 4 = 16 bytes, so only their position can
  // fail. 99 + 2 = 101 merely passes the width of 100, whereas 0xFFFFFFFE + 2 = 2^32 no longer
  // fits and gets the range message.
  const Case cases[] = {
      {0, 0, 0, 4, 8, 0, "导出缩略图分块尺寸无效"},                  // empty
      {0, 0, 2, 2, 8, 15, "导出缩略图分块尺寸无效"},                 // wrong length
      {0, 0, 2, 2, 16, 16, "导出缩略图分块尺寸无效"},                // 16-bit block needs 8 bytes per pixel
      {99, 0, 2, 2, 8, 16, "导出缩略图分块尺寸无效"},                // past the right edge
      {0, 49, 2, 2, 8, 16, "导出缩略图分块尺寸无效"},                // past the bottom
      {0xFFFFFFFFu, 0, 2, 2, 8, 16, "导出缩略图分块范围无效"},      // end overflows 32 bits
      {0, 0xFFFFFFFEu, 2, 2, 8, 16, "导出缩略图分块范围无效"},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> bytes(c.bytes);
    const Status s = sample_block(*t, c.x, c.y, c.w, c.h, bytes, c.depth);
    ASSERT_FALSE(s.ok()) << c.x << "," << c.y << " " << c.w << "x" << c.h;
    EXPECT_EQ(s.error(), c.message);
  }
}

}  // namespace
}  // namespace brelmanto
