// The crash-stage log and the file handling all diagnostic files share.
#include "diagnostics/crash_stage.h"

#include <unistd.h>

#include "diagnostics/diagnostic_files.h"
#include "diagnostics_test_util.h"

namespace brelmanto {
namespace {

class CrashStageTest : public test::DiagnosticsFolderTest {};

TEST_F(CrashStageTest, WritesOnlyInDiagnosticModeAndAppendsAcrossCalls) {
  crash_stage("off");
  EXPECT_EQ(names(), std::vector<std::string>{});

  const auto path = folder_ / ("Brelmanto-crash-stage-" + std::to_string(::getpid()) + ".log");
  EXPECT_EQ(crash_stage_log_path(), path);

  ::setenv("BRELMANTO_DIAGNOSTIC_MODE", "", 1);  // an empty value turns it on too
  const long long before = crash_stage_millis(std::chrono::system_clock::now());
  crash_stage("first export");
  crash_stage("second export");
  const long long after = crash_stage_millis(std::chrono::system_clock::now());
  ASSERT_EQ(names(), std::vector<std::string>{path.filename().string()});
  const auto got = lines(path);
  ASSERT_EQ(got.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const auto space = got[i].find(' ');
    ASSERT_NE(space, std::string::npos);
    const long long ms = std::stoll(got[i].substr(0, space));
    EXPECT_GE(ms, before);
    EXPECT_LE(ms, after);
    EXPECT_EQ(got[i].substr(space + 1), i == 0 ? "first export" : "second export");
  }
  EXPECT_EQ(read(path).back(), '\n');
  EXPECT_EQ(mode(path), 0600u);
}

TEST_F(CrashStageTest, ClockBeforeNineteenSeventyIsZero) {
  using namespace std::chrono;
  EXPECT_EQ(unix_millis(system_clock::time_point(seconds(-5))), 0u);
  EXPECT_EQ(unix_millis(system_clock::time_point(nanoseconds(1'234'999'999))), 1234u);
  EXPECT_EQ(crash_stage_millis(system_clock::time_point(milliseconds(-1))), 0);
}

TEST_F(CrashStageTest, NeverWritesThroughAPlantedLink) {
  const auto victim = folder_ / "victim";
  { std::ofstream(victim) << "keep"; }
  std::filesystem::create_symlink(victim, crash_stage_log_path());
  ::setenv("BRELMANTO_DIAGNOSTIC_MODE", "1", 1);
  crash_stage("stage");  // silently dropped
  EXPECT_EQ(read(victim), "keep");

  std::filesystem::create_symlink(victim, folder_ / "report.json");
  replace_diagnostic_file(folder_ / "report.json", "{}");
  EXPECT_EQ(read(victim), "keep");
  EXPECT_TRUE(std::filesystem::is_symlink(folder_ / "report.json"));
}

TEST_F(CrashStageTest, NoUsableTemporaryFolderIsSilent) {
  ::setenv("TMPDIR", (folder_ / "missing").c_str(), 1);
  ::setenv("BRELMANTO_DIAGNOSTIC_MODE", "1", 1);
  crash_stage("stage");
  replace_diagnostic_file(diagnostic_file_path("x.json"), "{}");
  append_diagnostic_file(diagnostic_file_path("x.jsonl"), {"{}", "\n"});
  EXPECT_EQ(names(), std::vector<std::string>{});
}

}  // namespace
}  // namespace brelmanto
