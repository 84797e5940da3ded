// The paging progress log: snapshot pacing, the line's object and the file.
#include "diagnostics/progress_log.h"

#include <unistd.h>

#include <limits>

#include "support/diagnostics_test_util.h"

namespace brelmanto {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using Steady = std::chrono::steady_clock;

// Time is simulated: snap passes t0 plus a chosen offset to the writer, so pacing is tested
// without sleeping and elapsed values are exact. The gathering callback counts its calls, which
// shows whether a skipped snapshot also avoided the work of collecting values. Tests change values
// before calling snap, then read the file back either as raw text or as parsed lines through
// logged(). SetUp starts a new log for each test.
class ProgressLogTest : public test::DiagnosticsFolderTest {
 protected:
  void SetUp() override {
    // The base fixture goes first because the log's path is placed in folder_.
    DiagnosticsFolderTest::SetUp();
    // Elapsed time counts from started_at, not from the log's start 500 ms later: a snapshot at
    // 500 reports 0.5 s.
    log.started_at = t0;
    start_paging_progress_log(log, t0 + milliseconds(500),
                              std::chrono::system_clock::time_point(milliseconds(1'765'000'000'123)));
  }

  // Writes a snapshot at t0 + ms and counts the gatherings.
  void snap(std::string_view stage, bool force, long ms) {
    write_progress_snapshot(log, stage, force, [this] {
      ++gathered;
      return values;
    }, t0 + milliseconds(ms));
  }

  std::vector<json> logged() const {
    std::vector<json> out;
    // A malformed line makes parse throw, which fails the test using it.
    for (const auto& line : lines(log.path)) out.push_back(json::parse(line));
    return out;
  }

  const Steady::time_point t0 = Steady::time_point(std::chrono::seconds(50));
  PagingProgressLog log;
  PagingProgressSnapshot values;
  int gathered = 0;
};

TEST_F(ProgressLogTest, FileNameCarriesProcessAndWallClock) {
  EXPECT_EQ(log.path, folder_ / ("Brelmanto-paging-progress-" + std::to_string(::getpid()) + "-1765000000123.jsonl"));
  // A wall clock before 1970 is clamped to 0, which keeps a minus sign out of the name.
  EXPECT_EQ(paging_progress_log_path(std::chrono::system_clock::time_point(milliseconds(-7))).filename().string(),
            "Brelmanto-paging-progress-" + std::to_string(::getpid()) + "-0.jsonl");
}

TEST_F(ProgressLogTest, UnforcedSnapshotsComeAtMostEveryTwoSeconds) {
  snap("prepared", true, 500);
  snap("integrating", false, 2400);  // 1.9 s after "prepared": skipped, nothing gathered
  EXPECT_EQ(gathered, 1);
  snap("integrating", false, 2500);  // 2.0 s
  snap("sample_complete", false, 4400);  // 1.9 s later: skipped
  snap("sample_batch_complete", true, 4500);  // forced 0.1 s later: written, interval restarts
  // The forced line at 4500 moved the reference point, so 6400 is 1.9 s later and skipped, while
  // 6500 is exactly 2.0 s and written.
  snap("integrating", false, 6400);
  snap("integrating", false, 6500);
  EXPECT_EQ(gathered, 4);
  std::vector<std::string> stages;
  std::vector<double> elapsed;
  for (const json& j : logged()) {
    stages.push_back(j["stage"]);
    elapsed.push_back(j["elapsed_seconds"]);
  }
  EXPECT_EQ(stages, (std::vector<std::string>{"prepared", "integrating", "sample_batch_complete", "integrating"}));
  EXPECT_EQ(elapsed, (std::vector<double>{0.5, 2.5, 4.5, 6.5}));
  EXPECT_EQ(mode(log.path), 0600u);

  // A clock behind the last snapshot waits instead of writing.
  snap("integrating", false, 100);
  // The difference to the last snapshot is 100 - 6500 = -6400 ms; it must stay signed, since a
  // wrapped value would look like a long wait.
  EXPECT_EQ(gathered, 4);
}

TEST_F(ProgressLogTest, LineIsOneCompactSortedObject) {
  values.source = "/data/dem \"north\".tif";
  values.parameters = json{{"samples", 16}, {"factor", 2}};
  values.gpu_timing_partial = json{{"mode", "coarse"}};
  values.completed_pixel_samples = 12345678901234ULL;
  // JSON has no infinity, so this field is expected as null, while the whole number 3.0 below
  // keeps its decimal.
  values.max_feedback_wait_seconds = std::numeric_limits<double>::infinity();
  values.max_batch_cpu_wall_seconds = 3.0;
  values.raystate_integrator = false;
  values.compute_steps_per_feedback = 8;
  values.gpu_page_slots = 4096;
  ::setenv("BRELMANTO_TEST_SOURCE", "off", 1);
  snap("prepared", true, 2500);

  const std::string text = read(log.path);
  ASSERT_FALSE(text.empty());
  // The first newline being the last character proves that there is exactly one line.
  EXPECT_EQ(text.find('\n'), text.size() - 1);
  EXPECT_EQ(text.find(": "), std::string::npos);
  // Searching backwards from position 0 can only match at the start, so this is a prefix test. It
  // also shows that "diagnostic_test" is true with BRELMANTO_TEST_SOURCE set to "off".
  EXPECT_EQ(text.rfind("{\"boundary_activity\":{\"active\":0,\"capacity\":0,\"done\":0,\"waiting\":0},"
                       "\"build_identity\":\"D055-profile-20261110\",\"completed_pixel_samples\":12345678901234,"
                       "\"cpu_cache_hits\":0,\"diagnostic_test\":true,\"draw_activity\":{",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find("\"elapsed_seconds\":2.5,"), std::string::npos);
  EXPECT_NE(text.find("\"integrator\":\"query_replay\",\"max_batch_cpu_wall_seconds\":3.0,"
                      "\"max_feedback_wait_seconds\":null,"),
            std::string::npos);
  EXPECT_NE(text.find("\"source\":\"/data/dem \\\"north\\\".tif\""), std::string::npos);
  EXPECT_NE(text.find("\"stage\":\"prepared\",\"steps\":8,\"unique_page_uploads\":0}\n"), std::string::npos);

  // Without batch control: disabled, counters 0, two candidates, one step.
  const json j = json::parse(text);
  EXPECT_EQ(j["sample_batch_enabled"], false);
  EXPECT_EQ(j["sample_batch_candidates"], 2);
  EXPECT_EQ(j["sample_batch_steps"], 1);
  EXPECT_EQ(j["sample_batch_completed"], 0);
  EXPECT_EQ(j["sample_batch_syncs"], 0);
  EXPECT_EQ(j["sample_batch_device_reductions"], 0);
  EXPECT_EQ(j["slots"], 4096);
  EXPECT_EQ(j["gpu_timing_partial"], values.gpu_timing_partial);
  EXPECT_EQ(j["parameters"], values.parameters);
  // Adding or removing a key in the line means changing this count as well.
  EXPECT_EQ(j.size(), 29u);
}

TEST_F(ProgressLogTest, RemovedFileStartsAfreshAndATakenNameGivesTheNext) {
  snap("prepared", true, 500);
  snap("integrating", false, 3000);
  // The next snapshot recreates the file under the same name, holding only its own line; elapsed
  // time still runs from t0, hence 5.0.
  std::filesystem::remove(log.path);
  snap("integrating", false, 5000);
  auto got = logged();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["elapsed_seconds"], 5.0);

  // Something else in the file's place is left alone: the lines go on in the next free name.
  std::filesystem::remove(log.path);
  std::filesystem::create_directory(log.path);
  snap("integrating", false, 7000);
  snap("cleanup", true, 7100);
  // Written at 500, 3000, 5000, 7000 and, forced, at 7100.
  EXPECT_EQ(gathered, 5);
  EXPECT_TRUE(std::filesystem::is_empty(log.path));
  const auto next = folder_ / (log.path.stem().string() + "-1.jsonl");
  // log.path keeps the first choice while log.file.path follows the file really used, so logged()
  // would look in the wrong place here.
  EXPECT_EQ(log.file.path, next);
  ASSERT_EQ(lines(next).size(), 2u);
  EXPECT_EQ(json::parse(lines(next)[1])["stage"], "cleanup");
  EXPECT_EQ(mode(next), 0600u);
}

}  // namespace
}  // namespace brelmanto
