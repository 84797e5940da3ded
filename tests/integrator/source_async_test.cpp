// The independent-sample scheduler on the real path tracer: a tiny orthographic export at the
// source's precision renders the same image with independent per-pixel samples as without them.
#include "integrator/source_async.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "export/export_job.h"
#include "export/export_test_util.h"
#include "import/raster.h"
#include "support/gl_test_context.h"
#include "support/renderer_fixture.h"

namespace brelmanto {
namespace {

class EnvGuard {
 public:
  EnvGuard(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1); else ::unsetenv(name);
  }
  ~EnvGuard() {
    if (old_) ::setenv(name_, old_->c_str(), 1); else ::unsetenv(name_);
  }
 private:
  const char* name_;
  std::optional<std::string> old_;
};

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

TEST(SourceAsyncExport, MatchesTheSampleBatchImage) {
  ASSERT_EQ(testing::ensure_gl_context(), "");
  auto created = create_gl_renderer();
  ASSERT_TRUE(created.ok()) << created.error();
  GlRenderer& renderer = **created;
  test::ScratchDir dir;
  const ElevationSource source = georeferenced_source(dir);
  ASSERT_TRUE(upload_heightmap(renderer, source).ok());

  RenderParams p = render_params_default();
  p.width = 48;
  p.height = 36;
  p.samples = 4;
  p.maxBounces = 1;
  p.exportOrthographic = true;
  p.exportTerrainScale = "source";
  SharedStatus status;
  std::atomic<bool> cancel{false};

  auto render = [&](const char* async, const char* fused, const char* queue, const char* packed,
                    const std::string& name, const char* pair_switch = nullptr) {
    EnvGuard a("BRELMANTO_ASYNC_SAMPLES", async);
    EnvGuard f("BRELMANTO_ASYNC_FUSED_COMMIT", fused);
    EnvGuard q("BRELMANTO_ASYNC_ACTIVE_QUEUE", queue);
    EnvGuard k("BRELMANTO_ASYNC_PACKED_QUEUE", packed);
    EnvGuard pair("BRELMANTO_ASYNC_PHASE_PAIR", pair_switch && std::string(pair_switch) == "pair" ? "on" : nullptr);
    EnvGuard split("BRELMANTO_ASYNC_FRESH_SPLIT", pair_switch && std::string(pair_switch) == "split" ? "on" : nullptr);
    const auto out = dir / name;
    auto r = run_export_job(renderer, source, p, out, status, cancel, kExportFormatPng, ExportJobOptions{});
    EXPECT_TRUE(r.ok()) << name << ": " << (r ? "" : r.error());
    return raw_pixels(out);
  };
  const std::string batch = render(nullptr, nullptr, nullptr, nullptr, "batch.png");
  ASSERT_EQ(batch.size(), 48u * 36u * 4u);
  // Same random table, same samples: only the order of float operations differs. Separate and fused
  // commit, the active queue as points (fused) and packed (separate commit), and the program pairs.
  const struct {
    const char *fused, *queue, *packed, *name, *pair;
  } variants[] = {{"off", nullptr, nullptr, "separate", nullptr},
                  {"on", nullptr, nullptr, "fused", nullptr},
                  {"on", "on", nullptr, "points", nullptr},
                  {nullptr, "on", "on", "packed", nullptr},
                  {"on", nullptr, nullptr, "fresh-split", "split"},
                  {"on", nullptr, nullptr, "phase-pair", "pair"}};
  for (const auto& v : variants) {
    const std::string async = render("on", v.fused, v.queue, v.packed, std::string(v.name) + ".png", v.pair);
    ASSERT_EQ(async.size(), batch.size()) << v.name;
    int worst = 0;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      worst = std::max(worst, std::abs(static_cast<int>(static_cast<unsigned char>(batch[i])) -
                                       static_cast<int>(static_cast<unsigned char>(async[i]))));
    }
    EXPECT_LE(worst, 2) << v.name;
  }

  // The scheduler itself takes the later samples: its own limit of 256 samples per pixel ends the export.
  EnvGuard a("BRELMANTO_ASYNC_SAMPLES", "on");
  p.samples = 300;
  auto r = run_export_job(renderer, source, p, dir / "many.png", status, cancel, kExportFormatPng, ExportJobOptions{});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "独立采样首版仅支持2至256采样");
}

}  // namespace
}  // namespace brelmanto
