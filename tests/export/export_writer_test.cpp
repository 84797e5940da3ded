/*
 * Runs the image export from the text of its georeference sidecar up to the finished files on
 * disk. The text functions are checked on their own first. After that, run_writer drives
 * write_export_output with a fake renderer inside a scratch directory, and the tests look at the
 * result, the files left there and the renderer calls. stream_bands, which passes bands from a
 * producer to a consumer, is tested apart with small lambdas. One test also needs gdalinfo to be
 * runnable from the shell.
 */
#include "export/export_writer.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "export/aux_sidecar.h"
#include "import/georef_sidecar.h"
#include "export/export_test_util.h"

namespace brelmanto {
namespace {

using nlohmann::json;
using test::FakeRegionRenderer;
using test::ScratchDir;

// A key list starts with four numbers, the last of which is the key count, followed by four
// numbers per key: id, location, count, value. The transform is in GDAL order, so pixel (c, r)
// lies at x = 500000 + 30c and y = 4500000 - 30r.
GeoReference keyed(std::vector<std::uint16_t> keys) {
  GeoReference g;
  g.keys = std::move(keys);
  g.transform = {500000, 30, 0, 4500000, 0, -30};
  return g;
}

// Three keys: geographic model, pixel-is-area raster and EPSG:4326. The pixels are a quarter of a
// degree, with the top left corner at 10 east, 50 north.
const GeoReference kWgs84 = [] {
  GeoReference g;
  g.keys = {1, 1, 0, 3, 1024, 0, 1, 2, 1025, 0, 1, 1, 2048, 0, 1, 4326};
  g.transform = {10.0, 0.25, 0, 50.0, 0, -0.25};
  return g;
}();

// The notation is fixed at any size: 1e20 must not switch to an exponent, and negative zero keeps
// its sign.
TEST(AuxSidecarTest, NumbersHaveSeventeenDecimals) {
  EXPECT_EQ(format_transform_number(1.5), "1.50000000000000000");
  EXPECT_EQ(format_transform_number(-0.0), "-0.00000000000000000");
  EXPECT_EQ(format_transform_number(0.1), "0.10000000000000001");  // correctly rounded from the double
  EXPECT_EQ(format_transform_number(-30), "-30.00000000000000000");
  EXPECT_EQ(format_transform_number(1e20), "100000000000000000000.00000000000000000");
}

TEST(AuxSidecarTest, TextForEpsgCodesAndWkt) {
  const std::string transform =
      "500000.00000000000000000, 30.00000000000000000, 0.00000000000000000, 4500000.00000000000000000, "
      "0.00000000000000000, -30.00000000000000000";
  // Spelled out here rather than taken from kAuxXmlHeader, so a change of the written bytes fails
  // this test.
  const std::string header = "<PAMDataset>\n<!-- Brelmanto georeference v1 -->\n";
  // The key argument is the id of the GeoKey that supplied the code: 3072 for a projected system,
  // 2048 for a geographic one.
  auto epsg_text = [&](const std::string& srs, const char* key) {
    return header + "  <SRS>" + srs + "</SRS>\n  <GeoTransform>" + transform + "</GeoTransform>\n" +
           "  <Metadata domain=\"Brelmanto\"><MDI key=\"CrsGeoKey\">" + key + "</MDI></Metadata>\n</PAMDataset>\n";
  };
  // A user-defined projected code falls back to the geographic one.
  Result<std::string> geographic =
      aux_sidecar_text(keyed({1, 1, 0, 2, 3072, 0, 1, 32767, 2048, 0, 1, 4326}));
  ASSERT_TRUE(geographic.ok()) << geographic.error();
  EXPECT_EQ(*geographic, epsg_text("EPSG:4326", "2048"));
  Result<std::string> projected = aux_sidecar_text(keyed({1, 1, 0, 1, 3072, 0, 1, 32633}));
  ASSERT_TRUE(projected.ok());
  EXPECT_EQ(*projected, epsg_text("EPSG:32633", "3072"));

  // An accepted WKT wins over the keys; it is trimmed and escaped and gets no metadata element.
  GeoReference wkt = keyed({1, 1, 0, 1, 3072, 0, 1, 32633});
  // The text holds all five characters that XML escapes, with white space of several kinds around
  // it to be trimmed.
  wkt.wkt = " \n LOCAL_CS[\"A & B's <grid>\"]\r\n";
  Result<std::string> local = aux_sidecar_text(wkt);
  ASSERT_TRUE(local.ok()) << local.error();
  EXPECT_EQ(*local, header + "  <SRS>LOCAL_CS[&quot;A &amp; B&apos;s &lt;grid&gt;&quot;]</SRS>\n  <GeoTransform>" +
                        transform + "</GeoTransform>\n</PAMDataset>\n");

  // The model type alone names no coordinate system, and there is no WKT to fall back on.
  EXPECT_EQ(aux_sidecar_text(keyed({1, 1, 0, 1, 1024, 0, 1, 1})).error(), "源图像未定义可写出的地理坐标系");
  GeoReference singular = keyed({1, 1, 0, 1, 3072, 0, 1, 32633});
  // With pixel width 0 and no rotation the determinant is 0 * -30 - 0 * 0 = 0, so the transform
  // cannot be inverted.
  singular.transform[1] = 0;
  EXPECT_EQ(aux_sidecar_text(singular).error(), "地理仿射变换无效");
}

// The initial values are ones that a finished run must replace: a negative time shows that the
// writer never set it.
struct WriterRun {
  Result<PreviewImage> result = fail("not run");
  double seconds = -1;
  std::vector<FakeRegionRenderer::Call> calls;
};

// Exports at 16 bits per sample. A null geo means an image without georeference, and fail_at makes
// the fake renderer fail at that call. Files already at the target are left for the writer to deal
// with, so a test can prepare them first.
WriterRun run_writer(const std::filesystem::path& target, std::uint8_t format, std::uint32_t w, std::uint32_t h,
                     const GeoReference* geo, std::optional<std::size_t> fail_at = std::nullopt) {
  Result<ExportThumbnail> thumbnail = new_export_thumbnail(w, h);
  CHECK(thumbnail.ok());
  FakeRegionRenderer fake;
  fake.bit_depth = 16;
  // The fake gets the same thumbnail that is passed to write_export_output below, so what is
  // sampled during rendering ends up in the returned preview. The thumbnail must outlive both.
  fake.thumbnail = &*thumbnail;
  fake.fail_at_call = fail_at;
  ExportOutputRequest request;
  request.output_width = w;
  request.output_height = h;
  request.bit_depth = 16;
  request.format = format;
  request.output_path = target;
  request.output_georeference = geo;
  WriterRun run;
  run.result = write_export_output(request, *thumbnail, fake.renderer(), run.seconds);
  run.calls = fake.calls;
  return run;
}

TEST(ExportWriterTest, GeoreferencedPngGetsASidecarThatGdalReads) {
  ScratchDir dir;
  const auto target = dir / "terrain.png";
  WriterRun run = run_writer(target, kExportFormatPng, 1200, 40, &kWgs84);
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  EXPECT_GT(run.seconds, 0.0);
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"terrain.png", "terrain.png.aux.xml"}));

  // Only the PNG path is passed; GDAL looks for the .aux.xml file beside it by itself.
  const json info = json::parse(*test::run_command("gdalinfo -json " + test::shell_quote(target.string())));
  EXPECT_EQ(info["size"], json::array({1200, 40}));
  EXPECT_EQ(info["geoTransform"], json::array({10.0, 0.25, 0.0, 50.0, 0.0, -0.25}));
  // Inner parts of the WKT can carry ids of their own. The one at the very end belongs to the
  // whole coordinate system.
  const std::string wkt = info["coordinateSystem"]["wkt"];
  EXPECT_TRUE(wkt.ends_with("ID[\"EPSG\",4326]]")) << wkt;

  // The thumbnail: 960 × 32, sampled from the 16-bit blocks.
  const PreviewImage& t = *run.result;
  ASSERT_EQ(t.width, 960u);
  ASSERT_EQ(t.height, 32u);
  // The source pixel under the centre of the thumbnail pixel: (1 + 0.5) * 1200 / 960 = 1.875 gives
  // column 1, and 0.5 * 40 / 32 = 0.625 gives row 0.
  const std::uint32_t x = 1200 * 3 / 1920, y = 40 * 1 / 64;  // thumbnail pixel (1, 0)
  // Index 4 is the first channel of the second pixel. Dividing by 257 maps 65535 to 255, and the
  // added 128 rounds to nearest.
  EXPECT_EQ(t.pixels[4], (test::pattern_sample(x, y, 0, 16) + 128) / 257);
}

TEST(ExportWriterTest, TiffWithoutGeoreferenceRemovesAnOwnSidecar) {
  ScratchDir dir;
  const auto target = dir / "map.tif";
  // A sidecar counts as the exporter's own when it starts with kAuxXmlHeader. Left in place, it
  // would give the new image, which has no georeference, the position of an older one.
  test::write_file(dir / "map.tif.aux.xml", std::string(kAuxXmlHeader) + "  <SRS>EPSG:4326</SRS>\n</PAMDataset>\n");
  WriterRun run = run_writer(target, kExportFormatTiff, 64, 36, nullptr);
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  EXPECT_EQ(dir.names(), std::vector<std::string>{"map.tif"});
  // Again with no sidecar present: not an error.
  ASSERT_TRUE(run_writer(target, kExportFormatTiff, 64, 36, nullptr).result.ok());
}

TEST(ExportWriterTest, CancellationLeavesTargetAndSidecarUntouched) {
  ScratchDir dir;
  const auto target = dir / "map.tif";
  const std::string own = std::string(kAuxXmlHeader) + "  <SRS>EPSG:4326</SRS>\n</PAMDataset>\n";
  test::write_file(target, "old");
  test::write_file(dir / "map.tif.aux.xml", own);
  // 1100 x 300 takes six blocks, two columns in three bands, so the failure comes while blocks are
  // still outstanding.
  WriterRun run = run_writer(target, kExportFormatTiff, 1100, 300, &kWgs84, 1);
  EXPECT_EQ(run.result.error(), "已取消导出");
  // The time starts at -1 in WriterRun, so this shows that it is set for a failed export too.
  EXPECT_GE(run.seconds, 0.0);
  EXPECT_EQ(test::read_file(target), "old");
  EXPECT_EQ(test::read_file(dir / "map.tif.aux.xml"), own);
  // The full listing also proves that no temporary file stays behind.
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"map.tif", "map.tif.aux.xml"}));
}

// A sidecar step that fails after the new image is in place must not leave the previous image's own
// sidecar beside it; a foreign sidecar is never touched.
TEST(ExportWriterTest, FailedSidecarStepLeavesNoStaleOwnSidecar) {
  const std::string own = std::string(kAuxXmlHeader) + "  <SRS>EPSG:32633</SRS>\n</PAMDataset>\n";
  {
    ScratchDir dir;
    const auto target = dir / "a.png";
    test::write_file(dir / "a.png.aux.xml", own);
    // The keys hold no coordinate system, so the sidecar text is refused, but only once a.png has
    // been written.
    GeoReference no_crs = keyed({1, 1, 0, 1, 1024, 0, 1, 1});
    WriterRun run = run_writer(target, kExportFormatPng, 20, 10, &no_crs);
    EXPECT_EQ(run.result.error(), "源图像未定义可写出的地理坐标系");
    EXPECT_EQ(dir.names(), std::vector<std::string>{"a.png"});
  }
  {
    ScratchDir dir;
    const auto target = dir / "b.png";
    test::write_file(dir / "b.png.aux.xml", own);
    // A .pgw is a world file, which GIS programs read as the position of the PNG. It stops the
    // export even when no georeference is to be written.
    test::write_file(dir / "b.pgw", "1\n0\n0\n-1\n0\n0\n");
    WriterRun run = run_writer(target, kExportFormatPng, 20, 10, nullptr);
    EXPECT_EQ(run.result.error(), "输出路径已有地理辅助文件，请更换文件名：" + (dir / "b.pgw").string());
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"b.pgw", "b.png"}));
  }
  {
    ScratchDir dir;
    const auto target = dir / "c.png";
    // Without the header comment this is a foreign file, even though its root element is the same.
    test::write_file(dir / "c.png.aux.xml", "<PAMDataset/>\n");
    WriterRun run = run_writer(target, kExportFormatPng, 20, 10, &kWgs84);
    EXPECT_EQ(run.result.error(),
              "输出路径已有外部地理辅助文件，请更换文件名：" + (dir / "c.png.aux.xml").string());
    EXPECT_EQ(test::read_file(dir / "c.png.aux.xml"), "<PAMDataset/>\n");
  }
}

// The region renderer renders ahead the blocks next_export_block names: both writers ask for
// exactly those, band by band, the last band and the last column narrower.
TEST(ExportWriterTest, BothWritersAskForTheBlocksInTheOrderTheRegionRendererExpects) {
  for (const std::uint8_t format : {kExportFormatPng, kExportFormatTiff}) {
    SCOPED_TRACE(static_cast<int>(format));
    ScratchDir dir;
    const std::uint32_t w = 2100, h = 300;
    WriterRun run = run_writer(dir / (format == kExportFormatPng ? "a.png" : "a.tif"), format, w, h, nullptr);
    ASSERT_TRUE(run.result.ok()) << run.result.error();
    ASSERT_EQ(run.calls.size(), 9u);  // three bands of 128, 128 and 44 rows; 1024 + 1024 + 52 columns
    const auto block = [](const FakeRegionRenderer::Call& c) { return ExportBlock{c.x, c.y, c.w, c.h}; };
    EXPECT_EQ(block(run.calls[0]), (ExportBlock{0, 0, 1024, 128}));
    for (std::size_t i = 1; i < run.calls.size(); ++i) {
      // Each recorded block is fed to next_export_block, which must name the block that was asked
      // for next. After {1024, 0, 1024, 128} comes {2048, 0, 52, 128}, then {0, 128, 1024, 128}.
      EXPECT_EQ(next_export_block(w, h, block(run.calls[i - 1])), block(run.calls[i])) << i;
    }
    EXPECT_EQ(block(run.calls.back()), (ExportBlock{2048, 256, 52, 44}));
    // An empty result marks the end of the image.
    EXPECT_FALSE(next_export_block(w, h, block(run.calls.back())));
  }
}

// Bands are consumed in order on a thread of their own; the first failure of either half ends both;
// an exception of the consumer reaches the caller.
TEST(StreamBandsTest, OrderFailuresAndExceptions) {
  struct Run {
    Status status;
    std::vector<std::uint32_t> produced, consumed;
  };
  const auto run = [](std::optional<std::uint32_t> produce_fails, std::optional<std::uint32_t> consume_fails) {
    // Both lambdas write to out from different threads, but each to its own vector. A field shared
    // by the two would need a lock.
    Run out;
    out.status = stream_bands(
        10, 3,
        [&](std::uint32_t y, std::uint32_t rows) -> Result<std::vector<std::uint8_t>> {
          out.produced.push_back(y);
          if (produce_fails == y) return fail("render failed");
          // Every byte holds the band's first row, so the consumer can tell which band it was
          // given.
          return std::vector<std::uint8_t>(rows, static_cast<std::uint8_t>(y));
        },
        [&](std::vector<std::uint8_t>& band, std::uint32_t rows) -> Status {
          // Ten rows in bands of three start at 0, 3, 6 and 9, and the last has one row. The
          // number of bands consumed so far times 3 is therefore the start expected next.
          if (band.size() != rows || band[0] != out.consumed.size() * 3) return fail("wrong band");
          // Recorded before the failure check, so a band that fails still appears in the list.
          out.consumed.push_back(band[0]);
          if (consume_fails == band[0]) return fail("write failed");
          return {};
        });
    return out;
  };
  const Run all = run(std::nullopt, std::nullopt);
  ASSERT_TRUE(all.status.ok()) << all.status.error();
  EXPECT_EQ(all.produced, (std::vector<std::uint32_t>{0, 3, 6, 9}));
  EXPECT_EQ(all.consumed, (std::vector<std::uint32_t>{0, 3, 6, 9}));

  const Run render = run(6, std::nullopt);
  EXPECT_EQ(render.status.error(), "render failed");
  EXPECT_EQ(render.produced, (std::vector<std::uint32_t>{0, 3, 6}));
  // Bands 0 and 3 were produced before the failure, but the consumer may be stopped before it
  // takes them. Only the upper bound is certain.
  EXPECT_LE(render.consumed.size(), 2u);

  // How far the producer got by then depends on timing, so only the consumed list is compared.
  const Run write = run(std::nullopt, 0);
  EXPECT_EQ(write.status.error(), "write failed");
  EXPECT_EQ(write.consumed, (std::vector<std::uint32_t>{0}));

  EXPECT_THROW(stream_bands(
                   4, 2, [](std::uint32_t, std::uint32_t) { return Result<std::vector<std::uint8_t>>(std::vector<std::uint8_t>(1)); },
                   [](std::vector<std::uint8_t>&, std::uint32_t) -> Status { throw std::runtime_error("full"); }),
               std::runtime_error);
}

TEST(ExportWriterTest, ExistingOwnSidecarIsReplaced) {
  ScratchDir dir;
  const auto target = dir / "t.tif";
  // The header alone marks the file as the exporter's own; the rest need not be valid XML.
  test::write_file(dir / "t.tif.aux.xml", std::string(kAuxXmlHeader) + "old\n");
  ASSERT_TRUE(run_writer(target, kExportFormatTiff, 30, 20, &kWgs84).result.ok());
  const std::string text = test::read_file(dir / "t.tif.aux.xml");
  EXPECT_NE(text.find("<SRS>EPSG:4326</SRS>"), std::string::npos) << text;
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"t.tif", "t.tif.aux.xml"}));
}

}  // namespace
}  // namespace brelmanto
