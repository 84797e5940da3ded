// A tiny bicubic export at the source's precision with the bicubic pre-passes and the root-solver
// profile switched on: it completes and matches the same export without them.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "export/export_job.h"
#include "export/export_test_util.h"
#include "import/raster.h"
#include "support/gl_test_context.h"
#include "support/renderer_fixture.h"

namespace brelmanto {
namespace {

using nlohmann::json;

// Sets switches for one scope and restores their absence.
class Switches {
 public:
  // The switches must be unset beforehand, because the destructor removes them and does not bring
  // back an earlier value. The pairs are stored because it needs their names.
  explicit Switches(std::vector<std::pair<std::string, std::string>> values) : values_(std::move(values)) {
    for (const auto& [name, value] : values_) setenv(name.c_str(), value.c_str(), 1);
  }
  ~Switches() {
    for (const auto& [name, value] : values_) unsetenv(name.c_str());
  }

 private:
  std::vector<std::pair<std::string, std::string>> values_;
};

// Holds one renderer with an uploaded terrain and a scratch folder, so that the exports under
// comparison differ only in their parameters and environment switches.
class BicubicExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(testing::ensure_gl_context(), "");
    auto r = create_gl_renderer(default_renderer_hooks());
    ASSERT_TRUE(r.ok()) << r.error();
    renderer = std::move(*r);
    // A small Int16 GeoTIFF with smooth hills and a sharp ridge, imported as a user would.
    std::string asc = "ncols 40\nnrows 30\nxllcorner 5.0\nyllcorner 49.0\ncellsize 0.025\n";
    for (int y = 0; y < 30; ++y) {
      for (int x = 0; x < 40; ++x) {
        // Heights stay between 180 and 420, plus 150 on the ridge at column 20, well within Int16.
        // The cast drops the fraction: at x = 20, y = 0 the sum is about 416.5 and 416 is written.
        const double h = 300 + 120 * std::sin(x * 0.3) * std::cos(y * 0.25) + (x == 20 ? 150 : 0);
        asc += std::to_string(static_cast<int>(h)) + " ";
      }
      asc += "\n";
    }
    test::write_file(dir / "dem.asc", asc);
    // The ASCII grid names no coordinate system, so -a_srs assigns one, and -ot forces the 16-bit
    // integer type.
    ASSERT_TRUE(test::run_command("gdal_translate -q -ot Int16 -a_srs EPSG:4326 " +
                                  test::shell_quote((dir / "dem.asc").string()) + " " +
                                  test::shell_quote((dir / "dem.tif").string())));
    auto s = import_source(dir / "dem.tif");
    ASSERT_TRUE(s.ok()) << s.error();
    source = std::move(*s);
    ASSERT_TRUE(upload_heightmap(*renderer, source).ok());
    // newest_report searches this same folder for the performance reports.
    setenv("TMPDIR", dir.path().c_str(), 1);
  }
  // The environment belongs to the whole process, so later tests would otherwise keep using this
  // fixture's folder.
  void TearDown() override { unsetenv("TMPDIR"); }

  // Only the height step varies between runs; the small frame and two samples keep each export
  // short.
  RenderParams params(float height_step) const {
    RenderParams p = render_params_default();
    p.width = 48;
    p.height = 36;
    p.samples = 2;
    p.maxBounces = 1;
    p.surface = "bicubic";
    p.exportTerrainScale = "source";
    p.exportOrthographic = true;
    p.heightStep = height_step;
    return p;
  }

  // Nothing here sets cancel, so a run ends by finishing or by an error.
  Result<PreviewImage> run(const RenderParams& p, const std::string& name) {
    return run_export_job(*renderer, source, p, dir / name, status, cancel, kExportFormatPng);
  }

  // The newest export performance report in the scratch folder.
  json newest_report() const {
    std::filesystem::path newest;
    std::filesystem::file_time_type when{};
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      const std::string name = e.path().filename().string();
      // Searching with rfind from position 0 can match only at the start, which makes this a
      // prefix test.
      if (name.rfind("Brelmanto-export-performance-", 0) != 0) continue;
      if (newest.empty() || e.last_write_time() >= when) {
        newest = e.path();
        when = e.last_write_time();
      }
    }
    // No report gives JSON null, and broken text gives a discarded value because the parse below
    // has exceptions off. The caller's is_object check rejects both.
    if (newest.empty()) return nullptr;
    std::ifstream in(newest);
    return json::parse(in, nullptr, false);
  }

  // Averages the absolute difference over all channel values, so half the values being off by 2
  // gives 1.0. Both images must have the same non-zero size, since a's length drives the loop and
  // the division; the test asserts this first.
  static double mean_difference(const PreviewImage& a, const PreviewImage& b) {
    double sum = 0.0;
    for (std::size_t i = 0; i < a.pixels.size(); ++i) sum += std::abs(int{a.pixels[i]} - int{b.pixels[i]});
    return sum / static_cast<double>(a.pixels.size());
  }

  std::unique_ptr<GlRenderer> renderer;
  ElevationSource source;
  SharedStatus status;
  std::atomic<bool> cancel{false};
  test::ScratchDir dir;
};

TEST_F(BicubicExportTest, PrePassesAndProfileKeepTheImage) {
  // Step 0 leaves the heights unquantized and 25 quantizes them, so the row cache is run both
  // ways.
  for (const float step : {0.0f, 25.0f}) {
    SCOPED_TRACE(step);
    // Runs before any Switches object exists, so it is the reference with the passes and the
    // profile off.
    auto plain = run(params(step), "plain.png");
    ASSERT_TRUE(plain.ok()) << plain.error();
    ASSERT_EQ(plain->pixels.size(), std::size_t{48} * 36 * 4);

    // The second entry of a variant must stay the one that tells them apart, as the row-cache
    // check below looks at index 1.
    const std::vector<std::vector<std::pair<std::string, std::string>>> variants = {
        {{"BRELMANTO_BICUBIC_LEAF_BOUNDS", "on"}, {"BRELMANTO_BICUBIC_ROW_CACHE", "on"}},
        {{"BRELMANTO_BICUBIC_LEAF_BOUNDS", "on"},
         {"BRELMANTO_BICUBIC_PATCH_GATHER", "on"},
         {"BRELMANTO_BICUBIC_STATIC_ROOT", "on"},
         {"BRELMANTO_BICUBIC_PROFILE", "on"}},
    };
    for (const auto& variant : variants) {
      SCOPED_TRACE(variant.back().first);
      // Must stand before the export and live through it; its destructor then clears the switches
      // before the next variant.
      Switches on(variant);
      auto image = run(params(step), "switched.png");
      ASSERT_TRUE(image.ok()) << image.error();
      ASSERT_EQ(image->pixels.size(), plain->pixels.size());
      // The passes may shift values slightly, but the mean must stay under one channel level.
      EXPECT_LT(mean_difference(*plain, *image), 1.0);

      // Read straight after the switched export, so that the newest report belongs to it and not
      // to the plain run.
      const json report = newest_report();
      ASSERT_TRUE(report.is_object());
      EXPECT_EQ(report["bicubic_leaf_bounds"]["enabled"], true);
      EXPECT_GT(report["gpu_page_uploads"].get<std::uint64_t>(), 0u);  // the per-page passes ran
      const bool rows = variant[1].first == "BRELMANTO_BICUBIC_ROW_CACHE";
      EXPECT_EQ(report["bicubic_row_cache"]["enabled"], rows);
      if (rows) {
        EXPECT_EQ(report["bicubic_row_cache"]["quantized"], step > 0.0f);
        EXPECT_TRUE(report["bicubic_row_cache"]["height_transform"].is_array());
        EXPECT_GT(report["bicubic_row_cache"]["preparation_cpu_seconds"].get<double>(), 0.0);
      }
      const json& profile = report["bicubic_profile"];
      if (!rows) {
        ASSERT_EQ(profile["enabled"], true) << profile.dump();
        EXPECT_GT(profile["counters"]["integrator_invocations"].get<std::uint64_t>(), 0u);
        EXPECT_GT(profile["counters"]["intersection_queries"].get<std::uint64_t>(), 0u);
        EXPECT_EQ(profile["root_difficulty"]["world"]["accounting_valid"], true) << profile.dump();
        EXPECT_EQ(profile["root_difficulty"]["shadow"]["accounting_valid"], true) << profile.dump();
      } else {
        // With the profile off the object holds this one member and no counters.
        EXPECT_EQ(profile, json({{"enabled", false}}));
      }
    }
  }
}

}  // namespace
}  // namespace brelmanto
