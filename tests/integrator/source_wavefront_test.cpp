// The four-lane wavefront end to end: a small orthographic export at the source's precision with
// BRELMANTO_SAMPLE_WAVEFRONT=4 completes and matches the same export through the batch scheduler;
// and the region renderer's preconditions.
#include "integrator/source_wavefront.h"

#include <epoxy/gl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "export/export_job.h"
#include "export/export_test_util.h"
#include "import/raster.h"
#include "support/gl_test_context.h"
#include "viewport/gl_renderer.h"

namespace brelmanto {
namespace {

TEST(WavefrontTile, PreconditionsOfTheRegionRenderer) {
  const std::string refused = "四路样本候选要求Bilinear地理image积分器且首样本已完成";
  struct Case {
    std::uint32_t target, done;
    const char* surface;
    bool image;
    std::string expected;  // the remaining count, or the message
  } cases[] = {
      {2, 1, "bilinear", true, "1"},
      {256, 1, "bilinear", true, "255"},
      {257, 1, "bilinear", true, "wavefront samples exceed 256"},
      {1, 1, "bilinear", true, refused},
      {4, 0, "bilinear", true, refused},
      {4, 2, "bilinear", true, refused},
      {4, 1, "bicubic", true, refused},
      {4, 1, "bilinear", false, refused},
      {300, 2, "bilinear", true, refused},
  };
  for (const Case& c : cases) {
    auto r = wavefront_remaining_samples(c.target, c.done, c.surface, c.image);
    EXPECT_EQ(r.ok() ? std::to_string(*r) : r.error(), c.expected) << c.target << " " << c.done << " " << c.surface;
  }
}

// Every GL object name in use (the low names are enough for these small exports).
struct LiveObjects {
  std::vector<GLuint> textures, programs, buffers;
  std::int64_t count() const { return std::int64_t(textures.size() + programs.size() + buffers.size()); }
};
LiveObjects live_objects() {
  LiveObjects live;
  for (GLuint n = 1; n < 4096; ++n) {
    if (glIsTexture(n)) live.textures.push_back(n);
    if (glIsProgram(n)) live.programs.push_back(n);
    if (glIsBuffer(n)) live.buffers.push_back(n);
  }
  return live;
}

class EnvScope {
 public:
  explicit EnvScope(std::vector<std::pair<std::string, std::string>> values) : values_(std::move(values)) {
    for (const auto& [name, value] : values_) ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~EnvScope() {
    for (const auto& [name, value] : values_) ::unsetenv(name.c_str());
  }

 private:
  std::vector<std::pair<std::string, std::string>> values_;
};

// The newest export performance report of this process.
nlohmann::json latest_export_report() {
  const std::string prefix = "Brelmanto-export-performance-" + std::to_string(::getpid()) + "-";
  std::filesystem::path newest;
  std::filesystem::file_time_type newest_time{};
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::temp_directory_path())) {
    const std::string name = e.path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    if (newest.empty() || e.last_write_time() >= newest_time) {
      newest = e.path();
      newest_time = e.last_write_time();
    }
  }
  if (newest.empty()) return nullptr;
  auto parsed = nlohmann::json::parse(test::read_file(newest), nullptr, false);
  std::filesystem::remove(newest);
  return parsed;
}

class SourceWavefrontTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(testing::ensure_gl_context(), "");
    auto r = create_gl_renderer();
    ASSERT_TRUE(r.ok()) << r.error();
    renderer = std::move(*r);
    // A 40 x 30 Int16 GeoTIFF in EPSG:4326 with some relief.
    std::string asc = "ncols 40\nnrows 30\nxllcorner 5.0\nyllcorner 49.0\ncellsize 0.025\n";
    for (std::uint32_t y = 0; y < 30; ++y) {
      for (std::uint32_t x = 0; x < 40; ++x) asc += std::to_string(100 + (x * 13 + y * 7) % 97) + " ";
      asc += "\n";
    }
    test::write_file(dir / "dem.asc", asc);
    ASSERT_TRUE(test::run_command("gdal_translate -q -ot Int16 -a_srs EPSG:4326 " +
                                  test::shell_quote((dir / "dem.asc").string()) + " " +
                                  test::shell_quote((dir / "dem.tif").string())));
    auto s = import_source(dir / "dem.tif");
    ASSERT_TRUE(s.ok()) << (s ? "" : s.error());
    source = std::move(*s);
    ASSERT_TRUE(upload_heightmap(*renderer, source).ok());
  }

  RenderParams params(std::uint32_t samples) const {
    RenderParams p = render_params_default();
    p.width = 48;
    p.height = 36;
    p.samples = samples;
    p.maxBounces = 2;
    p.surface = "bilinear";
    p.exportTerrainScale = "source";
    p.exportOrthographic = true;
    p.outputBitDepth = 16;
    return p;
  }

  // The export's RGBA samples (16 bits), band after band, as GDAL reads them.
  Result<std::vector<std::uint16_t>> export_pixels(const RenderParams& p, const std::string& name) {
    const auto tif = dir / (name + ".tif");
    auto done = run_export_job(*renderer, source, p, tif, status, cancel, kExportFormatTiff);
    if (!done) return fail(done.error());
    const auto raw = dir / (name + ".raw");
    if (!test::run_command("gdal_translate -q -of ENVI " + test::shell_quote(tif.string()) + " " +
                           test::shell_quote(raw.string()))) {
      return fail("gdal_translate failed");
    }
    const std::string bytes = test::read_file(raw);
    std::vector<std::uint16_t> out(bytes.size() / 2);
    std::memcpy(out.data(), bytes.data(), out.size() * 2);
    return out;
  }

  test::ScratchDir dir;
  std::unique_ptr<GlRenderer> renderer;
  ElevationSource source;
  SharedStatus status;
  std::atomic<bool> cancel{false};
};

// Two bounces, so that samples differ; the lanes draw the same random numbers as the batch
// scheduler, so the images agree closely.
TEST_F(SourceWavefrontTest, FourSampleExportMatchesTheBatchSchedulerImage) {
  const LiveObjects before_reference = live_objects();
  auto reference = export_pixels(params(4), "reference");
  ASSERT_TRUE(reference.ok()) << reference.error();
  ASSERT_EQ(reference->size(), 48u * 36u * 4u);
  const std::int64_t reference_growth = live_objects().count() - before_reference.count();
  double level = 0.0;
  for (std::uint16_t v : *reference) level += v / 65535.0;
  EXPECT_GT(level / reference->size(), 0.05);  // not a blank image

  const struct {
    const char* label;
    std::vector<std::pair<std::string, std::string>> env;
    const char* partition;
  } modes[] = {
      {"standard", {{"BRELMANTO_SAMPLE_WAVEFRONT", "4"}}, "WORLD / SURFACE / SHADOW / SCATTER"},
      {"pair", {{"BRELMANTO_SAMPLE_WAVEFRONT", "4"}, {"BRELMANTO_WAVEFRONT_PAIR", "on"}}, "WORLD / fused OTHER"},
      {"fused", {{"BRELMANTO_SAMPLE_WAVEFRONT", "4"}, {"BRELMANTO_WAVEFRONT_FUSED", "on"}},
       "fused original state machine"},
  };
  for (const auto& mode : modes) {
    SCOPED_TRACE(mode.label);
    Result<std::vector<std::uint16_t>> wave = fail("");
    const LiveObjects before = live_objects();
    nlohmann::json report;
    {
      EnvScope env(mode.env);
      wave = export_pixels(params(4), mode.label);
      report = latest_export_report();
    }
    ASSERT_TRUE(wave.ok()) << wave.error();
    ASSERT_EQ(wave->size(), reference->size());
    double sum = 0.0, worst = 0.0;
    for (std::size_t i = 0; i < reference->size(); ++i) {
      const double d = std::abs(double((*wave)[i]) - double((*reference)[i])) / 65535.0;
      sum += d;
      worst = std::max(worst, d);
    }
    EXPECT_LT(sum / reference->size(), 0.002);
    EXPECT_LT(worst, 0.05);
    // One block of three lanes, as the performance report tells it.
    const nlohmann::json& w = report["sample_wavefront"];
    EXPECT_EQ(w["enabled"], true);
    EXPECT_EQ(w["blocks"], 1);
    EXPECT_EQ(w["committed_samples"], 3);
    EXPECT_EQ(w["stage_partition"], mode.partition);
    EXPECT_EQ(w["reserved_bytes"], 88080384);
    // Lane state 16 x 48 x 144, the table of 4 rows and the queue of 4 x 1728 paths.
    const std::uint64_t stride = 6 * 16 + 8;
    EXPECT_EQ(w["actual_bytes"], 16u * 48 * 144 + 4 * stride * 4 + 1120 + 16u * 4 * 1728);
    EXPECT_GT(w["submitted_integration_draws"].get<std::uint64_t>(), 3u);
    // Every round of queue draws counts as a phase-queue round of the session.
    EXPECT_GT(report["phase_queue"]["rounds"].get<std::uint64_t>(), 0u);
    // The session's end deleted the lane programs, lane state, queue and table (ten names): the
    // export leaves behind no more than the first export without the switch did.
    EXPECT_LE(live_objects().count() - before.count(), reference_growth);
  }
}

// A 520-pixel-wide export renders a 512-wide tile and an 8-wide edge tile: the lane state and queue
// are rebuilt for the narrower block, the lane programs and the sample table are kept.
TEST_F(SourceWavefrontTest, EdgeTileOfAnotherWidthMatchesToo) {
  RenderParams p = params(3);
  p.width = 520;
  p.height = 8;
  auto reference = export_pixels(p, "wide_reference");
  ASSERT_TRUE(reference.ok()) << reference.error();
  EnvScope env(std::vector<std::pair<std::string, std::string>>{{"BRELMANTO_SAMPLE_WAVEFRONT", "4"}});
  auto wave = export_pixels(p, "wide_wave");
  ASSERT_TRUE(wave.ok()) << wave.error();
  ASSERT_EQ(wave->size(), reference->size());
  double sum = 0.0;
  for (std::size_t i = 0; i < reference->size(); ++i) {
    sum += std::abs(double((*wave)[i]) - double((*reference)[i])) / 65535.0;
  }
  EXPECT_LT(sum / reference->size(), 0.002);
}

// A source two pages wide with a single page slot: the lanes' paths keep meeting the page that is not
// resident, the rounds serve it, and the image still matches.
TEST_F(SourceWavefrontTest, PagesServedBetweenRoundsWithOneSlot) {
  std::string asc = "ncols 700\nnrows 12\nxllcorner 5.0\nyllcorner 49.0\ncellsize 0.001\n";
  for (std::uint32_t y = 0; y < 12; ++y) {
    for (std::uint32_t x = 0; x < 700; ++x) asc += std::to_string(100 + (x * 13 + y * 7) % 97) + " ";
    asc += "\n";
  }
  test::write_file(dir / "wide.asc", asc);
  ASSERT_TRUE(test::run_command("gdal_translate -q -ot Int16 -a_srs EPSG:4326 " +
                                test::shell_quote((dir / "wide.asc").string()) + " " +
                                test::shell_quote((dir / "wide.tif").string())));
  auto wide = import_source(dir / "wide.tif");
  ASSERT_TRUE(wide.ok()) << (wide ? "" : wide.error());
  source = std::move(*wide);
  ASSERT_TRUE(upload_heightmap(*renderer, source).ok());
  RenderParams p = params(4);
  p.width = 70;
  p.height = 6;
  EnvScope cache(std::vector<std::pair<std::string, std::string>>{{"BRELMANTO_PAGE_CACHE_MIB", "1"}});
  auto reference = export_pixels(p, "paged_reference");
  ASSERT_TRUE(reference.ok()) << reference.error();
  EnvScope env(std::vector<std::pair<std::string, std::string>>{{"BRELMANTO_SAMPLE_WAVEFRONT", "4"}});
  auto wave = export_pixels(p, "paged_wave");
  ASSERT_TRUE(wave.ok()) << wave.error();
  const nlohmann::json report = latest_export_report();
  EXPECT_EQ(report["gpu_page_slots"], 1);
  EXPECT_GT(report["page_fault_rounds"].get<std::uint64_t>(), 2u);
  ASSERT_EQ(wave->size(), reference->size());
  double sum = 0.0;
  for (std::size_t i = 0; i < reference->size(); ++i) {
    sum += std::abs(double((*wave)[i]) - double((*reference)[i])) / 65535.0;
  }
  EXPECT_LT(sum / reference->size(), 0.002);
}

// More than 255 samples after the first do not fit the lanes' sample table.
TEST_F(SourceWavefrontTest, TooManySamplesAreRefusedAfterTheFirst) {
  EnvScope env(std::vector<std::pair<std::string, std::string>>{{"BRELMANTO_SAMPLE_WAVEFRONT", "4"}});
  RenderParams p = params(257);
  p.width = 8;
  p.height = 8;
  auto r = export_pixels(p, "many");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "wavefront samples exceed 256");
}

}  // namespace
}  // namespace brelmanto
