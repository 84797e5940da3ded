// A small geographic bilinear export at source precision with the GPU diagnostics switched on
// completes and writes their counters into the export performance report.
#include <epoxy/gl.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "export/export_job.h"
#include "export/export_test_util.h"
#include "import/raster.h"
#include "support/gl_test_context.h"

namespace brelmanto {
namespace {

using nlohmann::json;

// Exports a small rough terrain through the whole export job with different diagnostic environment
// switches set, then checks the counters in the JSON report the job leaves behind. The fixture
// writes the terrain as text, converts it with gdal_translate, imports it and uploads it to one
// renderer shared by the runs of a test. Each run points TMPDIR at a folder of its own, sets its
// switches, exports, clears the switches and parses the report from that folder. Environment
// variables are process-wide, so the fixture clears the switches listed here before and after each
// test and puts TMPDIR back.
constexpr const char* kSwitches[] = {"BRELMANTO_WALK_PROFILE", "BRELMANTO_WALK_CAPTURE", "BRELMANTO_WALK_CLOCK",
                                     "BRELMANTO_VISIBILITY_PROBE", "BRELMANTO_INTEGRATION_WORK"};

// Takes the first entry whose name starts with the prefix, so the folder should hold the report of
// one run only. With no match the nullptr becomes a JSON null, which callers detect with
// is_object() or is_null().
json export_report(const std::filesystem::path& folder) {
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().filename().string().rfind("Brelmanto-export-performance-", 0) == 0) {
      return json::parse(test::read_file(entry.path()));
    }
  }
  return nullptr;
}

// Uses at(), which throws on a missing key, so a renamed counter fails the test instead of
// counting as 0.
std::uint64_t sum_of(const json& object, std::initializer_list<const char*> keys) {
  std::uint64_t sum = 0;
  for (const char* k : keys) sum += object.at(k).get<std::uint64_t>();
  return sum;
}

class DiagnosticsExport : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(testing::ensure_gl_context(), "");
    auto created = create_gl_renderer(default_renderer_hooks());
    ASSERT_TRUE(created.ok()) << created.error();
    renderer_ = std::move(*created);
    // Rough terrain, so that shadow rays walk and hit.
    std::string asc = "ncols 48\nnrows 40\nxllcorner 5.0\nyllcorner 49.0\ncellsize 0.025\n";
    for (std::uint32_t y = 0; y < 40; ++y) {
      // Heights run from 100 to 310 with steep jumps between neighbours: in row 0, column 5 gives
      // 100 + 185 = 285 and column 6 gives 100 + 222 % 211 = 111.
      for (std::uint32_t x = 0; x < 48; ++x) asc += std::to_string(100 + (x * 37 + y * 23) % 211) + " ";
      asc += "\n";
    }
    test::write_file(dir_ / "dem.asc", asc);
    const auto tif = dir_ / "dem.tif";
    // The text grid carries no coordinate system, so the conversion assigns EPSG:4326; that makes
    // the source geographic.
    ASSERT_TRUE(test::run_command("gdal_translate -q -ot Int16 -a_srs EPSG:4326 " +
                                  test::shell_quote((dir_ / "dem.asc").string()) + " " +
                                  test::shell_quote(tif.string())));
    auto source = import_source(tif);
    ASSERT_TRUE(source.ok()) << source.error();
    source_ = std::move(*source);
    ASSERT_TRUE(upload_heightmap(*renderer_, *source_).ok());
    // An empty optional records that TMPDIR was unset, which TearDown must tell apart from a
    // variable set to an empty string.
    if (const char* old = std::getenv("TMPDIR")) old_tmp_ = old;
    // Switches inherited from the shell would otherwise turn instruments on in the run that
    // expects them disabled.
    for (const char* name : kSwitches) ::unsetenv(name);
  }
  void TearDown() override {
    for (const char* name : kSwitches) ::unsetenv(name);
    if (old_tmp_) {
      ::setenv("TMPDIR", old_tmp_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

  // Runs the export with the switches given and returns its report (null when none was written).
  json run(const std::string& name, std::vector<const char*> switches, bool expect_ok = true) {
    // The switches stay set for the duration of the export and are removed right after it, so a
    // second run in the same test starts without them. This also covers names outside kSwitches,
    // such as the async samples switch.
    for (const char* s : switches) ::setenv(s, "on", 1);
    const auto folder = dir_ / name;
    // A separate folder per run name keeps export_report() from picking up the report of an
    // earlier run.
    std::filesystem::create_directories(folder);
    ::setenv("TMPDIR", folder.c_str(), 1);
    RenderParams p = render_params_default();
    // The output has the same 48 x 40 size as the source grid, which suits an export at source
    // scale.
    p.width = 48;
    p.height = 40;
    // Two samples are needed by the integration work test, which counts what runs after the first
    // sample.
    p.samples = 2;
    p.maxBounces = 1;
    p.exportTerrainScale = "source";
    p.exportOrthographic = true;
    p.outputBitDepth = 8;
    SharedStatus status;
    std::atomic<bool> cancel{false};
    auto out = run_export_job(*renderer_, *source_, p, dir_ / (name + ".png"), status, cancel, kExportFormatPng);
    for (const char* s : switches) ::unsetenv(s);
    if (expect_ok) {
      EXPECT_TRUE(out.ok()) << name << ": " << out.error();
    } else {
      EXPECT_FALSE(out.ok()) << name;
      // EXPECT_FALSE does not stop the function, so the result is tested again before its error is
      // read. The text is kept in a member because run() returns the report.
      if (!out.ok()) error_ = out.error();
    }
    return export_report(folder);
  }

  // Members are destroyed in reverse order, so the renderer outlives the source and the scratch
  // folder.
  std::unique_ptr<GlRenderer> renderer_;
  std::optional<ElevationSource> source_;
  test::ScratchDir dir_;
  std::optional<std::string> old_tmp_;
  std::string error_;
};

TEST_F(DiagnosticsExport, WithoutSwitchesTheInstrumentsAreDisabled) {
  const json report = run("plain", {});
  ASSERT_TRUE(report.is_object());
  // Comparing the whole object also proves that a disabled instrument writes no field besides the
  // flag.
  EXPECT_EQ(report["walk_profile"], json({{"enabled", false}}));
  EXPECT_EQ(report["visibility_probe"], json({{"enabled", false}}));
}

TEST_F(DiagnosticsExport, WalkProfileCountsSampledWalks) {
  // Plain batches, and batches of phase rounds whose phase programs carry the counters too.
  for (const bool phases : {false, true}) {
    SCOPED_TRACE(phases ? "phase queue" : "plain");
    // This switch is set around run() and not passed to it, so the same switch list serves both
    // rounds. It is not in kSwitches, so it has to be unset here before the first assertion that
    // can leave the test.
    if (phases) ::setenv("BRELMANTO_PHASE_QUEUE", "on", 1);
    const json report = run(phases ? "profile_phases" : "profile", {"BRELMANTO_WALK_PROFILE"});
    ::unsetenv("BRELMANTO_PHASE_QUEUE");
    ASSERT_TRUE(report.is_object());
    const json& w = report["walk_profile"];
    EXPECT_EQ(w["enabled"], true);
    // This is the size with the profile alone; the capture and integration work tests expect
    // larger readbacks, so a change to the base layout affects all three.
    EXPECT_EQ(w["readback_bytes"], 160);
    EXPECT_EQ(w["clock"]["enabled"], false);
    for (const char* scope : {"world", "shadow"}) {
      EXPECT_GT(w[scope]["new_queries"].get<std::uint64_t>(), 0u) << scope;
      EXPECT_GT(w[scope]["visited_nodes"].get<std::uint64_t>(), 0u) << scope;
    }
    // Pages start absent, so the first walks of the sampled pixels yield on a page fault.
    EXPECT_GT(w["world"]["page_fault_yields"].get<std::uint64_t>(), 0u);
  }
}

TEST_F(DiagnosticsExport, CaptureAndClockRecordTheirWalks) {
  const json report = run("capture", {"BRELMANTO_WALK_PROFILE", "BRELMANTO_WALK_CAPTURE", "BRELMANTO_WALK_CLOCK"});
  ASSERT_TRUE(report.is_object());
  const json& w = report["walk_profile"];
  EXPECT_EQ(w["readback_bytes"], 426176);
  const json& capture = w["capture"];
  EXPECT_EQ(capture["valid"], true);
  ASSERT_GT(capture["records"].size(), 0u);
  // Equality means that no attempted record was dropped. The next check ties the same number to
  // the profile counters, summed over world and shadow walks.
  EXPECT_EQ(capture["attempted_invocations"], capture["records"].size());
  EXPECT_EQ(capture["attempted_invocations"].get<std::uint64_t>(),
            w["world"]["selected_pixel_query_invocations"].get<std::uint64_t>() +
                w["shadow"]["selected_pixel_query_invocations"].get<std::uint64_t>());
  bool some_completed = false;
  for (const json& r : capture["records"]) {
    // Exactly one of the two flags must be set: a recorded walk either ran to its end or stopped
    // to be resumed.
    EXPECT_NE(r["completed"], r["yielded"]);
    some_completed = some_completed || r["completed"] == true;
    EXPECT_EQ(r["input_float_bits"].size(), 8u);
  }
  // Without this, a capture made up only of interrupted walks would satisfy the checks in the
  // loop.
  EXPECT_TRUE(some_completed);

  const json& clock = w["clock"];
  EXPECT_EQ(clock["enabled"], true);
  // Pixel (0, 0) is always clock-selected: its light set-up and walks are timed.
  EXPECT_GT(clock["gen_light"]["measured_invocations"].get<std::uint64_t>(), 0u);
  EXPECT_GT(clock["world"]["measured_invocations"].get<std::uint64_t>(), 0u);
  EXPECT_GT(clock["empty_pair"]["measured_invocations"].get<std::uint64_t>(), 0u);
}

TEST_F(DiagnosticsExport, VisibilityProbeClassifiesSampledWalks) {
  const json report = run("probe", {"BRELMANTO_VISIBILITY_PROBE"});
  ASSERT_TRUE(report.is_object());
  const json& v = report["visibility_probe"];
  EXPECT_EQ(v["enabled"], true);
  EXPECT_EQ(v["valid_readback"], true);
  EXPECT_GT(v["gpu_memory_bytes"].get<std::uint64_t>(), 240u);
  const json& world = v["world"];
  const std::uint64_t classified = sum_of(world["classification"], {"clear", "occluded", "unknown"});
  // The balance at the end of the test would hold trivially with 0 on both sides, so some walks
  // must have been classified.
  EXPECT_GT(classified, 0u);
  EXPECT_GT(world["original_visited_nodes"].get<std::uint64_t>(), 0u);
  // Every classified walk either finished (one matrix cell) or was interrupted.
  std::uint64_t finished = 0;
  for (const json& row : world["original_result_matrix"]) finished += row[0].get<std::uint64_t>() + row[1].get<std::uint64_t>();
  // For example, 5 clear, 3 occluded and 2 unknown make 10 classified walks; if the matrix cells
  // add up to 7, the interrupted counts must add up to 3.
  EXPECT_EQ(finished + sum_of(world["interrupted"], {"clear", "occluded", "unknown"}), classified);
}

// GL names alive in the context (buffers and textures).
std::pair<std::vector<GLuint>, std::vector<GLuint>> live_names() {
  std::pair<std::vector<GLuint>, std::vector<GLuint>> live;
  // Checks names 1 to 4095 in ascending order, so two results compare directly. Names from 4096 up
  // are not seen, and a generated name that was never bound does not count as alive.
  for (GLuint n = 1; n < 4096; ++n) {
    if (glIsBuffer(n)) live.first.push_back(n);
    if (glIsTexture(n)) live.second.push_back(n);
  }
  return live;
}

TEST_F(DiagnosticsExport, TeardownDeletesTheDiagnosticBuffers) {
  const std::vector<const char*> all = {"BRELMANTO_WALK_PROFILE", "BRELMANTO_WALK_CAPTURE",
                                        "BRELMANTO_VISIBILITY_PROBE"};
  // The first run lets objects that outlive an export come into being. Only then is the set of
  // names recorded, so any name added by the second run is one that the export did not release.
  ASSERT_TRUE(run("warm", all).is_object());
  const auto before = live_names();
  ASSERT_TRUE(run("again", all).is_object());
  EXPECT_EQ(live_names(), before);
}

TEST_F(DiagnosticsExport, IntegrationWorkCountsIndependentSamples) {
  // The async samples switch is left out on purpose here, so the export must refuse with a message
  // naming both required switches, and no report may appear.
  json report = run("work_alone", {"BRELMANTO_WALK_PROFILE", "BRELMANTO_INTEGRATION_WORK"}, false);
  EXPECT_EQ(error_, "IntegrationWork需要WalkProfile=on与AsyncSamples=on");
  EXPECT_TRUE(report.is_null());

  report = run("work", {"BRELMANTO_WALK_PROFILE", "BRELMANTO_INTEGRATION_WORK", "BRELMANTO_ASYNC_SAMPLES"});
  ASSERT_TRUE(report.is_object());
  const json& w = report["walk_profile"];
  // The work counters add 88 bytes to the 160 of the profile alone.
  EXPECT_EQ(w["readback_bytes"], 248);
  const json& work = w["integration_work"];
  EXPECT_EQ(work["valid"], true);
  // The samples after the first run as independent samples of the sampled pixels.
  EXPECT_GT(work["fragment_invocations"].get<std::uint64_t>(), 0u);
  EXPECT_GT(work["rs_run_calls"].get<std::uint64_t>(), 0u);
  EXPECT_GT(work["world_phase_entries"].get<std::uint64_t>(), 0u);
}

}  // namespace
}  // namespace brelmanto
