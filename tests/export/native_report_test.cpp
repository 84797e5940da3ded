// The native performance report: its object, its file, and the export job writing it.
#include "export/native_report.h"

#include <unistd.h>

#include <cmath>
#include <limits>

#include "support/diagnostics_test_util.h"
#include "export/export_job.h"
#include "support/gl_test_context.h"
#include "support/renderer_fixture.h"

namespace brelmanto {
namespace {

using nlohmann::json;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

class NativeReportTest : public test::DiagnosticsFolderTest {};

// The durations are sums of powers of two, so the differences the tests expect are exact and can
// be compared with plain equality. The outcome is left unset, which lets a test see the default of
// ExportTimings.
ExportTimings sample_timings() {
  ExportTimings t;
  t.session_id = "4242-1765000000123456789";
  // A fixed start lets a caller pick the end time itself, so the total does not depend on how fast
  // the test runs.
  t.started = std::chrono::steady_clock::time_point(std::chrono::seconds(100));
  t.parameters = json{{"samples", 4}, {"width", 64}};
  t.preparation_wall_seconds = 0.25;
  t.render_callbacks_wall_seconds = 2.0;
  t.output_readback_wall_seconds = 0.5;
  t.thumbnail_wall_seconds = 0.125;
  t.writer_including_callbacks_wall_seconds = 3.5;
  return t;
}

TEST_F(NativeReportTest, ObjectHoldsEveryTimeWithResidualAndTotal) {
  ExportTimings t = sample_timings();
  const auto now = t.started + std::chrono::milliseconds(4500);
  const json r = build_native_performance_report(t, now);
  EXPECT_EQ(r["build_identity"], "D055-profile-20261110");
  EXPECT_EQ(r["diagnostic_test"], false);
  // The writer's 3.5 s less the 2.0 s spent in render callbacks. Readback and thumbnail times are
  // not subtracted, because the intervals overlap.
  EXPECT_EQ(r["encoding_and_write_residual_wall_seconds"], 1.5);
  // Nothing set the outcome, so this is the initial value: a job that stops before recording
  // another outcome is reported as failed in preparation.
  EXPECT_EQ(r["outcome"], "preparation_failed");
  EXPECT_EQ(r["output_readback_wall_seconds"], 0.5);
  EXPECT_EQ(r["parameters"], t.parameters);
  EXPECT_EQ(r["preparation_wall_seconds"], 0.25);
  EXPECT_EQ(r["render_callbacks_wall_seconds"], 2.0);
  EXPECT_EQ(r["session_id"], t.session_id);
  EXPECT_EQ(r["thumbnail_wall_seconds"], 0.125);
  EXPECT_EQ(r["timing_scope"],
            "Overlapping CPU wall intervals; readback includes GPU wait and display conversion. Writer residual "
            "excludes callbacks but combines encoding and file IO; not pure disk time.");
  EXPECT_EQ(r["total_wall_seconds"], 4.5);
  EXPECT_EQ(r["writer_including_callbacks_wall_seconds"], 3.5);
  // The thirteen keys are the ones compared above. A key added to the report fails here until the
  // test covers it.
  EXPECT_EQ(r.size(), 13u);

  // Any value of the test-source switch, also "off", marks the report.
  ::setenv("BRELMANTO_TEST_SOURCE", "off", 1);
  // The first report in this test had false here, so the switch is read on each build and not
  // remembered from the first one.
  EXPECT_EQ(build_native_performance_report(t, now)["diagnostic_test"], true);
}

// Each case goes through writer minus callbacks: 1 - 2 is -1 and becomes 0, NaN - 1 and inf - inf
// are NaN and become 0, 1 - inf is -inf and becomes 0. Just inf - 1 stays infinite, and that is
// reported as null.
TEST_F(NativeReportTest, ResidualNeverNegativeAndNonFiniteTimesAreNull) {
  struct Case {
    double writer, callbacks;
    // Held as json so that one table can expect either a number or null.
    json residual;
  };
  for (const Case& c : {Case{1.0, 2.0, 0.0}, Case{kNaN, 1.0, 0.0}, Case{kInf, kInf, 0.0}, Case{kInf, 1.0, nullptr},
                        Case{1.0, kInf, 0.0}, Case{2.0, 2.0, 0.0}}) {
    ExportTimings t = sample_timings();
    t.writer_including_callbacks_wall_seconds = c.writer;
    t.render_callbacks_wall_seconds = c.callbacks;
    const json r = build_native_performance_report(t, t.started);
    EXPECT_EQ(r["encoding_and_write_residual_wall_seconds"], c.residual) << c.writer << " " << c.callbacks;
  }
  ExportTimings t = sample_timings();
  t.preparation_wall_seconds = kNaN;
  t.thumbnail_wall_seconds = -kInf;
  const json r = build_native_performance_report(t, t.started);
  // A json number holding NaN does not count as null, so this passes only if the builder replaces
  // the value itself and does not leave it to the text output.
  EXPECT_TRUE(r["preparation_wall_seconds"].is_null());
  EXPECT_TRUE(r["thumbnail_wall_seconds"].is_null());
  EXPECT_EQ(r["total_wall_seconds"], 0.0);
}

TEST_F(NativeReportTest, FileIsPrettyPrintedSortedAndNeverReplacesAnother) {
  ExportTimings t = sample_timings();
  t.outcome = "写入失败";
  // The json library throws by default when it prints a string that is not valid UTF-8, so this
  // value would cost the whole report if the writer did not ask for replacement.
  t.parameters = json{{"source", std::string("dem\xff.tif")}};  // a path that is not UTF-8
  const std::string name = "Brelmanto-native-performance-" + t.session_id;
  { std::ofstream(folder_ / (name + ".json")) << std::string(5000, 'x'); }  // a file of the same name
  write_native_performance_report(t);
  // The taken name gets the suffix -1 before its extension. It is listed first because '-' sorts
  // before '.'.
  ASSERT_EQ(names(), (std::vector<std::string>{name + "-1.json", name + ".json"}));
  EXPECT_EQ(read(folder_ / (name + ".json")), std::string(5000, 'x'));
  const auto path = folder_ / (name + "-1.json");
  // Readable and writable by the owner alone, since the report carries source paths.
  EXPECT_EQ(mode(path), 0600u);
  const std::string text = read(path);
  // These 36 characters fix the two-space indent and the alphabetical order at once, as
  // build_identity is the first key in that order.
  EXPECT_EQ(text.substr(0, 36), "{\n  \"build_identity\": \"D055-profile-");
  EXPECT_EQ(text.back(), '}');
  EXPECT_NE(text.find("\n  \"outcome\": \"写入失败\",\n"), std::string::npos);
  EXPECT_NE(text.find("\"render_callbacks_wall_seconds\": 2.0,"), std::string::npos);
  EXPECT_LT(text.find("\"encoding_and"), text.find("\"outcome\""));
  EXPECT_LT(text.find("\"timing_scope\""), text.find("\"total_wall_seconds\""));
  const json back = json::parse(text);
  // The byte FF came back as EF BF BD, which is U+FFFD, the replacement character. The text around
  // it is kept.
  EXPECT_EQ(back["parameters"]["source"], "dem\xEF\xBF\xBD.tif");
  EXPECT_EQ(back["session_id"], t.session_id);

  // A session id that could name a file elsewhere writes nothing.
  t.session_id = "../x";
  write_native_performance_report(t);
  EXPECT_EQ(names().size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(folder_.parent_path() / "x.json"));
}

// The export job writes the report as its last step for every run past its checks.
TEST_F(NativeReportTest, EveryExportRunLeavesItsReport) {
  auto renderer = testing::make_probe_renderer(std::make_shared<testing::ProbeState>());
  ASSERT_TRUE(renderer);
  ElevationSource source = testing::make_source(16, 12, [](std::uint32_t x, std::uint32_t y) {
    return 0.2f + 0.05f * static_cast<float>((x + y) % 7);
  });
  ASSERT_TRUE(upload_heightmap(*renderer, source).ok());
  SharedStatus status;
  std::atomic<bool> cancel{false};
  RenderParams p = render_params_default();
  p.width = 20;
  p.height = 12;
  p.samples = 1;
  p.maxBounces = 1;
  p.exportTerrainScale = "preview";

  // Session ids begin with the process id and a dash, so this prefix picks the reports of this
  // process. Each call reads the folder afresh.
  auto reports = [&] {
    std::vector<json> out;
    for (const auto& name : names()) {
      if (name.rfind("Brelmanto-native-performance-" + std::to_string(::getpid()) + "-", 0) == 0) {
        out.push_back(json::parse(read(folder_ / name)));
      }
    }
    return out;
  };

  // A cancel already requested ends the job before timing begins: no report.
  cancel = true;
  EXPECT_FALSE(run_export_job(*renderer, source, p, folder_ / "a.png", status, cancel, kExportFormatPng).ok());
  EXPECT_EQ(reports().size(), 0u);
  // The job holds the flag by reference, so it must be cleared here or the next run would end at
  // once too.
  cancel = false;

  auto done = run_export_job(*renderer, source, p, folder_ / "a.png", status, cancel, kExportFormatPng);
  ASSERT_TRUE(done.ok()) << done.error();
  auto got = reports();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["outcome"], "completed");
  EXPECT_EQ(got[0]["parameters"]["width"], 20);
  EXPECT_GT(got[0]["writer_including_callbacks_wall_seconds"].get<double>(), 0.0);
  // The writer's interval lies inside the job's, so it cannot be longer than the total.
  EXPECT_GE(got[0]["total_wall_seconds"].get<double>(), got[0]["writer_including_callbacks_wall_seconds"].get<double>());
  // The file name is built from the session id, with no suffix while that name is free.
  EXPECT_EQ(mode(folder_ / ("Brelmanto-native-performance-" + got[0]["session_id"].get<std::string>() + ".json")),
            0600u);

  // A failure during preparation still reports, with the time spent so far.
  ElevationSource file_source = source;
  file_source.path = folder_ / "heights.png";
  p.exportTerrainScale = "eighth";
  auto failed = run_export_job(*renderer, file_source, p, folder_ / "b.png", status, cancel, kExportFormatPng);
  ASSERT_FALSE(failed.ok());
  got = reports();
  ASSERT_EQ(got.size(), 2u);  // a second file: the session ids differ
  // Which of the two files is listed first does not matter: the one that is not completed is the
  // failed run.
  const json& prep = got[0]["outcome"] == "completed" ? got[1] : got[0];
  EXPECT_EQ(prep["outcome"], "preparation_failed");
  EXPECT_GT(prep["preparation_wall_seconds"].get<double>(), 0.0);
  EXPECT_LE(prep["preparation_wall_seconds"].get<double>(), prep["total_wall_seconds"].get<double>());
  // The run ended before any block was asked for, so the callback time keeps its initial zero
  // while the preparation time is already filled in.
  EXPECT_EQ(prep["render_callbacks_wall_seconds"], 0.0);
  EXPECT_GE(prep["total_wall_seconds"].get<double>(), 0.0);
}

}  // namespace
}  // namespace brelmanto
