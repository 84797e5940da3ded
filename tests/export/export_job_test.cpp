// The export job and its region renderer on the real path tracer, at a few dozen pixels per side.
#include "export/export_job.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "export/export_test_util.h"
#include "import/fixtures.h"
#include "import/georef_services.h"
#include "import/raster.h"
#include "support/gl_test_context.h"
#include "support/renderer_fixture.h"
#include "viewport/output_tiles.h"

namespace brelmanto {
namespace {

using nlohmann::json;

// Renders small exports with a real renderer and checks the files, messages, progress and timings
// that result. Padding, tile size, progress and message mapping are tested as plain functions. The
// fixture then owns one renderer, status, cancel flag and scratch directory and lends them to the
// job, and a source has to be uploaded to that renderer before it is exported. The files are read
// back with gdalinfo, which reports size, bands, transform and checksums. Two tests go deeper: one
// calls the region renderer directly, one cancels from inside a renderer hook.
RenderParams tiny_params(std::uint32_t w, std::uint32_t h) {
  RenderParams p = render_params_default();
  p.width = w;
  p.height = h;
  p.samples = 2;
  p.maxBounces = 1;
  p.exportTerrainScale = "preview";
  return p;
}

// A repeatable uneven terrain. The remainder runs from 0 to 22, so heights stay between 0.1 and
// about 0.87; x = 3, y = 1 gives 24 % 23 = 1 and a height of about 0.135.
float ridge(std::uint32_t x, std::uint32_t y) {
  return 0.1f + 0.8f * static_cast<float>((x * 7 + y * 3) % 23) / 23.0f;
}

// The context must exist before the renderer is created. A failure is reported here and answered
// with null, so callers have to assert the pointer before using it.
std::unique_ptr<GlRenderer> real_renderer(RendererHooks hooks = default_renderer_hooks()) {
  EXPECT_EQ(testing::ensure_gl_context(), "");
  auto r = create_gl_renderer(std::move(hooks));
  EXPECT_TRUE(r.ok()) << r.error();
  return r ? std::move(*r) : nullptr;
}

// Gives a null value when gdalinfo fails. The flags go into the command line unquoted, so that
// several can be passed in one string.
json gdal_json(const std::filesystem::path& p, const std::string& flags = "") {
  auto out = test::run_command("gdalinfo -json " + flags + " " + test::shell_quote(p.string()));
  return out ? json::parse(*out) : json();
}

// Needs the output of gdalinfo run with -checksum; without that flag the bands have no checksum
// entry to read. Equal lists stand for equal pixels, band by band.
std::vector<int> checksums(const json& info) {
  std::vector<int> out;
  for (const auto& b : info["bands"]) out.push_back(b["checksum"].get<int>());
  return out;
}

TEST(ShadowPaddingTest, Margins) {
  struct Case {
    std::uint32_t w, h;
    bool shadow, ortho;
    float percent;
    std::uint32_t ow, oh, pad;
  };
  // Serves both tables: it must be ignored where no margin applies and refused where one does.
  // Comparisons with NaN are false, so a check for "below 1 or above 200" alone would let it
  // through.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The margin is a percentage of the longer side, rounded up and used on both axes. For 1920 x
  // 1080 at 20 %, that is 384, giving 1920 + 768 = 2688 by 1080 + 768 = 1848. One percent of a
  // single pixel still gives a margin of 1.
  for (const Case& c : {Case{1920, 1080, true, true, 20.0f, 2688, 1848, 384},
                        Case{1, 1, true, true, 1.0f, 3, 3, 1},
                        Case{1000, 500, true, true, 200.0f, 5000, 4500, 2000},
                        Case{100, 50, true, false, nan, 100, 50, 0},    // shadow without ortho: not looked at
                        Case{100, 50, false, true, 500.0f, 100, 50, 0}}) {
    RenderParams p = tiny_params(c.w, c.h);
    p.exportShadow = c.shadow;
    p.exportOrthographic = c.ortho;
    p.shadowPadding = c.percent;
    auto r = shadow_padding(p);
    ASSERT_TRUE(r.ok()) << c.w << "x" << c.h << " " << r.error();
    EXPECT_EQ(r->output_width, c.ow);
    EXPECT_EQ(r->output_height, c.oh);
    EXPECT_EQ(r->pad_x, c.pad);
    EXPECT_EQ(r->pad_y, c.pad);
  }

  struct Bad {
    std::uint32_t w, h;
    float percent;
    const char* message;
  };
  // The last two rows overflow 32 bits in different places. 200 % of 4294967295 is too large as a
  // margin already, while 10 % of 4000000000 is 400000000 and fits, but the padded width of
  // 4800000000 does not.
  for (const Bad& b : {Bad{0, 10, 20.0f, "输出尺寸无效"}, Bad{10, 0, 20.0f, "输出尺寸无效"},
                       Bad{10, 10, 0.99f, "阴影外扩范围必须在 1% 至 200% 之间"},
                       Bad{10, 10, 200.5f, "阴影外扩范围必须在 1% 至 200% 之间"},
                       Bad{10, 10, nan, "阴影外扩范围必须在 1% 至 200% 之间"},
                       Bad{4294967295u, 1, 200.0f, "外扩后的栅格尺寸过大"},
                       Bad{4000000000u, 1, 10.0f, "外扩后的栅格尺寸过大"}}) {
    RenderParams p = tiny_params(b.w, b.h);
    p.exportShadow = p.exportOrthographic = true;
    p.shadowPadding = b.percent;
    auto r = shadow_padding(p);
    ASSERT_FALSE(r.ok()) << b.w << " " << b.percent;
    EXPECT_EQ(r.error(), b.message);
  }
}

TEST(RegionRenderTest, TilesProgressAndCancelTexts) {
  // Without the flag the requested size is kept, except that a zero side becomes 1. With it the
  // tile shrinks according to the last argument: 512 x 128 at 8, and 256 x 64 at 40.
  EXPECT_EQ(export_tile_size(1024, 128, false, 8), std::make_pair(1024u, 128u));
  EXPECT_EQ(export_tile_size(0, 5, false, 8), std::make_pair(1u, 5u));
  EXPECT_EQ(export_tile_size(1024, 128, true, 8), std::make_pair(512u, 128u));
  EXPECT_EQ(export_tile_size(1024, 128, true, 40), std::make_pair(256u, 64u));

  // No work at all counts as zero progress and must not divide by zero.
  EXPECT_EQ(export_progress(0, 0, false), std::make_pair(0.0, 0u));
  EXPECT_EQ(export_progress(1, 3, false), std::make_pair(100.0 / 3.0, 33u));
  EXPECT_EQ(export_progress(3, 3, false), std::make_pair(100.0, 99u));  // 100 is the render thread's
  // With the flag set the percentage starts at 5 instead of 0, and the upper cap of 99 is the
  // same.
  EXPECT_EQ(export_progress(0, 3, true).second, 5u);
  EXPECT_EQ(export_progress(3, 3, true).second, 99u);
  // A double cannot tell 2^62 - 1 from 2^62, so the ratio comes out as exactly 1 although work is
  // left. The cap, not the division, has to keep the result at 99.
  const std::uint64_t big = std::uint64_t{1} << 62;
  EXPECT_EQ(export_progress(big - 1, big, false).second, 99u);

  // Takes the format's cancel text first, then the error. An error that differs from the general
  // cancel text, even by one trailing space as in the second line, is passed on unchanged.
  EXPECT_EQ(map_export_error("已取消 TIFF 导出", "已取消导出"), "已取消 TIFF 导出");
  EXPECT_EQ(map_export_error("已取消 PNG 导出", "已取消导出 "), "已取消导出 ");
  EXPECT_EQ(export_cancel_message(kExportFormatPng), "已取消 PNG 导出");
  EXPECT_EQ(export_cancel_message(kExportFormatTiff), "已取消 TIFF 导出");
}

// SetUp uploads the plain terrain, so a test that exports another source, or replaces the
// renderer, has to upload again first.
class ExportJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    renderer = real_renderer();
    ASSERT_TRUE(renderer);
    plain = testing::make_source(24, 16, ridge);
    ASSERT_TRUE(upload_heightmap(*renderer, plain).ok());
  }

  // Runs the job on the calling thread and returns when it is over. The status and the cancel flag
  // are shared by the runs of one test, and a cancel that was set stays set for the next run.
  Result<PreviewImage> run(const ElevationSource& source, const RenderParams& p, const std::filesystem::path& out,
                           std::uint8_t format, ExportTimings* timings = nullptr) {
    ExportJobOptions options;
    options.timings_out = timings;
    return run_export_job(*renderer, source, p, out, status, cancel, format, options);
  }

  std::unique_ptr<GlRenderer> renderer;
  ElevationSource plain;  // the built-in terrain's kind: no file behind it
  SharedStatus status;
  std::atomic<bool> cancel{false};
  test::ScratchDir dir;
};

// A GeoTIFF whose projection only its own keys describe, without an EPSG code, imports and renders;
// its georeferenced export is refused, one without georeference is written.
TEST_F(ExportJobTest, ProjectionWithoutACodeRefusesOnlyTheGeoreferencedExport) {
  test::write_file(dir / "custom.asc", "ncols 4\nnrows 3\nxllcorner 500000\nyllcorner 5000000\ncellsize 30\n"
                                       "100 120 140 160\n110 130 150 170\n120 140 160 180\n");
  // Assigns a projection by its parameters alone, with a central meridian of 13.25 degrees, so the
  // file carries a coordinate system but no code.
  ASSERT_TRUE(test::run_command("gdal_translate -q -ot Int16 -a_srs '+proj=tmerc +lat_0=0 +lon_0=13.25 +k=0.9996 "
                                "+x_0=500000 +y_0=0 +ellps=WGS84 +units=m +no_defs' " +
                                test::shell_quote((dir / "custom.asc").string()) + " " +
                                test::shell_quote((dir / "custom.tif").string())));
  auto source = import_source(dir / "custom.tif");
  ASSERT_TRUE(source.ok()) << source.error();
  // The georeference is present, so the refusal below is caused by the missing code and not by a
  // missing transform.
  ASSERT_TRUE(source->georeference);
  ASSERT_TRUE(upload_heightmap(*renderer, *source).ok());

  RenderParams p = tiny_params(20, 12);
  // Both flags are needed: a perspective export drops the georeference without a message, and
  // nothing would be refused.
  p.exportOrthographic = p.exportGeoreference = true;
  auto refused = run(*source, p, dir / "geo.tif", kExportFormatTiff);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "源图像没有坐标系");
  EXPECT_FALSE(std::filesystem::exists(dir / "geo.tif"));
  p.exportGeoreference = false;
  auto written = run(*source, p, dir / "plain.tif", kExportFormatTiff);
  ASSERT_TRUE(written.ok()) << written.error();
  EXPECT_TRUE(std::filesystem::exists(dir / "plain.tif"));
}

TEST_F(ExportJobTest, RefusalsBeforeAnyRendering) {
  // The path makes this a file source, but no such file is ever written. The first table does not
  // get as far as opening it, and the loop after it relies on the file being absent.
  ElevationSource png_source = plain;
  png_source.path = dir / "heights.png";  // a file source without georeference

  struct Case {
    const char* name;
    std::function<void(RenderParams&)> edit;
    const ElevationSource* source;
    std::uint8_t format;
    const char* message;
  };
  const Case cases[] = {
      {"padded side above the limit",
       [](RenderParams& p) {
         // The padded side is 243600 + 2 * 2436 = 248472, while the bare side is exactly at the
         // limit.
         p.width = p.height = 243600;
         p.exportOrthographic = p.exportShadow = true;
         p.shadowPadding = 1.0f;
       },
       &plain, kExportFormatPng, "输出尺寸超出范围"},
      {"shadow percentage", [](RenderParams& p) {
         p.exportOrthographic = p.exportShadow = true;
         p.shadowPadding = 250.0f;
       },
       &plain, kExportFormatPng, "阴影外扩范围必须在 1% 至 200% 之间"},
      {"georeference without a coordinate system",
       [](RenderParams& p) { p.exportOrthographic = p.exportGeoreference = true; }, &png_source, kExportFormatTiff,
       "源图像没有坐标系"},
      {"unknown terrain precision", [](RenderParams& p) { p.exportTerrainScale = "eighth"; }, &png_source,
       kExportFormatPng, "无效的导出地形精度"},
  };
  for (const Case& c : cases) {
    RenderParams p = tiny_params(20, 12);
    c.edit(p);
    auto r = run(*c.source, p, dir / "out.png", c.format);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.message) << c.name;
  }
  // The refusals have to come before the writer creates its temporary, so not even a leftover may
  // be found.
  EXPECT_EQ(dir.names(), std::vector<std::string>{});

  // Exports at the source's precision open a paged session over the source file; a file that is gone
  // fails the preparation with the system's text.
  for (const char* scale : {"source", "half", "quarter"}) {
    RenderParams p = tiny_params(20, 12);
    p.exportTerrainScale = scale;
    ExportTimings timings;
    auto r = run(png_source, p, dir / "out.png", kExportFormatPng, &timings);
    ASSERT_FALSE(r.ok());
    // Error 2 is the system's code for a file that does not exist. The timings are filled in on
    // this path too, with a session id and the parameters, so a failed export can still be
    // identified.
    EXPECT_NE(r.error().find("(os error 2)"), std::string::npos) << r.error();
    EXPECT_EQ(timings.outcome, "preparation_failed");
    EXPECT_FALSE(timings.session_id.empty());
    EXPECT_TRUE(timings.parameters.is_object());
  }

  // A cancel already requested ends the job at once with the format's text.
  cancel = true;
  auto r = run(plain, tiny_params(20, 12), dir / "out.tif", kExportFormatTiff);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "已取消 TIFF 导出");
  EXPECT_EQ(dir.names(), std::vector<std::string>{});
}

// An export at the source's precision reads the source file again. A file deleted, cut short or
// rewritten since the import says that it changed and must be imported again, whatever the reader
// found wrong with it; an unchanged file exports.
TEST_F(ExportJobTest, SourceFileChangedSinceTheImportAsksForANewImport) {
  // The same crafted file serves the .tif cases; it is written afresh for each of them, since a
  // case may destroy its copy.
  testing::CraftedTiff tiff = testing::CraftedTiff::grey(32, 32, 16);
  // Tag 339 is SampleFormat and field type 3 a 16-bit number; the value 2 declares the samples as
  // signed integers.
  tiff.set(339, 3, {2});
  std::vector<std::uint8_t> samples;
  // Two bytes for each of the 1024 samples, 2048 in a single chunk. The cast wraps at 256, so i =
  // 52 gives 260 and is stored as 4.
  for (int i = 0; i < 32 * 32; ++i) samples.insert(samples.end(), {std::uint8_t(i * 5), std::uint8_t(i % 7)});
  tiff.chunks = {samples};
  std::string asc = "ncols 32\nnrows 32\n";
  // Heights run from 100 to 136 and repeat every 37 values, so neighbouring rows of 32 differ.
  for (int i = 0; i < 32 * 32; ++i) asc += std::to_string(100 + i % 37) + " ";
  std::vector<std::uint8_t> pixels(32 * 32);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = std::uint8_t(20 + i % 200);

  // Keeping the first half leaves the file's opening signature in place, so it still looks like
  // its format and the failure has to come from reading on.
  auto cut = [](const std::filesystem::path& p) { std::filesystem::resize_file(p, std::filesystem::file_size(p) / 2); };
  auto remove = [](const std::filesystem::path& p) { std::filesystem::remove(p); };
  // A null change marks the control case, which must export; its detail is not looked at.
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> change;
    const char* detail;  // a part of the reader's own text
  };
  // The rewritten file is 64 times the letter I, so it starts with TIFF's little-endian mark II,
  // but the number after it is not a TIFF version.
  const Case cases[] = {
      {"gone.tif", remove, "(os error 2)"},
      {"cut.tif", cut, "TIFF"},
      {"rewritten.tif", [&](const std::filesystem::path& p) { testing::write_bytes(p, std::vector<std::uint8_t>(64, 'I')); },
       "TIFF"},
      {"cut.asc", cut, "ASC"},
      {"cut.png", cut, "PNG 文件 cut.png"},
      {"same.tif", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path path = dir / c.name;
    const std::string name = c.name;
    if (name.ends_with(".tif")) tiff.write(path);
    else if (name.ends_with(".asc")) test::write_file(path, asc);
    else testing::write_bytes(path, testing::png_bytes(32, 32, 32, pixels));
    auto source = import_source(path);
    ASSERT_TRUE(source.ok()) << source.error();
    ASSERT_TRUE(upload_heightmap(*renderer, *source).ok());
    RenderParams p = tiny_params(20, 12);
    p.exportTerrainScale = "source";
    // The change comes after the import and the upload, so the job's own second reading is the
    // only one to meet it.
    if (c.change) c.change(path);
    auto r = run(*source, p, dir / "out.png", kExportFormatPng);
    if (!c.change) {
      EXPECT_TRUE(r.ok()) << r.error();
      continue;
    }
    ASSERT_FALSE(r.ok());
    // A match at position 0 means the message must begin with the request to import again; the
    // reader's own text has to follow somewhere after it.
    EXPECT_EQ(r.error().rfind("源文件已改变，请重新导入：", 0), 0u) << r.error();
    EXPECT_NE(r.error().find(c.detail), std::string::npos) << r.error();
  }
}

TEST_F(ExportJobTest, PerspectiveExportOfTheBuiltInTerrainIgnoresPrecisionAndGeoreference) {
  RenderParams p = tiny_params(30, 20);
  p.exportTerrainScale = "source";  // no file: rendered from the resident grid
  p.exportGeoreference = true;      // perspective: written without georeference, no message
  ExportTimings timings;
  auto thumb = run(plain, p, dir / "view.png", kExportFormatPng, &timings);
  ASSERT_TRUE(thumb.ok()) << thumb.error();
  EXPECT_EQ(thumb->width, 30u);
  EXPECT_EQ(thumb->height, 20u);
  EXPECT_EQ(timings.outcome, "completed");
  EXPECT_GT(timings.writer_including_callbacks_wall_seconds, 0.0);
  // The three times are nested: writing includes the render callbacks, and these include reading
  // the pixels back, so each can be no larger than the one before.
  EXPECT_GE(timings.writer_including_callbacks_wall_seconds, timings.render_callbacks_wall_seconds);
  EXPECT_GE(timings.render_callbacks_wall_seconds, timings.output_readback_wall_seconds);
  EXPECT_EQ(timings.parameters["grid"], false);

  const json info = gdal_json(dir / "view.png");
  EXPECT_EQ(info["size"], json({30, 20}));
  EXPECT_FALSE(info.contains("geoTransform"));
  // The exact listing also shows that no .aux.xml sidecar was written, although a georeference had
  // been asked for.
  EXPECT_EQ(dir.names(), std::vector<std::string>{"view.png"});

  const RendererStatus s = snapshot_status(status);
  // All the work is done, so the work progress is 100.0, yet the job itself holds the percentage
  // at 99.
  EXPECT_EQ(s.exportProgress, 99u);
  EXPECT_EQ(s.exportWorkProgress, 100.0);
}

TEST_F(ExportJobTest, GeoreferencedOrthographicTiffAndPngAsGdalReadsThem) {
  const ElevationSource source = test::import_int16_geotiff(dir, test::small_dem_asc());
  ASSERT_TRUE(source.georeference);
  ASSERT_TRUE(upload_heightmap(*renderer, source).ok());

  for (const float shadow : {0.0f, 20.0f}) {
    RenderParams p = tiny_params(48, 36);
    p.exportOrthographic = p.exportGeoreference = true;
    p.exportShadow = shadow > 0.0f;
    // The plain run still passes a valid percentage, which must have no effect while the shadow is
    // off.
    p.shadowPadding = shadow > 0.0f ? shadow : 20.0f;
    p.outputBitDepth = 16;
    const std::uint32_t pad = shadow > 0.0f ? 10 : 0;  // ceil(20 % of 48)
    const std::string tag = shadow > 0.0f ? "shadow" : "plain";

    const auto tif = dir / (tag + ".tif");
    auto thumb = run(source, p, tif, kExportFormatTiff);
    ASSERT_TRUE(thumb.ok()) << thumb.error();
    EXPECT_EQ(thumb->width, 48 + 2 * pad);
    // The source fills the unpadded middle: its centre pixel is opaque terrain.
    const std::size_t centre = (std::size_t{thumb->height / 2} * thumb->width + thumb->width / 2) * 4;
    // Four bytes per pixel, alpha last. With the shadow the thumbnail is 68 x 56, so the centre
    // starts at (28 * 68 + 34) * 4 = 7752 and its alpha is byte 7755.
    EXPECT_EQ(thumb->pixels[centre + 3], 255) << tag;

    const json info = gdal_json(tif, "-checksum");
    ASSERT_TRUE(info.is_object());
    EXPECT_EQ(info["size"], json({48 + 2 * pad, 36 + 2 * pad})) << tag;
    ASSERT_EQ(info["bands"].size(), 4u);
    for (const auto& b : info["bands"]) EXPECT_EQ(b["type"], "UInt16");
    EXPECT_EQ(info["bands"][3]["colorInterpretation"], "Alpha");
    // The expected transform stretches the source's pixels to the 48 x 36 output and then moves
    // the origin outwards by the margin, so padding must not change the pixel size.
    auto expected = padded_output_transform(*source.georeference, source.source_width, source.source_height, 48, 36,
                                            pad, pad);
    ASSERT_TRUE(expected.ok());
    ASSERT_EQ(info["geoTransform"].size(), 6u);
    // gdalinfo prints 17 significant digits of a 15-digit rounding.
    for (int i = 0; i < 6; ++i) {
      EXPECT_NEAR(info["geoTransform"][i].get<double>(), expected->transform[i],
                  1e-13 * std::max(1.0, std::abs(expected->transform[i])))
          << i;
    }
    const std::string wkt = info["coordinateSystem"]["wkt"];
    EXPECT_NE(wkt.find("ID[\"EPSG\",4326]]"), std::string::npos) << wkt;

    // The same export as PNG: the same pixels, and gdalinfo takes transform and CRS from the sidecar.
    const auto png = dir / (tag + ".png");
    ASSERT_TRUE(run(source, p, png, kExportFormatPng).ok());
    const json png_info = gdal_json(png, "-checksum");
    // Checksums are taken over the 16-bit samples of each band, so a difference in rounding or
    // channel order between the two writers would show.
    EXPECT_EQ(checksums(png_info), checksums(info)) << tag;
    ASSERT_EQ(png_info["geoTransform"].size(), 6u);
    for (int i = 0; i < 6; ++i) {
      EXPECT_NEAR(png_info["geoTransform"][i].get<double>(), expected->transform[i],
                  1e-13 * std::max(1.0, std::abs(expected->transform[i])));
    }
    EXPECT_NE(png_info["coordinateSystem"]["wkt"].get<std::string>().find("4326"), std::string::npos);
  }

  // At 8 bits as well.
  RenderParams p = tiny_params(48, 36);
  // The bit depth is left at its default here, which the Byte band type below shows to be 8.
  p.exportOrthographic = p.exportGeoreference = true;
  ASSERT_TRUE(run(source, p, dir / "eight.tif", kExportFormatTiff).ok());
  ASSERT_TRUE(run(source, p, dir / "eight.png", kExportFormatPng).ok());
  const json a = gdal_json(dir / "eight.tif", "-checksum"), b = gdal_json(dir / "eight.png", "-checksum");
  EXPECT_EQ(a["bands"][0]["type"], "Byte");
  EXPECT_EQ(checksums(a), checksums(b));

  // Forced BigTIFF: the job hands the writer's size threshold through; the same pixels follow.
  ExportJobOptions big;
  // With a threshold of zero even this small file counts as too large for classic TIFF.
  big.tiff.bigtiff_threshold = 0;
  ASSERT_TRUE(run_export_job(*renderer, source, p, dir / "big.tif", status, cancel, kExportFormatTiff, big).ok());
  // BigTIFF carries version 43, hexadecimal 2b, where classic TIFF has 42. The length is given
  // explicitly because the expected text contains a zero byte, at which a plain C string would
  // end.
  EXPECT_EQ(test::read_file(dir / "big.tif").substr(0, 4), std::string("II\x2b\0", 4));
  const json c = gdal_json(dir / "big.tif", "-checksum");
  EXPECT_EQ(checksums(c), checksums(a));
  EXPECT_EQ(c["geoTransform"], a["geoTransform"]);
}

// Region rendering with a context of its own, as the writer builds it.
struct RegionRun {
  // The total work is samples times pixels, computed in 64 bits and with at least one sample: 3 *
  // 48 * 32 = 4608 for the test below. The parameters are copied, so the caller's may change or go
  // away.
  RegionRun(GlRenderer& r, const RenderParams& p, std::uint32_t w, std::uint32_t h)
      : params(p), thumbnail(*new_export_thumbnail(w, h)),
        context{cancel, "已取消 PNG 导出", r, params, w, h, 0, std::uint64_t{std::max(p.samples, 1u)} * w * h, status,
                timings, thumbnail} {}
  std::atomic<bool> cancel{false};
  RenderParams params;
  SharedStatus status;
  ExportTimings timings;
  ExportThumbnail thumbnail;
  // Must stay the last member: it is built from the ones above, and members are initialised in
  // declaration order. It reports into this object's status, so a copied RegionRun would go on
  // using the original's.
  RegionRenderContext context;
};

TEST_F(ExportJobTest, PerspectiveTilesMatchOneWholeFrame) {
  RenderParams p = tiny_params(48, 32);
  p.samples = 3;
  p.outputBitDepth = 16;
  // No export job is run here, so the test itself has to begin tiling before the first region is
  // rendered.
  ASSERT_TRUE(begin_tile(*renderer, TileRequest{}).ok());

  RegionRun whole(*renderer, p, 48, 32);
  auto one = render_export_region(whole.context, 0, 0, 48, 32);
  ASSERT_TRUE(one.ok()) << one.error();
  // Eight bytes per pixel: four channels of 16 bits each.
  ASSERT_EQ(one->size(), 48u * 32 * 8);
  EXPECT_EQ(snapshot_status(whole.status).exportProgress, 99u);
  EXPECT_EQ(snapshot_status(whole.status).exportWorkProgress, 100.0);

  // The same image in pieces, each a camera tile of the whole frame; progress never passes 99 on the
  // way. Tile edges sit on multiples of 16 pixels: the software rasteriser shades blocks at a frame's
  // edge with code of its own whose last bits may differ, which the export's 128-row bands and
  // 1024-column blocks keep away from the joins.
  RegionRun pieces(*renderer, p, 48, 32);
  std::vector<std::uint8_t> assembled(one->size());
  // Edges rather than sizes: columns of 16 and 32 pixels by two rows of 16, four tiles in all.
  // Their unequal widths would expose a mix-up of tile width and frame width.
  const std::uint32_t xs[] = {0, 16, 48}, ys[] = {0, 16, 32};
  for (int j = 0; j + 1 < 3; ++j) {
    for (int i = 0; i + 1 < 3; ++i) {
      const std::uint32_t w = xs[i + 1] - xs[i], h = ys[j + 1] - ys[j];
      auto block = render_export_region(pieces.context, xs[i], ys[j], w, h);
      ASSERT_TRUE(block.ok()) << block.error();
      for (std::uint32_t r = 0; r < h; ++r) {
        // Copies one tile row to its place in the whole frame. The first row of the lower right
        // tile goes to (16 * 48 + 16) * 8 = byte 6272.
        std::copy_n(block->data() + std::size_t{r} * w * 8, w * 8,
                    assembled.data() + (std::size_t{ys[j] + r} * 48 + xs[i]) * 8);
      }
      EXPECT_LE(snapshot_status(pieces.status).exportProgress, 99u);
    }
  }
  EXPECT_EQ(assembled, *one);
  // The tiles must add up to the whole frame's work: 3 samples times 1536 pixels is 4608, however
  // the frame was cut.
  EXPECT_EQ(pieces.context.work_done, pieces.context.work_total);
  EXPECT_TRUE(finish_export_thumbnail(pieces.thumbnail).ok());

  // A region reaching past the output is refused.
  RegionRun outside(*renderer, p, 40, 26);
  // Columns 30 to 40 are asked for, but the output ends at column 39, so a single column too many
  // is enough.
  auto bad = render_export_region(outside.context, 30, 0, 11, 5);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "PNG 相机分块尺寸无效");
}

TEST_F(ExportJobTest, CancellationDuringRenderingKeepsTheTarget) {
  // The cancel request arrives while the second sample of the first tile is prepared.
  RendererHooks hooks = default_renderer_hooks();
  // A std::function may be copied, and a counter held by value would then be counted separately in
  // each copy; the shared pointer gives them one count.
  auto frames = std::make_shared<int>(0);
  hooks.frame_uniforms = [base = hooks.frame_uniforms, frames, this](GlRenderer& r) {
    if (++*frames == 2) cancel = true;
    return base(r);
  };
  // The hooks are handed over at creation, so the fixture's renderer is replaced by a new one.
  // That one has no terrain yet, and the upload has to be repeated.
  renderer = real_renderer(hooks);
  ASSERT_TRUE(renderer);
  ASSERT_TRUE(upload_heightmap(*renderer, plain).ok());

  test::write_file(dir / "old.tif", "previous export");
  RenderParams p = tiny_params(30, 20);
  // Four samples make sure that work is left when the request arrives with the second.
  p.samples = 4;
  ExportTimings timings;
  auto r = run(plain, p, dir / "old.tif", kExportFormatTiff, &timings);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "已取消 TIFF 导出");
  // A cancelled job records the cancel text as its outcome, not the preparation_failed of a job
  // that never began to render.
  EXPECT_EQ(timings.outcome, "已取消 TIFF 导出");
  EXPECT_EQ(test::read_file(dir / "old.tif"), "previous export");
  // The old target is the only file left, so the unfinished temporary has been removed and did not
  // replace it.
  EXPECT_EQ(dir.names(), std::vector<std::string>{"old.tif"});
  EXPECT_LT(snapshot_status(status).exportProgress, 99u);
}

}  // namespace
}  // namespace brelmanto
