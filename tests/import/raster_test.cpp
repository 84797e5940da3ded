/*
 * Checks how TIFF, PNG, JPEG and ASC sources become a resident height grid, and which files are
 * refused with which text. Most tests put a file into a temporary folder, pass it to import_source
 * and compare grid size, heights, relief or error message. Expected heights follow two scales:
 * image sources keep brightness in 0..1, while elevation sources map their valid range onto
 * 1e-6..1 and leave 0 for cells without data. The first tests call the size and pixel-size
 * functions directly, and later expectations build on the values fixed there.
 */
#include "import/raster.h"

#include <png.h>

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "import/fixtures.h"
#include "import/source_files.h"

namespace brelmanto {
namespace {

using testing::CraftedTiff;
using testing::TempDir;
using testing::translate;
using testing::write_envi;

TEST(ResidentGrid, SizeTable) {
  // The table fits one rule: a quarter of the longer side, rounded up to a multiple of 2048,
  // capped at 16384 and at the source itself. So 8192 / 4 = 2048 stays, 8193 moves up to 4096,
  // 57344 / 4 = 14336 is already a multiple of 2048, and 100000 / 4 = 25000 is held at 16384.
  const std::pair<std::uint64_t, std::uint32_t> sides[] = {{2, 2},          {2048, 2048},   {8192, 2048},
                                                           {8193, 4096},    {16384, 4096},  {16385, 6144},
                                                           {57344, 14336},  {57345, 16384}, {100000, 16384}};
  for (const auto& [m, t] : sides) EXPECT_EQ(resident_target_side(m), t) << m;
  // The longer side takes the target and the shorter follows in proportion, but not below 2: 1001
  // × 2048 / 3000 = 683.4 becomes 683, while 2 × 16384 / 81200 = 0.4 is raised to 2.
  EXPECT_EQ(resident_grid_size(3000, 1001, resident_target_side(3000)), std::make_pair(2048u, 683u));
  EXPECT_EQ(resident_grid_size(81200, 2, resident_target_side(81200)), std::make_pair(16384u, 2u));
  EXPECT_EQ(resident_grid_size(2, 2, 2), std::make_pair(2u, 2u));

  const ElevationSource s = new_resident_source("/x/dem.png", 3000, 1001, 2048, std::nullopt);
  EXPECT_EQ(s.heights.size(), 2048u * 683u);
  EXPECT_EQ(s.name, "dem.png");
  EXPECT_EQ(s.relief, 2048.0f * 100.0f / 3000.0f);
  EXPECT_FALSE(s.elevation_range);
}

TEST(PixelSize, GeographicAndProjectedExamples) {
  auto geo = [](std::vector<std::uint16_t> keys, std::array<double, 6> t) {
    GeoReference g;
    // A GeoTIFF key directory starts with four header numbers, the last being the entry count;
    // each entry is four numbers long, hence the division by 4.
    g.keys = {1, 1, 0, std::uint16_t(keys.size() / 4)};
    g.keys.insert(g.keys.end(), keys.begin(), keys.end());
    g.transform = t;
    return g;
  };
  // One arc-second in degrees. With the top edge 50 of these above 0 or 45 and 100 rows of that
  // height, the image centre lies exactly on the named latitude. Measuring at the top edge instead
  // would shift the 45-degree result by about 0.005, beyond the tolerance.
  const double arc = 1.0 / 3600;
  // 100 x 100 pixels centred on the equator, then on 45 degrees north.
  auto equator = pixel_size_in_vertical_units(100, 100, geo({2048, 0, 1, 4326}, {0, arc, 0, 50 * arc, 0, -arc}));
  ASSERT_TRUE(equator);
  EXPECT_NEAR(*equator, 30.922, 0.001);
  auto north = pixel_size_in_vertical_units(100, 100, geo({2048, 0, 1, 4326}, {0, arc, 0, 45 + 50 * arc, 0, -arc}));
  ASSERT_TRUE(north);
  // The east-west width shrinks with latitude on the ellipsoid. A sphere would give 30.922 × cos
  // 45° = 21.865, outside the tolerance of 0.001.
  EXPECT_NEAR(*north, 21.902, 0.001);

  EXPECT_EQ(pixel_size_in_vertical_units(10, 10, geo({3072, 0, 1, 32633}, {500000, 30, 0, 0, 0, -30})), 30.0);
  // Vertical unit key 4099 with code 9002 means feet, so the 30 m pixel is expressed in the unit
  // of the heights: 30 / 0.3048 = 98.425. Without that key the result stays in metres.
  auto feet = pixel_size_in_vertical_units(10, 10, geo({3072, 0, 1, 32633, 4099, 0, 1, 9002}, {500000, 30, 0, 0, 0, -30}));
  ASSERT_TRUE(feet);
  EXPECT_NEAR(*feet, 98.425, 0.001);
  // No size is returned while the linear unit is not settled: code 2056 alone and a bare model
  // type both give nothing, but adding unit key 3076 with 9001, the metre, yields 30.
  EXPECT_FALSE(pixel_size_in_vertical_units(10, 10, geo({3072, 0, 1, 2056}, {0, 30, 0, 0, 0, -30})));
  EXPECT_FALSE(pixel_size_in_vertical_units(10, 10, geo({1024, 0, 1, 1}, {0, 30, 0, 0, 0, -30})));
  EXPECT_EQ(pixel_size_in_vertical_units(10, 10, geo({1024, 0, 1, 1, 3076, 0, 1, 9001}, {0, 30, 0, 0, 0, -30})), 30.0);
  // A key stored in another tag is not a key of the directory.
  EXPECT_FALSE(pixel_size_in_vertical_units(10, 10, geo({3072, 34736, 1, 0}, {0, 30, 0, 0, 0, -30})));
  EXPECT_FALSE(pixel_size_in_vertical_units(10, 10, GeoReference{}));
}

TEST(SourceKind, ChosenByExtensionOnly) {
  TempDir dir;
  testing::write_text(dir / "dem.tar.asc", "ncols 2\nnrows 2\n1 2 3 4\n");
  auto asc = import_source(dir / "dem.tar.asc");
  ASSERT_TRUE(asc.ok()) << asc.error();
  EXPECT_EQ(asc->source_width, 2u);
  // ASCII grid text in a file named .TIF is read as TIFF and fails there.
  testing::write_text(dir / "terrain.TIF", "ncols 2\nnrows 2\n1 2 3 4\n");
  EXPECT_EQ(import_source(dir / "terrain.TIF").error(), "not a TIFF file: no byte-order mark");
  // None of these files is created, yet the answer is the list of supported formats: the name is
  // judged before the file is opened. A leading dot alone, as in .asc, does not start an
  // extension.
  for (const char* name : {".asc", "dem", "dem.gif", "dem."}) {
    EXPECT_EQ(import_source(dir / name).error(), "支持 JPG、PNG、TIFF 和 ASC") << name;
  }
  EXPECT_EQ(import_source(std::string(dir.path().string() + "/d\xFF.asc")).error(), "path contains invalid UTF-8 characters");

  ElevationSource s;
  // The path decides when there is one, by its last extension and whatever its case; the name
  // counts here only after the path is reset.
  s.path = "/a/dem.Tiff";
  EXPECT_TRUE(source_is_tiff(s));
  s.path = "/a/dem.tif.png";
  EXPECT_FALSE(source_is_tiff(s));
  s.path.reset();
  s.name = "builtin.tif";
  EXPECT_TRUE(source_is_tiff(s));
}

// A real DEM: LZW Int16 in EPSG:4326 with the no-data value -32768, from a Debian package.
TEST(TiffImport, RealDemFromPackage) {
  TempDir dir;
  const std::string fetch = "cd '" + dir.path().string() + "' && timeout 120 apt-get download r-cran-terra && dpkg -x r-cran-terra_*.deb x";
  // The download needs a network and apt, so a failure here skips the test; once the package is
  // unpacked, a missing file is a real failure.
  if (testing::run_quiet(fetch) != 0) GTEST_SKIP() << "r-cran-terra could not be downloaded";
  const auto elev = dir / "x/usr/lib/R/site-library/terra/ex/elev.tif";
  ASSERT_TRUE(std::filesystem::exists(elev));
  auto s = import_source(elev);
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(s->source_width, 95u);
  EXPECT_EQ(s->source_height, 90u);
  EXPECT_EQ(s->grid_width, 95u);
  EXPECT_EQ(s->elevation_range, std::make_pair(141.0, 547.0));
  ASSERT_TRUE(s->georeference);
  const auto pixel = pixel_size_in_vertical_units(95, 90, *s->georeference);
  ASSERT_TRUE(pixel);
  // One 30 arc-second step east at about 49.8 degrees north is close to 600 m.
  EXPECT_NEAR(*pixel, 599.5, 3.0);
  // Heights are measured in pixel widths: 547 - 141 = 406 m over pixels of about 599.5 m gives a
  // relief near 0.677, and the minimum of 141 m becomes about 0.235. The grid keeps all 95
  // columns, so no further scaling enters.
  EXPECT_FLOAT_EQ(s->relief, float(406.0 / *pixel));
  EXPECT_FLOAT_EQ(s->minimum, float(141.0 / *pixel));
  // Cells that only held no-data stay 0; all others lie in 1e-6..1.
  std::size_t empty = 0;
  for (float h : s->heights) {
    if (h == 0) ++empty;
    else EXPECT_TRUE(h >= 1e-6f && h <= 1.0f);
  }
  EXPECT_GT(empty, 0u);
  EXPECT_LT(empty, s->heights.size());
}

TEST(TiffImport, NoDataAndFlatSources) {
  TempDir dir;
  // All samples are the no-data value, or all NaN.
  auto nodata = write_envi(dir / "nodata", "Int16", 4, 3, std::vector<double>(12, -32768));
  translate(nodata, dir / "nodata.tif", "-a_nodata -32768");
  EXPECT_EQ(import_source(dir / "nodata.tif").error(), "TIFF 不含有效高程样本");
  auto nan = write_envi(dir / "nan", "Float32", 4, 3, std::vector<double>(12, std::nan("")));
  translate(nan, dir / "nan.tif", "-co COMPRESS=DEFLATE -co PREDICTOR=3");
  EXPECT_EQ(import_source(dir / "nan.tif").error(), "TIFF 不含有效高程样本");

  // -9999 as text, float samples: those samples are dropped; the others are all equal.
  std::vector<double> values(12, 250.5);
  values[0] = values[5] = -9999;
  auto flat = write_envi(dir / "flat", "Float32", 4, 3, values);
  translate(flat, dir / "flat.tif", "-a_nodata -9999");
  auto s = import_source(dir / "flat.tif");
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(s->elevation_range, std::make_pair(250.5, 250.5));
  EXPECT_EQ(s->heights[0], 0.0f);
  EXPECT_EQ(s->heights[5], 0.0f);
  // With a range of 250.5 - 250.5 = 0 there is nothing to divide by, so valid samples take the
  // lowest valid height, 1e-6. That keeps them distinct from the no-data cells at 0.
  EXPECT_EQ(s->heights[1], 1e-6f);
  EXPECT_EQ(s->relief, 1.0f);  // g = 1, no georeference
  EXPECT_EQ(s->minimum, 250.5f);
  EXPECT_EQ(s->value_window, std::make_pair(1e-6f, 1.0f));

  // A range that overflows to infinity is refused instead of giving NaN heights.
  auto wide = write_envi(dir / "wide", "Float64", 2, 2, {-1.7e308, 1.7e308, 0, 1});
  // Each sample is finite, but 1.7e308 - (-1.7e308) = 3.4e308 exceeds the largest double, about
  // 1.8e308.
  translate(wide, dir / "wide.tif", "");
  EXPECT_EQ(import_source(dir / "wide.tif").error(), "源高程范围无效");
}

TEST(TiffImport, ImageAndElevationClasses) {
  TempDir dir;
  std::vector<double> values;
  for (int i = 0; i < 12; ++i) values.push_back(10 + i * 20);
  auto grey = write_envi(dir / "grey", "Byte", 4, 3, values);
  translate(grey, dir / "grey.tif", "-co COMPRESS=PACKBITS");
  auto image = import_source(dir / "grey.tif");
  ASSERT_TRUE(image.ok()) << image.error();
  EXPECT_FALSE(image->elevation_range);
  EXPECT_EQ(image->value_window, std::make_pair(10.0f / 255.0f, 230.0f / 255.0f));
  EXPECT_EQ(image->heights[1], 30.0f / 255.0f);
  EXPECT_EQ(image->relief, 100.0f);
  EXPECT_FALSE(image->georeference);

  // The same file with a world file beside it is an elevation source.
  testing::write_text(dir / "grey.tfw", "2\n0\n0\n-2\n100\n200\n");
  auto elevation = import_source(dir / "grey.tif");
  ASSERT_TRUE(elevation.ok()) << elevation.error();
  EXPECT_EQ(elevation->elevation_range, std::make_pair(10.0, 230.0));
  // As elevation, the samples are stretched over their own range, so 10 becomes 1e-6 and 230
  // becomes 1; the image reading above gave 10 / 255 and 230 / 255.
  EXPECT_EQ(elevation->heights[0], 1e-6f);
  EXPECT_EQ(elevation->heights[11], 1.0f);
  ASSERT_TRUE(elevation->georeference);
  EXPECT_EQ(elevation->relief, 100.0f);  // no coordinate system: pixel size unknown

  // Unsigned 64-bit samples: streamed, then refused as an image source.
  CraftedTiff u64 = CraftedTiff::grey(2, 2, 64);
  u64.chunks = {std::vector<std::uint8_t>(32, 1)};
  u64.write(dir / "u64.tif");
  EXPECT_EQ(import_source(dir / "u64.tif").error(), "TIFF 无符号位深暂不支持");

  // 4-bit samples go through the library decoder.
  CraftedTiff nibbles = CraftedTiff::grey(4, 2, 4);
  // Two samples share a byte, high half first, so the rows are 0 1 2 3 and 4 5 6 15. The 15 sets
  // the top of the range expected below.
  nibbles.chunks = {{0x01, 0x23, 0x45, 0x6F}};
  nibbles.write(dir / "nibbles.tif");
  EXPECT_EQ(import_source(dir / "nibbles.tif").error(), "TIFF 无符号位深暂不支持");
  nibbles.write(dir / "nibbles2.tif");
  testing::write_text(dir / "nibbles2.tfw", "1\n0\n0\n-1\n0\n0\n");
  auto decoded = import_source(dir / "nibbles2.tif");
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  EXPECT_EQ(decoded->elevation_range, std::make_pair(0.0, 15.0));
  // Sample 1 sits at 1 / 15 of the range, and the valid span 1e-6..1 has length 0.999999. The
  // comparison is exact, so the division is done in double before the conversion to float.
  EXPECT_EQ(decoded->heights[1], 1e-6f + 0.999999f * float(1.0 / 15.0));
}

// Half floats are decoded by the library path, exactly, subnormals included; a chunk the library
// cannot decode names its index.
TEST(TiffImport, HalfFloatsThroughTheLibraryDecoder) {
  TempDir dir;
  CraftedTiff half = CraftedTiff::grey(2, 2, 16);
  half.set(339, 3, {3});
  half.chunks = {{0x00, 0x3C, 0x01, 0x00, 0x00, 0xC0, 0x00, 0x7C}};  // 1, 2^-24, -2, +inf
  half.write(dir / "half.tif");
  auto s = import_source(dir / "half.tif");
  ASSERT_TRUE(s.ok()) << s.error();
  // Infinity is left out of the range, and its cell becomes 0 as for no data. The other samples v
  // lie at (v + 2) / 3 of the span, which puts 1 at the top.
  EXPECT_EQ(s->elevation_range, std::make_pair(-2.0, 1.0));
  EXPECT_EQ(s->heights[0], 1.0f);
  EXPECT_EQ(s->heights[1], 1e-6f + 0.999999f * float((std::ldexp(1.0, -24) + 2) / 3));
  EXPECT_EQ(s->heights[3], 0.0f);

  half.set(259, 3, {5});
  half.chunks = {{0x80, 0x4B, 0x20, 0x20, 0, 0, 0, 0}};
  half.write(dir / "broken.tif");
  auto broken = import_source(dir / "broken.tif");
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().rfind("TIFF 分块 0 解码失败: ", 0), 0u) << broken.error();
}

TEST(TiffImport, RefusedLayouts) {
  struct Case {
    const char* name;
    // Changes the tags of a fresh 4 × 3 image that is otherwise valid, so the message must come
    // from the tags set here.
    std::function<void(CraftedTiff&)> craft;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"orientation 3", [](CraftedTiff& t) { t.set(274, 3, {3}); }, "暂不支持含旋转 Orientation 标签的 TIFF，请先转为左上角原点"},
      {"palette", [](CraftedTiff& t) { t.set(262, 3, {3}); }, "TIFF 请使用灰度、RGB 或数值高程波段"},
      {"YCbCr", [](CraftedTiff& t) { t.set(262, 3, {6}); t.set(277, 3, {3}); }, "TIFF 请使用灰度、RGB 或数值高程波段"},
      {"one row", [](CraftedTiff& t) { t.set(257, 4, {1}); }, "TIFF 尺寸 4×1 无法构建地形，宽高均需至少 2 像元"},
      {"RowsPerStrip zero", [](CraftedTiff& t) { t.set(278, 4, {0}); }, "TIFF 分块尺寸无效"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CraftedTiff t = CraftedTiff::grey(4, 3);
    t.chunks = {std::vector<std::uint8_t>(12, 3)};
    c.craft(t);
    t.write(dir / "refused.tif");
    EXPECT_EQ(import_source(dir / "refused.tif").error(), c.message);
  }
  // Orientation 1 is accepted.
  CraftedTiff t = CraftedTiff::grey(4, 3);
  t.set(274, 3, {1});
  t.chunks = {std::vector<std::uint8_t>(12, 3)};
  t.write(dir / "upright.tif");
  EXPECT_TRUE(import_source(dir / "upright.tif").ok());
}

// Large sources are reduced by area averaging into a grid of the resident size.
TEST(TiffImport, ResamplesIntoTheResidentGrid) {
  TempDir dir;
  // A constant raster makes the result exact: averaging equal samples must return 7 in every cell,
  // and a flat range maps that to 1e-6.
  ASSERT_EQ(testing::run_quiet("gdal_create -of GTiff -ot Int16 -outsize 3000 1001 -burn 7 -co TILED=YES -co COMPRESS=LZW " +
                               (dir / "big.tif").string()),
            0);
  auto s = import_source(dir / "big.tif");
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(s->grid_width, 2048u);
  EXPECT_EQ(s->grid_height, 683u);
  // A flat source without georeference has relief 1, which is then scaled from 3000 source columns
  // to 2048 grid cells.
  EXPECT_FLOAT_EQ(s->relief, 2048.0f / 3000.0f);
  for (float h : s->heights) ASSERT_EQ(h, 1e-6f);
}

// PNG writer for fixtures: grey, grey+alpha, RGB or RGBA, 8 or 16 bits, optionally interlaced.
void write_png(const std::filesystem::path& path, std::uint32_t w, std::uint32_t h, int colour, int depth, bool interlace,
               const std::function<std::uint16_t(std::uint32_t x, std::uint32_t y, int c)>& sample) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, f);
  png_set_compression_level(png, 1);
  png_set_IHDR(png, info, w, h, depth, colour, interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  const int channels = colour == PNG_COLOR_TYPE_GRAY ? 1 : colour == PNG_COLOR_TYPE_GRAY_ALPHA ? 2 : colour == PNG_COLOR_TYPE_RGB ? 3 : 4;
  const int bytes = depth / 8;
  // The whole image is held at once because png_write_image makes several passes over the rows
  // when Adam7 is on, and the row pointers must stay valid through all of them.
  std::vector<std::uint8_t> rows(std::size_t(w) * h * channels * bytes);
  std::vector<png_bytep> pointers(h);
  for (std::uint32_t y = 0; y < h; ++y) {
    pointers[y] = rows.data() + std::size_t(y) * w * channels * bytes;
    for (std::uint32_t x = 0; x < w; ++x) {
      for (int c = 0; c < channels; ++c) {
        const std::uint16_t v = sample(x, y, c);
        std::uint8_t* p = pointers[y] + (std::size_t(x) * channels + c) * bytes;
        if (bytes == 2) {
          // PNG stores 16-bit samples high byte first, whatever the byte order of the machine.
          p[0] = std::uint8_t(v >> 8);
          p[1] = std::uint8_t(v);
        } else {
          p[0] = std::uint8_t(v);
        }
      }
    }
  }
  png_write_image(png, pointers.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  std::fclose(f);
}

TEST(PngImport, InterlacedDepthsAndColour) {
  TempDir dir;
  auto pattern = [](std::uint32_t x, std::uint32_t y, int c) -> std::uint16_t { return std::uint16_t((x * 31 + y * 17 + c * 50) % 256); };
  write_png(dir / "plain.png", 37, 23, PNG_COLOR_TYPE_RGB_ALPHA, 8, false, pattern);
  write_png(dir / "adam7.png", 37, 23, PNG_COLOR_TYPE_RGB_ALPHA, 8, true, pattern);
  auto plain = import_source(dir / "plain.png");
  auto adam7 = import_source(dir / "adam7.png");
  ASSERT_TRUE(plain.ok()) << plain.error();
  ASSERT_TRUE(adam7.ok()) << adam7.error();
  // Interlacing only changes the order of pixels in the file, so both files must give identical
  // heights. The size 37 × 23 leaves partial 8 × 8 blocks at the right and bottom edges.
  EXPECT_EQ(plain->heights, adam7->heights);
  EXPECT_EQ(plain->value_window, adam7->value_window);
  // Alpha (channel 3) does not count; luma of channels 0..2.
  const float r = 0 / 255.0f, g = 50 / 255.0f, b = 100 / 255.0f;
  EXPECT_EQ(plain->heights[0], 0.2126f * r + 0.7152f * g + 0.0722f * b);
  EXPECT_FALSE(plain->elevation_range);

  write_png(dir / "deep.png", 3, 2, PNG_COLOR_TYPE_GRAY, 16, true, [](auto x, auto y, int) { return std::uint16_t(x * 20000 + y); });
  auto deep = import_source(dir / "deep.png");
  ASSERT_TRUE(deep.ok()) << deep.error();
  EXPECT_EQ(deep->heights[2], 40000 / 65535.0f);
  EXPECT_EQ(deep->value_window, std::make_pair(0.0f, 40001 / 65535.0f));

  // This file sits at both limits, with the longest accepted side and the shortest; one more
  // column is refused below. The reduced grid keeps both rows instead of shrinking to one.
  write_png(dir / "long.png", 81200, 2, PNG_COLOR_TYPE_GRAY, 8, false, [](auto, auto, int) { return std::uint16_t(9); });
  auto wide = import_source(dir / "long.png");
  ASSERT_TRUE(wide.ok()) << wide.error();
  EXPECT_EQ(wide->grid_width, 16384u);
  EXPECT_EQ(wide->grid_height, 2u);
  EXPECT_FLOAT_EQ(wide->heights[5], 9 / 255.0f);
  write_png(dir / "longer.png", 81201, 2, PNG_COLOR_TYPE_GRAY, 8, false, [](auto, auto, int) { return std::uint16_t(9); });
  EXPECT_EQ(import_source(dir / "longer.png").error(), "图像尺寸 81201×2 不受支持（此格式范围 2×2 至 81200×81200）");

  // A file cut inside its image data.
  auto bytes = testing::read_bytes(dir / "plain.png");
  bytes.resize(bytes.size() / 2);
  testing::write_bytes(dir / "cut.png", bytes);
  auto cut = import_source(dir / "cut.png");
  EXPECT_FALSE(cut.ok());
}

// Resampled brightness stays within 0..1: a cell of black pixels averaged against a brighter first
// sample must not come out a hair below 0.
TEST(PngImport, ResampledHeightsStayWithinZeroToOne) {
  TempDir dir;
  // 10097 is over 8192, so the target side is 4096 and each cell spans about 2.47 columns, which
  // calls for fractional weights. Rounding in such weighted sums is what could push a black cell
  // under 0.
  std::vector<std::uint8_t> pixels(10097 * 16, 0);
  pixels[0] = 77;
  testing::write_bytes(dir / "dark.png", testing::png_bytes(10097, 16, 10097, pixels));
  auto s = import_source(dir / "dark.png");
  ASSERT_TRUE(s.ok()) << s.error();
  ASSERT_EQ(s->grid_width, 4096u);
  EXPECT_EQ(*std::min_element(s->heights.begin(), s->heights.end()), 0.0f);
  EXPECT_LE(*std::max_element(s->heights.begin(), s->heights.end()), 1.0f);
}

TEST(JpegImport, DecodesRefusesOversizeAndTruncation) {
  TempDir dir;
  std::vector<double> values;
  for (int i = 0; i < 64 * 48; ++i) values.push_back((i * 7) % 200 + 20);
  auto src = write_envi(dir / "photo", "Byte", 64, 48, values);
  translate(src, dir / "photo.jpg", "-of JPEG -co QUALITY=95");
  auto s = import_source(dir / "photo.jpg");
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(s->grid_width, 64u);
  EXPECT_GT(s->value_window.second, s->value_window.first);
  EXPECT_FALSE(s->elevation_range);

  auto bytes = testing::read_bytes(dir / "photo.jpg");
  std::vector<std::uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() * 2 / 3));
  testing::write_bytes(dir / "cut.jpg", cut);
  EXPECT_EQ(import_source(dir / "cut.jpg").error(), "JPEG 文件 cut.jpg 不完整，文件提前结束：Premature end of JPEG file");

  // The frame header claims 16385 x 16384: refused before anything is decoded.
  for (std::size_t i = 0; i + 9 < bytes.size(); ++i) {
    // FF C0 opens a baseline frame header: two bytes of marker, two of length and one of precision
    // come before the height at i + 5 and the width at i + 7. The loop bound keeps these writes
    // inside the data.
    if (bytes[i] == 0xFF && bytes[i + 1] == 0xC0) {
      bytes[i + 5] = 0x40, bytes[i + 6] = 0x00;  // height 16384
      bytes[i + 7] = 0x40, bytes[i + 8] = 0x01;  // width 16385
      break;
    }
  }
  // The cut was made on a copy, so this file is still complete and the claimed size is its only
  // fault.
  testing::write_bytes(dir / "huge.jpg", bytes);
  EXPECT_EQ(import_source(dir / "huge.jpg").error(), "JPEG 超出整图解码范围，请转换为 PNG 或分块 TIFF");
}

TEST(AscImport, ResampledWithRelief) {
  TempDir dir;
  std::string text = "ncols 3000\nnrows 1001\ncellsize 2\n";
  for (int y = 0; y < 1001; ++y) {
    for (int x = 0; x < 3000; ++x) text += (x == 0 && y == 0) ? "0 " : "10 ";
    text += "\n";
  }
  testing::write_text(dir / "grid.asc", text);
  auto s = import_source(dir / "grid.asc");
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(s->grid_width, 2048u);
  EXPECT_EQ(s->grid_height, 683u);
  EXPECT_EQ(s->source_width, 3000u);
  EXPECT_EQ(s->elevation_range, std::make_pair(0.0, 10.0));
  // The range of 10 over a cellsize of 2 gives 5, and the reduction from 3000 to 2048 columns
  // scales it to about 3.41.
  EXPECT_FLOAT_EQ(s->relief, 2048.0f / 3000.0f * 5.0f);
  EXPECT_EQ(s->path, dir / "grid.asc");
  EXPECT_FLOAT_EQ(s->heights[2047], 1.0f);
  // Each grid cell covers about 1.46 source columns and rows, so cell 0 mixes the single corner 0
  // with tens and falls below 1, while cell 2047, at the far end of the first row, sees only tens.
  EXPECT_LT(s->heights[0], 1.0f);
}

}  // namespace
}  // namespace brelmanto
