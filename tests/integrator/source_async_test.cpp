// The independent-sample scheduler on the real path tracer: a tiny orthographic export at the
// source's precision renders the same image with independent per-pixel samples as without them.
#include "integrator/source_async.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "export/export_job.h"
#include "export/export_test_util.h"
#include "import/raster.h"
#include "support/gl_test_context.h"
#include "support/renderer_fixture.h"
#include "support/env_guard.h"

namespace brelmanto {
namespace {

using EnvGuard = testing::EnvGuard;

ElevationSource georeferenced_source(const test::ScratchDir& dir) {
  std::string asc = "ncols 40\nnrows 30\nxllcorner 5.0\nyllcorner 49.0\ncellsize 0.025\n";
  for (std::uint32_t y = 0; y < 30; ++y) {
    for (std::uint32_t x = 0; x < 40; ++x) asc += std::to_string(100 + (x * 13 + y * 7) % 97) + " ";
    asc += "\n";
  }
  test::write_file(dir / "dem.asc", asc);
  const auto tif = dir / "dem.tif";
  EXPECT_TRUE(test::run_command("gdal_translate -q -ot Int16 -a_srs EPSG:4326 " +
                                test::shell_quote((dir / "dem.asc").string()) + " " + test::shell_quote(tif.string())));
  auto s = import_source(tif);
  EXPECT_TRUE(s.ok()) << (s ? "" : s.error());
  return s ? std::move(*s) : ElevationSource{};
}

// The raw RGBA bytes of an 8-bit PNG, band after band, as GDAL reads them.
std::string raw_pixels(const std::filesystem::path& png) {
  const auto raw = png.string() + ".raw";
  EXPECT_TRUE(test::run_command("gdal_translate -q -of ENVI " + test::shell_quote(png.string()) + " " +
                                test::shell_quote(raw)));
  return test::read_file(raw);
}

// The largest difference between two images' bytes.
int worst_difference(const std::string& a, const std::string& b) {
  int worst = 0;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    worst = std::max(worst, std::abs(static_cast<int>(static_cast<unsigned char>(a[i])) -
                                     static_cast<int>(static_cast<unsigned char>(b[i]))));
  }
  return worst;
}

// A renderer holding a small georeferenced DEM, and the parameters of a tiny orthographic export of
// it at the source's precision: 48 x 36 pixels, 4 samples, 1 bounce.
class SourceAsyncExport : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(testing::ensure_gl_context(), "");
    auto created = create_gl_renderer();
    ASSERT_TRUE(created.ok()) << created.error();
    owned_ = std::move(*created);
    source = georeferenced_source(dir);
    ASSERT_TRUE(upload_heightmap(*owned_, source).ok());
    p.width = 48;
    p.height = 36;
    p.samples = 4;
    p.maxBounces = 1;
    p.exportOrthographic = true;
    p.exportTerrainScale = "source";
  }

  std::unique_ptr<GlRenderer> owned_;
  test::ScratchDir dir;
  ElevationSource source;
  RenderParams p = render_params_default();
};

TEST_F(SourceAsyncExport, MatchesTheSampleBatchImage) {
  GlRenderer& renderer = *owned_;
  SharedStatus status;
  std::atomic<bool> cancel{false};

  constexpr const char* kSwitches[] = {"ASYNC_SAMPLES",      "ASYNC_FUSED_COMMIT", "ASYNC_ACTIVE_QUEUE",
                                       "ASYNC_PACKED_QUEUE", "ASYNC_PHASE_PAIR",   "ASYNC_FRESH_SPLIT",
                                       "ASYNC_MATTE_STATE_ELISION", "ASYNC_ELIDE_COMPLETED_STORE",
                                       "ASYNC_STATIC_STATE"};
  auto render = [&](const std::map<std::string, std::string>& env, const std::string& name) {
    std::vector<std::unique_ptr<EnvGuard>> guards;
    for (const char* word : kSwitches) {
      const auto it = env.find(word);
      guards.push_back(std::make_unique<EnvGuard>((std::string("BRELMANTO_") + word).c_str(),
                                                  it == env.end() ? nullptr : it->second.c_str()));
    }
    const auto out = dir / (name + ".png");
    auto r = run_export_job(renderer, source, p, out, status, cancel, kExportFormatPng, ExportJobOptions{});
    EXPECT_TRUE(r.ok()) << name << ": " << (r ? "" : r.error());
    return raw_pixels(out);
  };
  const std::string batch = render({}, "batch");
  ASSERT_EQ(batch.size(), 48u * 36u * 4u);
  // Same random table, same samples: only the order of float operations differs. Separate and fused
  // commit, the active queue as points (fused) and packed (separate commit), the program pairs and
  // the state elisions.
  const struct {
    const char* name;
    std::map<std::string, std::string> env;
  } variants[] = {
      {"separate", {{"ASYNC_SAMPLES", "on"}}},
      {"fused", {{"ASYNC_SAMPLES", "on"}, {"ASYNC_FUSED_COMMIT", "on"}}},
      {"points", {{"ASYNC_SAMPLES", "on"}, {"ASYNC_FUSED_COMMIT", "on"}, {"ASYNC_ACTIVE_QUEUE", "on"}}},
      {"packed", {{"ASYNC_SAMPLES", "on"}, {"ASYNC_ACTIVE_QUEUE", "on"}, {"ASYNC_PACKED_QUEUE", "on"}}},
      {"fresh-split", {{"ASYNC_SAMPLES", "on"}, {"ASYNC_FUSED_COMMIT", "on"}, {"ASYNC_FRESH_SPLIT", "on"}}},
      {"phase-pair", {{"ASYNC_SAMPLES", "on"}, {"ASYNC_FUSED_COMMIT", "on"}, {"ASYNC_PHASE_PAIR", "on"}}},
      {"matte-elision", {{"ASYNC_SAMPLES", "on"}, {"ASYNC_FUSED_COMMIT", "on"}, {"ASYNC_MATTE_STATE_ELISION", "on"}}},
      {"completed-store-elision",
       {{"ASYNC_SAMPLES", "on"}, {"ASYNC_FUSED_COMMIT", "on"}, {"ASYNC_ELIDE_COMPLETED_STORE", "on"}}},
  };
  for (const auto& v : variants) {
    const std::string async = render(v.env, v.name);
    ASSERT_EQ(async.size(), batch.size()) << v.name;
    EXPECT_LE(worst_difference(batch, async), 2) << v.name;
  }

  // With the shadow-catcher matte (two more state layers, which the matte elision gates).
  p.exportShadow = true;
  p.shadowPadding = 20.0f;
  const std::string matte_batch = render({}, "matte-batch");
  ASSERT_EQ(matte_batch.size(), 68u * 56u * 4u);
  for (const char* elision : {"off", "on"}) {
    const std::string async = render(
        {{"ASYNC_SAMPLES", "on"}, {"ASYNC_FUSED_COMMIT", "on"}, {"ASYNC_MATTE_STATE_ELISION", elision}},
        std::string("matte-") + elision);
    ASSERT_EQ(async.size(), matte_batch.size()) << elision;
    EXPECT_LE(worst_difference(matte_batch, async), 2) << elision;
  }
  p.exportShadow = false;

  // The scheduler itself takes the later samples: its own limit of 256 samples per pixel ends the export.
  EnvGuard a("BRELMANTO_ASYNC_SAMPLES", "on");
  p.samples = 300;
  auto r = run_export_job(renderer, source, p, dir / "many.png", status, cancel, kExportFormatPng, ExportJobOptions{});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "独立采样首版仅支持2至256采样");
}

// The export performance report the run left in `folder`.
nlohmann::json export_report(const std::filesystem::path& folder) {
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().filename().string().rfind("Brelmanto-export-performance-", 0) == 0) {
      return nlohmann::json::parse(test::read_file(entry.path()));
    }
  }
  return nullptr;
}

// Draw activity of the independent-sample draws: the first draw step of every call is measured unless
// the switch is "off", "on" measures every step, and every measured draw counts the whole block as
// its capacity, all of it eligible in the first step (every pixel starts its second sample).
TEST_F(SourceAsyncExport, DrawActivityIsSampledPerCall) {
  GlRenderer& renderer = *owned_;
  constexpr std::uint64_t kPixels = 48 * 36;

  EnvGuard async("BRELMANTO_ASYNC_SAMPLES", "on");
  EnvGuard tmp("TMPDIR", nullptr);
  auto activity = [&](const char* mode) -> nlohmann::json {
    EnvGuard guard("BRELMANTO_DRAW_ACTIVITY", mode);
    const auto folder = dir / (std::string("activity-") + (mode ? mode : "unset"));
    std::filesystem::create_directories(folder);
    EnvGuard to("TMPDIR", folder.c_str());
    SharedStatus status;
    std::atomic<bool> cancel{false};
    auto r = run_export_job(renderer, source, p, folder / "out.png", status, cancel, kExportFormatPng,
                            ExportJobOptions{});
    EXPECT_TRUE(r.ok()) << (r ? "" : r.error());
    const nlohmann::json report = export_report(folder);
    EXPECT_TRUE(report.is_object()) << (mode ? mode : "unset");
    return report.is_object() ? report["draw_activity"] : nlohmann::json::object();
  };

  const nlohmann::json off = activity("off");
  EXPECT_EQ(off["measured_draws"], 0u);
  EXPECT_EQ(off["pixel_capacity"], 0u);
  EXPECT_EQ(off["active_pixels"], 0u);

  for (const char* mode : {static_cast<const char*>(nullptr), "sample", "on"}) {
    const nlohmann::json a = activity(mode);
    const char* name = mode ? mode : "unset";
    const std::uint64_t measured = a["measured_draws"].get<std::uint64_t>();
    EXPECT_GE(measured, 1u) << name;
    EXPECT_EQ(a["pixel_capacity"].get<std::uint64_t>(), measured * kPixels) << name;
    EXPECT_GE(a["active_pixels"].get<std::uint64_t>(), kPixels) << name;
    EXPECT_LE(a["active_pixels"].get<std::uint64_t>(), measured * kPixels) << name;
  }
}

}  // namespace
}  // namespace brelmanto
