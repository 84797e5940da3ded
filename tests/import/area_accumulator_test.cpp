#include "import/area_accumulator.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <optional>

namespace brelmanto {
namespace {

TEST(AreaAccumulator, SpansAndTheThreeToTwoExample) {
  const AreaSpan s0 = area_span(0, 3, 2), s1 = area_span(1, 3, 2), s2 = area_span(2, 3, 2);
  EXPECT_EQ(s0.first_cell, 0u);
  EXPECT_EQ(s0.w0, 1.0);
  EXPECT_EQ(s0.w1, 0.0);
  EXPECT_EQ(s1.first_cell, 0u);
  EXPECT_EQ(s1.w0, 0.5);
  EXPECT_EQ(s1.w1, 0.5);
  EXPECT_EQ(s2.first_cell, 1u);
  EXPECT_EQ(s2.w0, 1.0);

  // One row p, q, r onto two cells, with a second row so that the grid keeps its height.
  auto acc = area_spans(3, 1, 2, 1);
  ASSERT_TRUE(acc);
  const double p = 10, q = 40, r = -7;
  accumulate_area_sample(*acc, 0, 0, p);
  accumulate_area_sample(*acc, 1, 0, q);
  accumulate_area_sample(*acc, 2, 0, r);
  const auto out = finish_area_average(std::move(*acc));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_NEAR(out[0], (p + 0.5 * q) / 1.5, 1e-12);
  EXPECT_NEAR(out[1], (0.5 * q + r) / 1.5, 1e-12);
}

TEST(AreaAccumulator, EqualSizesNeedNoAccumulator) { EXPECT_FALSE(area_spans(7, 5, 7, 5)); }

TEST(AreaAccumulator, EmptyAndNonFiniteCells) {
  // Equal widths: every column keeps its own cell; only rows are merged.
  auto acc = area_spans(2, 4, 2, 2);
  ASSERT_TRUE(acc);
  EXPECT_EQ((*acc->column_spans)[1].first_cell, 1u);
  EXPECT_EQ((*acc->column_spans)[1].w1, 0.0);
  accumulate_area_sample(*acc, 0, 0, 1.0);
  accumulate_area_sample(*acc, 0, 1, 3.0);
  accumulate_area_sample(*acc, 1, 0, std::nan(""));
  accumulate_area_sample(*acc, 1, 1, INFINITY);
  accumulate_area_sample(*acc, 0, 2, -INFINITY);
  std::vector<float> grid(4, 9.0f);
  finish_area_average_into(std::move(*acc), grid);
  EXPECT_EQ(grid, (std::vector<float>{2.0f, 0.0f, 0.0f, 0.0f}));
}

// Without span tables (sides above 81200) the spans are computed per sample with the same result;
// the order of the samples does not matter beyond rounding.
TEST(AreaAccumulator, WideSourceWithoutTableMatchesTable) {
  auto wide = area_spans(81201, 2, 3, 2);
  ASSERT_TRUE(wide);
  EXPECT_FALSE(wide->column_spans);
  EXPECT_TRUE(wide->row_spans);
  auto narrow = area_spans(81200, 2, 3, 2);
  ASSERT_TRUE(narrow->column_spans);
  for (std::uint32_t x : {0u, 27066u, 27067u, 54133u, 81199u}) {
    const AreaSpan a = area_span(x, 81200, 3);
    const AreaSpan b = (*narrow->column_spans)[x];
    EXPECT_EQ(a.first_cell, b.first_cell);
    EXPECT_EQ(a.w0, b.w0);
  }
  for (std::uint32_t x = 81201; x-- > 0;) accumulate_area_sample(*wide, x, x % 2, 1000.0 + x % 7);
  const auto out = finish_area_average(std::move(*wide));
  for (double v : out) EXPECT_NEAR(v, 1003.0, 0.01);
}

// The row form used by the TIFF import adds exactly what the sample form adds.
TEST(AreaAccumulator, RowFormMatchesSampleForm) {
  auto by_sample = area_spans(13, 7, 5, 3);
  auto by_row = area_spans(13, 7, 5, 3);
  std::vector<double> row(13);
  for (std::uint32_t y = 0; y < 7; ++y) {
    for (std::uint32_t x = 0; x < 13; ++x) {
      row[x] = (x * 7 + y * 3) % 5 == 0 ? std::nan("") : std::sin(x * 0.7 + y) * 100;
      accumulate_area_sample(*by_sample, x, y, row[x]);
    }
    accumulate_area_row(*by_row, 0, y, row.data(), 6);
    accumulate_area_row(*by_row, 6, y, row.data() + 6, 7);
  }
  const auto a = finish_area_average(std::move(*by_sample));
  const auto b = finish_area_average(std::move(*by_row));
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i], b[i]) << i;
}

// The banded form gives the same means whether rows arrive strip by strip or tile by tile, and
// agrees with the whole-grid form to single precision.
TEST(AreaAccumulator, BandFormMatchesWholeGrid) {
  const std::uint32_t sw = 50, sh = 37, gw = 13, gh = 9;
  auto sample = [](std::uint32_t x, std::uint32_t y) { return (x * 3 + y) % 11 == 0 ? std::nan("") : 1000 + std::sin(x * 0.3) * 50 + y; };
  auto whole = area_spans(sw, sh, gw, gh);
  for (std::uint32_t y = 0; y < sh; ++y)
    for (std::uint32_t x = 0; x < sw; ++x) accumulate_area_sample(*whole, x, y, sample(x, y));
  const auto expected = finish_area_average(std::move(*whole));

  for (std::uint32_t tile : {0u, 16u}) {
    SCOPED_TRACE(tile ? "tiles" : "strips");
    std::vector<float> out(gw * gh, -1.0f);
    AreaBandAccumulator band(sw, sh, gw, gh, out);
    const std::uint32_t tw = tile ? tile : sw, th = tile ? tile : 5;
    for (std::uint32_t ty = 0; ty < sh; ty += th) {
      for (std::uint32_t tx = 0; tx < sw; tx += tw) {
        for (std::uint32_t y = ty; y < std::min(sh, ty + th); ++y) {
          std::vector<double> row;
          for (std::uint32_t x = tx; x < std::min(sw, tx + tw); ++x) row.push_back(sample(x, y));
          band.add_row(tx, y, row.data(), row.size());
          if (tx + row.size() >= sw) band.rows_complete(y + 1);
        }
      }
    }
    band.finish();
    for (std::size_t i = 0; i < out.size(); ++i) {
      if (std::isnan(expected[i])) {
        EXPECT_TRUE(std::isnan(out[i]));
      } else {
        EXPECT_NEAR(band.reference() + out[i], expected[i], 1e-4) << i;
      }
    }
  }
}

// Rows one by one, and blocks on several threads each owning a range of grid columns, give exactly
// the sums of the whole-grid form fed sample by sample in the same order: the same means, bit for
// bit, the same reference and the same range, also when the first block holds no valid sample and
// the lowest value is 0 and -0 in turn.
template <typename T>
void check_blocks_match_rows(std::optional<double> nodata, bool holes, const std::function<T(std::uint32_t, std::uint32_t)>& sample) {
  // About 3.26 source pixels per cell along both axes, so that pixels straddle cells; four ranges of
  // grid columns; tiles of 64 x 16 with a partial column and row of tiles at the edges.
  const std::uint32_t sw = 2000, sh = 75, gw = 613, gh = 23, tw = 64, th = 16;
  struct Tile {
    std::uint32_t x0, y0, columns, rows;
    std::vector<T> values;
  };
  std::vector<Tile> tiles;
  for (std::uint32_t ty = 0; ty < sh; ty += th) {
    for (std::uint32_t tx = 0; tx < sw; tx += tw) {
      Tile t{tx, ty, std::min(tw, sw - tx), std::min(th, sh - ty), {}};
      for (std::uint32_t y = ty; y < ty + t.rows; ++y)
        for (std::uint32_t x = tx; x < tx + t.columns; ++x) t.values.push_back(sample(x, y));
      tiles.push_back(std::move(t));
    }
  }
  // The reference: the whole-grid form fed sample by sample in the same order, invalid samples as NaN.
  auto whole = area_spans(sw, sh, gw, gh);
  for (const Tile& t : tiles) {
    for (std::uint32_t i = 0; i < t.values.size(); ++i) {
      const double v = double(t.values[i]);
      accumulate_area_sample(*whole, t.x0 + i % t.columns, t.y0 + i / t.columns, nodata && v == *nodata ? std::nan("") : v);
    }
  }
  std::vector<float> by_rows(std::size_t{gw} * gh, -1.0f), by_blocks(std::size_t{gw} * gh, -2.0f);
  AreaBandAccumulator rows(sw, sh, gw, gh, by_rows);
  for (const Tile& t : tiles) {
    std::vector<double> row(t.columns);
    for (std::uint32_t r = 0; r < t.rows; ++r) {
      for (std::uint32_t c = 0; c < t.columns; ++c) row[c] = double(t.values[std::size_t{r} * t.columns + c]);
      rows.add_row(t.x0, t.y0 + r, row.data(), row.size(), nodata);
      if (t.x0 + t.columns >= sw) rows.rows_complete(t.y0 + r + 1);
    }
  }
  rows.finish();
  AreaBandAccumulator blocks(sw, sh, gw, gh, by_blocks);
  // Batches of 70 tiles, which cut through rows of tiles and are large enough to be shared out.
  for (std::size_t first = 0; first < tiles.size(); first += 70) {
    std::vector<SampleBlock<T>> batch;
    std::uint64_t complete = 0;
    for (std::size_t i = first; i < std::min(tiles.size(), first + 70); ++i) {
      const Tile& t = tiles[i];
      batch.push_back({t.x0, t.y0, t.columns, t.rows, t.values.data()});
      if (t.x0 + t.columns >= sw) complete = t.y0 + t.rows;
    }
    blocks.add_blocks<T>(batch, nodata, 4);
    if (complete) blocks.rows_complete(complete);
  }
  blocks.finish();
  EXPECT_EQ(std::bit_cast<std::uint64_t>(blocks.reference()), std::bit_cast<std::uint64_t>(rows.reference()));
  EXPECT_EQ(std::bit_cast<std::uint64_t>(blocks.lowest()), std::bit_cast<std::uint64_t>(rows.lowest()));
  EXPECT_EQ(std::bit_cast<std::uint64_t>(blocks.highest()), std::bit_cast<std::uint64_t>(rows.highest()));
  EXPECT_EQ(std::bit_cast<std::uint64_t>(rows.reference()), std::bit_cast<std::uint64_t>(whole->reference));
  std::size_t empty = 0;
  for (std::size_t i = 0; i < by_rows.size(); ++i) {
    empty += std::isnan(by_rows[i]);
    const float expected = whole->weights[i] > 0 ? static_cast<float>(whole->sums[i] / whole->weights[i]) : std::nanf("");
    ASSERT_EQ(std::bit_cast<std::uint32_t>(by_rows[i]), std::bit_cast<std::uint32_t>(expected)) << i;
    ASSERT_EQ(std::bit_cast<std::uint32_t>(by_blocks[i]), std::bit_cast<std::uint32_t>(by_rows[i])) << i;
  }
  EXPECT_EQ(empty > 0, holes);
}

TEST(AreaAccumulator, BlocksOnSeveralThreadsMatchRowsBitForBit) {
  // Floats: NaN over the first tile and more, infinities, the no-data value, and 0 / -0 as lowest.
  check_blocks_match_rows<float>(-9999.0, true, [](std::uint32_t x, std::uint32_t y) -> float {
    if ((x < 64 && y < 16) || (x > 700 && x < 900 && y > 40)) return std::nanf("");
    if (x == 1000) return INFINITY;
    if ((x * 7 + y) % 13 == 0) return -9999.0f;
    // The first zero in order is a -0 on the right; the left columns only have 0, and later.
    if ((x + y) % 17 == 0 && (x >= 1000 || y >= 16)) return x >= 1000 ? -0.0f : 0.0f;
    return 500.0f + 300.0f * std::sin(float(x) * 0.01f) * std::cos(float(y) * 0.2f) + float((x * 31 + y) % 7) * 0.37f;
  });
  // Large values that cancel, small ones lost beside them: a cell's mean depends on the order in
  // which its samples are added.
  check_blocks_match_rows<double>(std::nullopt, false, [](std::uint32_t x, std::uint32_t y) {
    const double small = 1.0 + double((x * 13 + y) % 11);
    return x % 3 == 0 ? small : x % 3 == 1 ? 1e17 : -1e17;
  });
  check_blocks_match_rows<std::int16_t>(std::nullopt, false, [](std::uint32_t x, std::uint32_t y) {
    return std::int16_t(int(x * 37 + y * 101) % 4001 - 2000);
  });
  check_blocks_match_rows<std::uint16_t>(7.0, true, [](std::uint32_t x, std::uint32_t y) {
    return std::uint16_t(x < 1500 && y < 20 ? 7 : (x * 13 + y * 3) % 60000);
  });
}

}  // namespace
}  // namespace brelmanto
