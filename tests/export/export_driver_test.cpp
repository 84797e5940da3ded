// A georeferenced export of a real DEM through the headless command driver, judged by gdalinfo.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>

#include <nlohmann/json.hpp>

#include "export/export_test_util.h"
#include "import/georef_services.h"
#include "import/raster.h"

namespace brelmanto {
namespace {

using nlohmann::json;

// Exports a fetched elevation raster in a separate driver process and compares what gdalinfo reads
// back with values computed here from the same source. Requests go into a script, one JSON object
// per line; event lines are dropped from the output, so answers are matched to requests by
// position. The driver is looked up in the tools folder beside the one that holds the running test
// binary. The test is skipped when the package with the raster cannot be fetched.
std::filesystem::path driver_path() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "tools" / "brelmanto-headless";
}

// The driver's answers to a script, one per request line (events left out).
std::vector<json> run_driver(const test::ScratchDir& dir, const std::vector<json>& lines) {
  const auto script = dir / "script.jsonl";
  {
    // The inner block closes the stream, so the script is flushed to disk before the driver opens
    // it.
    std::ofstream out(script);
    for (const json& line : lines) out << line.dump() << '\n';
  }
  std::vector<json> answers;
  const auto text = test::run_command(test::shell_quote(driver_path().string()) + " " + test::shell_quote(script.string()));
  // A failed run gives no answers, which the caller notices by their count.
  if (!text) return answers;
  std::size_t start = 0;
  // Only text ended by a newline is parsed; an unfinished last line is dropped.
  for (std::size_t end; (end = text->find('\n', start)) != std::string::npos; start = end + 1) {
    json line = json::parse(text->substr(start, end - start));
    if (!line.contains("event")) answers.push_back(std::move(line));
  }
  return answers;
}

TEST(ExportThroughTheDriver, OrthographicGeoTiffOfARealDem) {
  test::ScratchDir dir;
  const std::string fetch = "cd " + test::shell_quote(dir.path().string()) +
                            " && timeout 120 apt-get download r-cran-terra && dpkg -x r-cran-terra_*.deb x";
  if (!test::run_command(fetch)) GTEST_SKIP() << "r-cran-terra could not be fetched";
  const auto elev = dir / "x/usr/lib/R/site-library/terra/ex/elev.tif";
  ASSERT_TRUE(std::filesystem::exists(elev));
  auto source = import_source(elev);
  ASSERT_TRUE(source.ok() && source->georeference);

  // The padding is set for both exports but takes effect only in the one that also asks for a
  // shadow.
  json params = {{"width", source->source_width}, {"height", source->source_height}, {"samples", 1},
                 {"maxBounces", 1},  {"exportTerrainScale", "preview"},         {"outputBitDepth", 16},
                 {"exportOrthographic", true}, {"exportGeoreference", true}, {"shadowPadding", 20}};
  json shadowed = params;
  shadowed["exportShadow"] = true;
  const json rect = {{"x", 0}, {"y", 0}, {"width", 64}, {"height", 36}, {"visible", true}};
  // Scripted dialog answers are requests too and get an answer each, so the seven lines put the
  // two exports at positions 4 and 6. The chosen names plain.jpg and shadow also show the
  // extension being forced in the driver.
  const auto answers = run_driver(
      dir, {json{{"cmd", "renderer_init"}, {"args", {{"rect", rect}, {"params", {{"width", 64}, {"height", 36}}}}}},
            json{{"dialog", elev.string()}}, json{{"cmd", "renderer_import"}},
            json{{"dialog", (dir / "plain.jpg").string()}},
            json{{"cmd", "renderer_export_geotiff"}, {"args", {{"params", params}}}},
            json{{"dialog", (dir / "shadow").string()}},
            json{{"cmd", "renderer_export_geotiff"}, {"args", {{"params", shadowed}}}}});
  ASSERT_EQ(answers.size(), 7u);
  for (const json& a : answers) ASSERT_TRUE(a.contains("ok")) << a;
  EXPECT_EQ(answers[4]["ok"], (dir / "plain.tif").string());
  EXPECT_EQ(answers[6]["ok"], (dir / "shadow.tif").string());

  for (const bool shadow : {false, true}) {
    const auto out = dir / (shadow ? "shadow.tif" : "plain.tif");
    const auto text = test::run_command("gdalinfo -json " + test::shell_quote(out.string()));
    ASSERT_TRUE(text) << out;
    const json info = json::parse(*text);
    const std::uint32_t w = source->source_width, h = source->source_height;
    // A fifth of the longer side, rounded up and used on both axes: a longer side of 96 gives 19.2
    // and so 20 pixels, adding 40 to the width and to the height.
    const auto pad = shadow ? static_cast<std::uint32_t>(std::ceil(0.2 * std::max(w, h))) : 0u;
    EXPECT_EQ(info["size"], json({w + 2 * pad, h + 2 * pad}));
    ASSERT_EQ(info["bands"].size(), 4u);
    for (const auto& b : info["bands"]) EXPECT_EQ(b["type"], "UInt16");
    EXPECT_EQ(info["bands"][3]["colorInterpretation"], "Alpha");
    // Source and output size are the same here, so the pixel size stays and only the origin moves,
    // by the margin.
    auto expected = padded_output_transform(*source->georeference, w, h, w, h, pad, pad);
    ASSERT_TRUE(expected.ok());
    const auto got = info["geoTransform"].get<std::vector<double>>();
    ASSERT_EQ(got.size(), 6u);
    // gdalinfo prints 17 significant digits of a 15-digit rounding.
    for (int i = 0; i < 6; ++i) {
      EXPECT_NEAR(got[i], expected->transform[i], 1e-13 * std::max(1.0, std::abs(expected->transform[i]))) << i;
    }
    // The second bracket demands that the code be the last entry of the element holding it.
    EXPECT_NE(info["coordinateSystem"]["wkt"].get<std::string>().find("ID[\"EPSG\",4326]]"), std::string::npos);
    if (shadow) {
      // The margin puts the origin further west, a smaller x, and further north, a larger y.
      EXPECT_LT(got[0], source->georeference->transform[0]);
      EXPECT_GT(got[3], source->georeference->transform[3]);
    }
  }
}

}  // namespace
}  // namespace brelmanto
