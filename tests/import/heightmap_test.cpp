#include "import/heightmap.h"

#include <gtest/gtest.h>

#include <cmath>

namespace brelmanto {
namespace {

constexpr float kLowest = 1.0f / 65536.0f;  // the height of the lowest terrain

TEST(AscGrid, NormalisesTheWorkedExamples) {
  // Plain, then with a no-data value; CRLF line ends, blank lines and free value placement.
  auto plain = read_asc_grid("ncols 2\r\nnrows 2\r\n\r\ncellsize 10\r\n10 20\r\n   \r\n30 40\r\n", "a.asc");
  ASSERT_TRUE(plain.ok()) << plain.error();
  EXPECT_EQ(plain->elevation_range, std::make_pair(10.0, 40.0));
  EXPECT_EQ(plain->minimum, 1.0f);
  EXPECT_EQ(plain->relief, 3.0f);
  EXPECT_EQ(plain->heights, (std::vector<float>{kLowest, 1.0f / 3.0f, 2.0f / 3.0f, 1.0f}));
  EXPECT_EQ(plain->grid_width, 2u);
  EXPECT_EQ(plain->name, "a.asc");
  EXPECT_FALSE(plain->path);

  // Only the no-data cell has no elevation; it takes no part in the range.
  auto nodata = read_asc_grid("NCOLS 2\nNRows +2\nCellSize 10\nNoData_Value 20\n10 20 30 40\n", "b.asc");
  ASSERT_TRUE(nodata.ok()) << nodata.error();
  EXPECT_EQ(nodata->elevation_range, std::make_pair(10.0, 40.0));
  EXPECT_EQ(nodata->minimum, 1.0f);
  EXPECT_EQ(nodata->relief, 3.0f);
  EXPECT_EQ(nodata->heights, (std::vector<float>{kLowest, 0.0f, 2.0f / 3.0f, 1.0f}));
}

TEST(AscGrid, EveryNumberIsTerrainDownToItsLowestValue) {
  struct Case {
    const char* text;
    std::pair<double, double> range;
    float minimum;
    float relief;
    std::vector<float> heights;
  };
  const Case cases[] = {
      // A flat grid is terrain at the lowest height, not a hole.
      {"ncols 2\nnrows 2\n5 5 5 5", {5, 5}, 5.0f, 1.0f, {kLowest, kLowest, kLowest, kLowest}},
      // Below sea level: -20 is the floor, 0 is terrain above it.
      {"ncols 2\nnrows 2\ncellsize 10\n-20 0\n180 -20\n", {-20, 180}, -2.0f, 20.0f, {kLowest, 0.1f, 1.0f, kLowest}},
      // No-data, inf and nan cells have no elevation; the terrain keeps its own floor.
      {"ncols 2\nnrows 2\nnodata_value -9999\n-9999 inf\nnan 7\n", {7, 7}, 7.0f, 1.0f, {0, 0, 0, kLowest}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = read_asc_grid(c.text, "");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->elevation_range, c.range);
    EXPECT_EQ(r->minimum, c.minimum);
    EXPECT_EQ(r->relief, c.relief);
    EXPECT_EQ(r->heights, c.heights);
  }

  // A value just above the floor is raised to the smallest height.
  auto tiny = read_asc_grid("ncols 3\nnrows 2\n-5 0 100000\n-4.999 0 0\n", "");
  ASSERT_TRUE(tiny.ok());
  EXPECT_EQ(tiny->elevation_range, std::make_pair(-5.0, 100000.0));
  EXPECT_EQ(tiny->heights[0], kLowest);
  EXPECT_EQ(tiny->heights[3], kLowest);
  EXPECT_EQ(tiny->heights[1], 5.0f / 100005.0f);
  EXPECT_EQ(tiny->heights[2], 1.0f);
}

TEST(AscGrid, RefusesWithTheRightMessage) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"ncols\nnrows 2\n1 2 3 4", "ASC 头缺少值"},
      {"ncols -100\nnrows 2\n1 2 3 4", "ncols 无效"},
      {"ncols 100.0\nnrows 2\n1 2 3 4", "ncols 无效"},
      {"ncols 4294967296\nnrows 2\n1 2 3 4", "ncols 无效"},
      {"ncols 2\nnrows x\n1 2 3 4", "nrows 无效"},
      {"ncols 2\nnrows 2\ncellsize 1,5\n1 2 3 4", "cellsize 无效"},
      {"ncols 2\nnrows 2\nnodata_value none\n1 2 3 4", "NoData 无效"},
      {"ncols 2\nnrows 2\nnodata -9999\n1 2 3 4", "ASC 含无效数值"},
      {"ncols 2\nnrows 2\ndx 1\n1 2 3 4", "ASC 含无效数值"},
      {"ncols 2\nnrows 2\n1 2\ncellsize 1\n3 4", "ASC 含无效数值"},
      {"ncols 2\nnrows 2\n1 2 0x10 4", "ASC 含无效数值"},
      {"nrows 2\n1 2 3 4", "缺少 ncols"},
      {"ncols 2\n1 2 3 4", "缺少 nrows"},
      {"ncols 1\nnrows 2\n1 2", "图像尺寸 1×2 不受支持（此格式范围 2×2 至 81200×81200）"},
      {"ncols 81201\nnrows 2\n1", "图像尺寸 81201×2 不受支持（此格式范围 2×2 至 81200×81200）"},
      {"ncols 2\nnrows 2\ncellsize 0\n1 2 3 4", "ASC 网格数量或 cellsize 无效"},
      {"ncols 2\nnrows 2\ncellsize -5\n1 2 3 4", "ASC 网格数量或 cellsize 无效"},
      {"ncols 2\nnrows 2\ncellsize nan\n1 2 3 4", "ASC 网格数量或 cellsize 无效"},
      {"ncols 2\nnrows 3\n1 2 3 4 5 6\n\n", nullptr},
      {"ncols 2\nnrows 3\n1 2 3 4\n", "ASC 网格数量或 cellsize 无效"},
      {"ncols 2\nnrows 2\nnodata_value 0\n0 0 nan 0\n", "ASC 不含有效高程样本"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = read_asc_grid(c.text, "");
    if (!c.message) {
      EXPECT_TRUE(r.ok());
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.message);
  }
}

TEST(AscGrid, ValuesThatOverflowTheRangeAreRefused) {
  // A tiny cell size turns large values into infinite cell units.
  auto r = read_asc_grid("ncols 2\nnrows 2\ncellsize 1e-40\n0 3e38 1 2\n", "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "源高程范围无效");
}

}  // namespace
}  // namespace brelmanto
