// TIFF windows through the decoded-chunk cache.
#include "import/tiff_cache.h"

#include <gtest/gtest.h>

#include "paging/source_grid.h"
#include "paging/paged_source.h"
#include "paging/paging_fixtures.h"

namespace brelmanto {
namespace {

using testing::TempDir;

// The cache holds samples as doubles, so a 32 x 32 tile takes 8192 bytes there, twice its size in
// the float file.
constexpr std::uint64_t kTileBytes = 32 * 32 * 8;

// A 64 x 64 float TIFF in four 32 x 32 tiles.
testing::TiffLayout tiles_spec() {
  return {.width = 64, .height = 64, .values = testing::ramp(64, 64), .tile_width = 32, .tile_height = 32};
}

// The range 0..1 does not scale what these tests read: read_source_window returns stored values,
// not normalised heights.
PagedSource open_with_budget(const std::filesystem::path& path, std::uint64_t budget) {
  auto opened = open_paged_source(path, {0.0, 1.0}, 1, 1.0f, 0, budget);
  EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.error());
  return std::move(opened).value();
}

// Lists chunk numbers in cache order, from the least to the most recently used. Tiles 0 and 1 form
// the top row, 2 and 3 the bottom one.
std::vector<std::uint32_t> cached_indices(PagedSource& source) {
  std::vector<std::uint32_t> out;
  for (const CachedChunk& c : source.tiff()->chunk_cache.entries) out.push_back(c.chunk_index);
  return out;
}

double value_at(std::uint32_t x, std::uint32_t y) { return double(y * 64 + x); }

TEST(TiffChunkCache, SecondWindowInTheSameTileIsServedFromTheCache) {
  TempDir dir;
  const auto path = dir / "t.tif";
  testing::make_tiff(tiles_spec()).write(path);
  PagedSource source = open_with_budget(path, kSessionChunkBudget);
  auto first = read_source_window(source, 1, 1, 4, 4);
  ASSERT_TRUE(first.ok());
  // Entry 5 is row 1, column 1 of a window starting at (1, 1), hence sample (2, 2) with value 130.
  EXPECT_EQ((*first)[5], value_at(2, 2));
  // Rewrite the file in place with other values: a second read that decoded again would see them.
  auto other = tiles_spec();
  for (double& v : other.values) v = -1;
  // The layout is unchanged, so a fresh decode would find valid tiles full of -1 rather than fail.
  testing::make_tiff(other).write(path);
  auto second = read_source_window(source, 10, 20, 5, 5);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ((*second)[0], value_at(10, 20));
  EXPECT_EQ(cached_indices(source), std::vector<std::uint32_t>{0});
  EXPECT_EQ(source.tiff()->chunk_cache.used_bytes, kTileBytes);
}

TEST(TiffChunkCache, EvictsTheLeastRecentlyUsedChunk) {
  TempDir dir;
  testing::make_tiff(tiles_spec()).write(dir / "t.tif");
  PagedSource source = open_with_budget(dir / "t.tif", 3 * kTileBytes);
  // The last read returns to tile 0 and moves it behind 1 and 2, so tile 3 then pushes out tile 1,
  // although tile 0 was loaded earlier.
  for (auto [x, y] : {std::pair{0, 0}, {32, 0}, {0, 32}, {0, 0}}) ASSERT_TRUE(read_source_window(source, x, y, 1, 1).ok());
  EXPECT_EQ(cached_indices(source), (std::vector<std::uint32_t>{1, 2, 0}));
  ASSERT_TRUE(read_source_window(source, 40, 40, 1, 1).ok());
  EXPECT_EQ(cached_indices(source), (std::vector<std::uint32_t>{2, 0, 3}));
  EXPECT_EQ(source.tiff()->chunk_cache.used_bytes, 3 * kTileBytes);
}

TEST(TiffChunkCache, WindowAcrossFourChunksTouchesThemRowByRow) {
  TempDir dir;
  testing::make_tiff(tiles_spec()).write(dir / "t.tif");
  PagedSource source = open_with_budget(dir / "t.tif", kSessionChunkBudget);
  auto window = read_source_window(source, 30, 30, 4, 4);
  ASSERT_TRUE(window.ok());
  // Rows 30 and 31 use tiles 0 and 1, rows 32 and 33 use tiles 2 and 3, which gives this order of
  // last use.
  EXPECT_EQ(cached_indices(source), (std::vector<std::uint32_t>{0, 1, 2, 3}));
  for (std::uint32_t r = 0; r < 4; ++r) {
    for (std::uint32_t c = 0; c < 4; ++c) EXPECT_EQ((*window)[r * 4 + c], value_at(30 + c, 30 + r));
  }
}

TEST(TiffChunkCache, BudgetDecidesWhetherAChunkIsCached) {
  TempDir dir;
  testing::make_tiff(tiles_spec()).write(dir / "t.tif");
  // Exactly the budget: cached once everything else has been evicted.
  PagedSource exact = open_with_budget(dir / "t.tif", kTileBytes);
  ASSERT_TRUE(read_source_window(exact, 0, 0, 1, 1).ok());
  // x = 33 lies in tile 1, and there is room for one tile, so tile 0 has to go.
  ASSERT_TRUE(read_source_window(exact, 33, 0, 1, 1).ok());
  EXPECT_EQ(cached_indices(exact), std::vector<std::uint32_t>{1});
  // One value more than the budget: decoded straight into every window, never cached.
  PagedSource small = open_with_budget(dir / "t.tif", kTileBytes - 8);
  // The second pass shows that a tile too big to cache can be decoded again with the same result.
  for (int i = 0; i < 2; ++i) {
    auto window = read_source_window(small, 31, 31, 2, 2);
    ASSERT_TRUE(window.ok());
    EXPECT_EQ(*window, (std::vector<double>{value_at(31, 31), value_at(32, 31), value_at(31, 32), value_at(32, 32)}));
  }
  EXPECT_TRUE(small.tiff()->chunk_cache.entries.empty());
  EXPECT_EQ(small.tiff()->chunk_cache.used_bytes, 0u);
}

TEST(TiffChunkCache, EdgeChunksHoldOnlyTheRowsInsideTheImage) {
  TempDir dir;
  testing::make_tiff({.width = 4, .height = 5, .values = testing::ramp(4, 5), .rows_per_strip = 3}).write(dir / "s.tif");
  testing::make_tiff({.width = 40, .height = 40, .values = testing::ramp(40, 40), .tile_width = 32, .tile_height = 32})
      .write(dir / "t.tif");
  PagedSource strips = open_with_budget(dir / "s.tif", kSessionChunkBudget);
  auto window = read_source_window(strips, 0, 0, 4, 5);
  ASSERT_TRUE(window.ok());
  EXPECT_EQ(*window, testing::ramp(4, 5));
  // The last entry is the most recent one: strip 1 holds rows 3 and 4, so 2 rows of 4 values.
  const auto& strip = strips.tiff()->chunk_cache.entries.back();
  EXPECT_EQ(strip.height, 2u);
  EXPECT_EQ(strip.values.size(), 8u);

  PagedSource tiles = open_with_budget(dir / "t.tif", kSessionChunkBudget);
  // (35, 35) is in tile 3. In the file that tile is a full 32 x 32 padded with zeros; the cache
  // keeps the 8 x 8 part inside the 40 x 40 image, 512 bytes.
  ASSERT_TRUE(read_source_window(tiles, 35, 35, 5, 5).ok());
  const auto& tile = tiles.tiff()->chunk_cache.entries.back();
  EXPECT_EQ(tile.width, 8u);
  EXPECT_EQ(tile.height, 8u);
  EXPECT_EQ(tiles.tiff()->chunk_cache.used_bytes, 64u * 8);
}

TEST(TiffChunkCache, ShortChunkFailsAndLeavesNoEntry) {
  TempDir dir;
  auto tiff = testing::make_tiff(tiles_spec());
  // Takes one byte off the recorded size of tile 1 and leaves the other tiles intact.
  tiff.adjust = [](std::vector<std::uint64_t>&, std::vector<std::uint64_t>& counts) { counts[1] -= 1; };
  tiff.write(dir / "t.tif");
  // There is room for one tile only, so reading tile 1 evicts tile 0 before the decode fails.
  PagedSource source = open_with_budget(dir / "t.tif", kTileBytes);
  ASSERT_TRUE(read_source_window(source, 0, 0, 1, 1).ok());
  auto failed = read_source_window(source, 32, 0, 1, 1);
  ASSERT_FALSE(failed.ok());
  // rfind from position 0 tests for a prefix and leaves the rest of the message open.
  EXPECT_EQ(failed.error().rfind("TIFF 分块数据不完整", 0), 0u) << failed.error();
  // The eviction made for the failed chunk stays.
  EXPECT_TRUE(source.tiff()->chunk_cache.entries.empty());
  EXPECT_EQ(source.tiff()->chunk_cache.used_bytes, 0u);
  // A failed chunk does not spoil the source: tile 2 can still be read.
  EXPECT_TRUE(read_source_window(source, 0, 32, 1, 1).ok());
}

}  // namespace
}  // namespace brelmanto
