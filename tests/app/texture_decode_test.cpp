/*
 * Checks the texture decoder from two sides. Its helpers for target size, JPEG shrink factor,
 * alpha and resizing are called directly with small literal values. decode_texture itself runs on
 * real files that the tests make in a temporary directory, PNGs through libpng and TIFFs and JPEGs
 * through GDAL, so gdal_create has to be runnable. Decoded results are read as tightly packed
 * 8-bit RGBA, row by row from the top, and refusals are mostly compared by their exact message.
 */
#include "app/texture_decode.h"

#include <png.h>

#include <gtest/gtest.h>

#include "import/fixtures.h"

namespace brelmanto {
namespace {

using testing::TempDir;

// Writes an 8-bit RGBA PNG row by row, so that large fixtures never exist whole in memory.
void write_rgba_png(const std::filesystem::path& path, std::uint32_t w, std::uint32_t h,
                    const std::function<void(std::uint32_t y, std::uint8_t* row)>& fill) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, f);
  // Level 1 trades file size for speed, which counts for the 12000 x 12000 fixture: 12000 * 12000
  // * 4 is 576 MB of raw samples.
  png_set_compression_level(png, 1);
  png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
  png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // One buffer serves every row, so fill must set all 4 * w bytes or the previous row shows
  // through.
  std::vector<std::uint8_t> row(std::size_t(w) * 4);
  for (std::uint32_t y = 0; y < h; ++y) {
    fill(y, row.data());
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  std::fclose(f);
}

TEST(TextureDecode, SizesAndJpegScale) {
  // The longer side is capped at 4096 and the other follows in proportion: 10000 x 2000 scales by
  // 0.4096, and 819.2 becomes 819. In the 1 x 16384 case the width would be 0.25 but is held at 1.
  EXPECT_EQ(texture_target_size(12000, 12000), std::make_pair(4096u, 4096u));
  EXPECT_EQ(texture_target_size(10000, 2000), std::make_pair(4096u, 819u));
  EXPECT_EQ(texture_target_size(1, 16384), std::make_pair(1u, 4096u));
  EXPECT_EQ(texture_target_size(4000, 3000), std::make_pair(4000u, 3000u));
  // The denominator is the largest that leaves both sides at or above the target: halving gives
  // 5000 x 1000, enough for 4096 x 819, while a quarter gives 2500 and falls short.
  EXPECT_EQ(texture_jpeg_scale_denominator(10000, 2000, 4096, 819), 2);
  EXPECT_EQ(texture_jpeg_scale_denominator(4000, 3000, 4000, 3000), 1);
  // Both sides must reach the target: a 1 x 800 image is not shrunk to 1 x 100.
  EXPECT_EQ(texture_jpeg_scale_denominator(1, 800, 1, 800), 1);
  // A width of 1 divided by 4 still counts as 1, since JPEG scaling rounds sizes up; 16384 / 8
  // would be 2048, below 4096.
  EXPECT_EQ(texture_jpeg_scale_denominator(1, 16384, 1, 4096), 4);
  EXPECT_EQ(texture_jpeg_scale_denominator(16384, 16384, 4096, 4096), 4);
}

TEST(TextureDecode, AlphaHandling) {
  // One pixel per rule. 100 * 255 / 128 is 199.2 and gives 199, 50 gives 99.6 and so 100; zero
  // alpha clears the colour instead of dividing by it; 255 changes nothing; 200 at alpha 100 would
  // be 510 and is clamped to 255.
  std::vector<std::uint8_t> px = {100, 50, 0, 128, 9, 9, 9, 0, 255, 255, 255, 255, 200, 10, 10, 100};
  unpremultiply_rgba8(px);
  EXPECT_EQ(px, (std::vector<std::uint8_t>{199, 100, 0, 128, 0, 0, 0, 0, 255, 255, 255, 255, 255, 26, 26, 100}));
  // The values are TIFF ExtraSamples codes, 1 for associated and 2 for unassociated alpha; the
  // first entry decides, and an empty list means no.
  EXPECT_TRUE(is_associated_alpha(std::vector<std::uint16_t>{1, 2}));
  EXPECT_FALSE(is_associated_alpha(std::vector<std::uint16_t>{2, 1}));
  EXPECT_FALSE(is_associated_alpha({}));

}

// Premultiplied alpha in a TIFF is undone; unassociated alpha is kept as stored, whatever the layout:
// samples interleaved or band by band, in strips or in tiles the image fills only in part, 8 or 16
// bits (16-bit samples are the 8-bit values x 257).
TEST(TextureDecode, TiffAlphaInEveryLayout) {
  struct Case {
    const char* alpha;
    const char* interleave;
    bool wide;
    bool grey;
    bool tiled;
    // Expected RGBA of each pixel after decoding; grey is copied into the three colours, and 199
    // is 100 * 255 / 128 rounded.
    std::vector<std::uint8_t> want;
  } cases[] = {
      {"NON-PREMULTIPLIED", "PIXEL", false, false, false, {100, 50, 0, 128}},
      {"NON-PREMULTIPLIED", "BAND", false, false, false, {100, 50, 0, 128}},
      {"NON-PREMULTIPLIED", "PIXEL", true, false, false, {100, 50, 0, 128}},
      {"NON-PREMULTIPLIED", "BAND", true, false, false, {100, 50, 0, 128}},
      {"NON-PREMULTIPLIED", "PIXEL", false, true, false, {100, 100, 100, 128}},
      {"NON-PREMULTIPLIED", "PIXEL", true, true, false, {100, 100, 100, 128}},
      {"NON-PREMULTIPLIED", "BAND", false, true, false, {100, 100, 100, 128}},
      {"NON-PREMULTIPLIED", "BAND", true, true, false, {100, 100, 100, 128}},
      {"NON-PREMULTIPLIED", "PIXEL", false, false, true, {100, 50, 0, 128}},
      {"NON-PREMULTIPLIED", "BAND", false, false, true, {100, 50, 0, 128}},
      {"NON-PREMULTIPLIED", "PIXEL", true, false, true, {100, 50, 0, 128}},
      {"NON-PREMULTIPLIED", "BAND", true, false, true, {100, 50, 0, 128}},
      {"NON-PREMULTIPLIED", "PIXEL", true, true, true, {100, 100, 100, 128}},
      {"NON-PREMULTIPLIED", "BAND", true, true, true, {100, 100, 100, 128}},
      {"PREMULTIPLIED", "PIXEL", false, false, false, {199, 100, 0, 128}},
      {"PREMULTIPLIED", "BAND", false, false, false, {199, 100, 0, 128}},
      {"PREMULTIPLIED", "PIXEL", true, false, false, {199, 100, 0, 128}},
      {"PREMULTIPLIED", "BAND", true, false, false, {199, 100, 0, 128}},
      {"PREMULTIPLIED", "PIXEL", false, true, false, {199, 199, 199, 128}},
      {"PREMULTIPLIED", "PIXEL", true, true, false, {199, 199, 199, 128}},
      {"PREMULTIPLIED", "BAND", false, true, false, {199, 199, 199, 128}},
      {"PREMULTIPLIED", "BAND", true, true, false, {199, 199, 199, 128}},
      {"PREMULTIPLIED", "BAND", true, false, true, {199, 100, 0, 128}},
  };
  TempDir dir;
  for (const Case& c : cases) {
    // The name must differ for each case, because the files share one directory.
    const std::string name = std::string(c.alpha) + "-" + c.interleave + (c.wide ? "-16" : "-8") +
                             (c.grey ? "-grey" : "") + (c.tiled ? "-tiled" : "");
    SCOPED_TRACE(name);
    const auto path = dir / (name + ".tif");
    // Scaling by 257 maps 0..255 onto 0..65535 exactly, so 128 is burnt as 32896 and must come
    // back as 128.
    auto burn = [&](int v) { return " -burn " + std::to_string(c.wide ? v * 257 : v); };
    const std::string bands = c.grey ? "-bands 2" + burn(100) + burn(128) + " -co PHOTOMETRIC=MINISBLACK"
                                     : "-bands 4" + burn(100) + burn(50) + burn(0) + burn(128) + " -co PHOTOMETRIC=RGB";
    // A 16 x 16 tile is larger than the 3 x 2 image, so the padding must not reach the output.
    const std::string tiles = c.tiled ? " -co TILED=YES -co BLOCKXSIZE=16 -co BLOCKYSIZE=16" : "";
    ASSERT_EQ(testing::run_quiet("gdal_create -of GTiff -outsize 3 2 -ot " + std::string(c.wide ? "UInt16 " : "Byte ") +
                                 bands + tiles + " -co INTERLEAVE=" + c.interleave + " -co ALPHA=" + c.alpha + " '" +
                                 path.string() + "'"),
              0);
    auto t = decode_texture(path);
    ASSERT_TRUE(t.ok()) << t.error();
    EXPECT_EQ(t->name, name + ".tif");
    EXPECT_EQ(t->width, 3u);
    EXPECT_EQ(t->height, 2u);
    for (std::size_t i = 0; i < 6; ++i) {
      const std::vector<std::uint8_t> pixel(t->pixels.begin() + 4 * i, t->pixels.begin() + 4 * i + 4);
      EXPECT_EQ(pixel, c.want) << "pixel " << i;
    }
  }
}

TEST(TextureDecode, LargePngIsFittedAndOversizeRefused) {
  TempDir dir;
  write_rgba_png(dir / "big.png", 12000, 12000, [](std::uint32_t y, std::uint8_t* row) {
    for (std::uint32_t x = 0; x < 12000; ++x) {
      row[4 * x] = 80;
      // Two flat halves with different green make the row order visible after scaling: the top
      // must read 0 and the bottom 200.
      row[4 * x + 1] = std::uint8_t(y < 6000 ? 0 : 200);
      row[4 * x + 2] = 30;
      row[4 * x + 3] = 255;
    }
  });
  auto t = decode_texture(dir / "big.png");
  ASSERT_TRUE(t.ok()) << t.error();
  EXPECT_EQ(t->width, 4096u);
  EXPECT_EQ(t->height, 4096u);
  // Fatal, because the index checks below would read past the end of a shorter buffer.
  ASSERT_EQ(t->pixels.size(), 4096u * 4096u * 4u);
  EXPECT_EQ(t->pixels[0], 80);
  EXPECT_EQ(t->pixels[1], 0);
  EXPECT_EQ(t->pixels[(4095u * 4096u) * 4 + 1], 200);

  // One pixel beyond the 16384 limit; the tall image below sits exactly on it and is accepted.
  write_rgba_png(dir / "wide.png", 16385, 1, [](std::uint32_t, std::uint8_t* row) { std::fill_n(row, 16385 * 4, 1); });
  EXPECT_EQ(decode_texture(dir / "wide.png").error(), "贴图尺寸应介于 1×1 和 16384×16384 之间");

  write_rgba_png(dir / "tall.png", 1, 16384, [](std::uint32_t, std::uint8_t* row) { std::fill_n(row, 4, 7); });
  auto tall = decode_texture(dir / "tall.png");
  ASSERT_TRUE(tall.ok()) << tall.error();
  EXPECT_EQ(tall->width, 1u);
  EXPECT_EQ(tall->height, 4096u);
  // Alpha is 7 as well, so dividing it out would give 255; PNG colour is kept as stored.
  EXPECT_EQ(tall->pixels[4 * 100], 7);
}

TEST(TextureDecode, FormatsBySignature) {
  TempDir dir;
  testing::write_text(dir / "fake.png", "GIF89a\x01\x00\x01\x00");
  EXPECT_EQ(decode_texture(dir / "fake.png").error(), "贴图仅支持 JPG、PNG、TIF");
  testing::write_text(dir / "notes.txt", "hello");
  EXPECT_EQ(decode_texture(dir / "notes.txt").error(), "贴图仅支持 JPG、PNG、TIF");
  EXPECT_EQ(decode_texture(dir / "absent.png").error(), "No such file or directory (os error 2)");

  // A PNG named .jpg is decoded as PNG.
  write_rgba_png(dir / "named.jpg", 2, 2, [](std::uint32_t, std::uint8_t* row) { std::fill_n(row, 8, 60); });
  auto png = decode_texture(dir / "named.jpg");
  ASSERT_TRUE(png.ok()) << png.error();
  EXPECT_EQ(png->pixels[0], 60);

  // Grey JPEG becomes opaque grey RGBA; a truncated one is an error, not a grey fill.
  ASSERT_EQ(testing::run_quiet("gdal_create -of GTiff -outsize 40 30 -bands 1 -burn 90 " + (dir / "g.tif").string()), 0);
  testing::translate(dir / "g.tif", dir / "g.jpg", "-of JPEG -co QUALITY=100");
  auto jpeg = decode_texture(dir / "g.jpg");
  ASSERT_TRUE(jpeg.ok()) << jpeg.error();
  EXPECT_EQ(jpeg->width, 40u);
  EXPECT_NEAR(jpeg->pixels[0], 90, 1);
  EXPECT_EQ(jpeg->pixels[1], jpeg->pixels[0]);
  EXPECT_EQ(jpeg->pixels[3], 255);
  auto bytes = testing::read_bytes(dir / "g.jpg");
  // The start of the file survives, so it is still recognised as JPEG and the failure must come
  // from decoding.
  bytes.resize(bytes.size() - 40);
  testing::write_bytes(dir / "cut.jpg", bytes);
  EXPECT_FALSE(decode_texture(dir / "cut.jpg").ok());
}

TEST(TextureDecode, TriangleResizeAverages) {
  const std::vector<std::uint8_t> two = {0, 100, 200, 255, 100, 200, 0, 255};
  EXPECT_EQ(resize_rgba8_triangle(two, 2, 1, 1, 1), (std::vector<std::uint8_t>{50, 150, 100, 255}));
  // Going from 5 x 3 to 2 x 2 uses uneven weights; a flat image stays flat only if they add up to
  // one, edges included.
  const std::vector<std::uint8_t> flat(5 * 3 * 4, 77);
  EXPECT_EQ(resize_rgba8_triangle(flat, 5, 3, 2, 2), std::vector<std::uint8_t>(2 * 2 * 4, 77));
}

}  // namespace
}  // namespace brelmanto
