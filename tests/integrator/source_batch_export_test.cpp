// A source-precision orthographic export whose later samples go through GPU sample batches (plain step
// rounds, or phase rounds drawn or dispatched from the phase queue) writes the same image as one whose
// every sample goes through the work-block integrator.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "export/export_job.h"
#include "export/export_test_util.h"
#include "import/raster.h"
#include "support/gl_test_context.h"

namespace brelmanto {
namespace {

// The first line of the paging progress log the run left in `folder` (the prepared session).
nlohmann::json prepared_snapshot(const std::filesystem::path& folder) {
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().filename().string().rfind("Brelmanto-paging-progress-", 0) == 0) {
      const std::string text = test::read_file(entry.path());
      return nlohmann::json::parse(text.substr(0, text.find('\n')));
    }
  }
  return nullptr;
}

TEST(SourceBatchExport, BatchedSamplesWriteTheSameImageAsTheWorkBlockPath) {
  ASSERT_EQ(testing::ensure_gl_context(), "");
  auto created = create_gl_renderer(default_renderer_hooks());
  ASSERT_TRUE(created.ok()) << created.error();
  GlRenderer& renderer = **created;
  test::ScratchDir dir;

  const ElevationSource source = test::import_int16_geotiff(dir, test::small_dem_asc());
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(upload_heightmap(renderer, source).ok());

  RenderParams p = render_params_default();
  p.width = 40;
  p.height = 30;
  p.samples = 6;
  p.maxBounces = 1;
  p.exportTerrainScale = "source";
  p.exportOrthographic = true;
  p.outputBitDepth = 16;

  const char* old_tmp = std::getenv("TMPDIR");
  const std::string saved_tmp = old_tmp ? old_tmp : "";
  auto run = [&](const std::string& name) -> nlohmann::json {
    const auto folder = dir / name;
    std::filesystem::create_directories(folder);
    ::setenv("TMPDIR", folder.c_str(), 1);
    SharedStatus status;
    std::atomic<bool> cancel{false};
    auto out = run_export_job(renderer, source, p, dir / (name + ".png"), status, cancel, kExportFormatPng);
    EXPECT_TRUE(out.ok()) << out.error();
    return prepared_snapshot(folder);
  };

  ::setenv("BRELMANTO_SAMPLE_BATCH", "off", 1);
  const nlohmann::json plain = run("plain");
  ::unsetenv("BRELMANTO_SAMPLE_BATCH");
  ASSERT_TRUE(plain.is_object());
  EXPECT_EQ(plain["stage"], "prepared");
  EXPECT_EQ(plain["sample_batch_enabled"], false);
  const std::string expected = test::read_file(dir / "plain.png");
  ASSERT_FALSE(expected.empty());

  // Batches of plain steps, of phase rounds drawn from the phase queue, and of phase rounds dispatched.
  const struct {
    const char* name;
    const char* phase_queue;
    const char* phase_compute;
  } cases[] = {{"batched", nullptr, nullptr}, {"phases", "on", nullptr}, {"phase_compute", "on", "on"}};
  for (const auto& c : cases) {
    if (c.phase_queue) ::setenv("BRELMANTO_PHASE_QUEUE", c.phase_queue, 1);
    if (c.phase_compute) ::setenv("BRELMANTO_PHASE_COMPUTE", c.phase_compute, 1);
    const nlohmann::json prepared = run(c.name);
    ::unsetenv("BRELMANTO_PHASE_QUEUE");
    ::unsetenv("BRELMANTO_PHASE_COMPUTE");
    ASSERT_TRUE(prepared.is_object()) << c.name;
    EXPECT_EQ(prepared["sample_batch_enabled"], true) << c.name;
    EXPECT_TRUE(test::read_file(dir / (std::string(c.name) + ".png")) == expected) << c.name;
  }
  if (old_tmp) {
    ::setenv("TMPDIR", saved_tmp.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

}  // namespace
}  // namespace brelmanto
