// The crash-stage log and the file handling all diagnostic files share.
#include "diagnostics/crash_stage.h"

#include <unistd.h>

#include "diagnostics/diagnostic_files.h"
#include "support/diagnostics_test_util.h"

namespace brelmanto {
namespace {

// These cases call the crash-stage and report writers for real, then judge them by what is left in
// folder_: names, contents and permission bits. BRELMANTO_DIAGNOSTIC_MODE gates the crash-stage
// log, so the first case relies on it being unset on entry and the others set it before writing.
// The expected log path is asked for again inside each test because it depends on the process and
// the temporary folder. Appending writers keep using the file they created, while one-shot reports
// take a fresh name per call.
class CrashStageTest : public test::DiagnosticsFolderTest {};

TEST_F(CrashStageTest, WritesOnlyInDiagnosticModeAndAppendsAcrossCalls) {
  crash_stage("off");
  EXPECT_EQ(names(), std::vector<std::string>{});

  const auto path = folder_ / ("Brelmanto-crash-stage-" + std::to_string(::getpid()) + ".log");
  EXPECT_EQ(crash_stage_log_path(), path);

  ::setenv("BRELMANTO_DIAGNOSTIC_MODE", "", 1);  // an empty value turns it on too
  // Both bounds go through the same millisecond conversion as the logged stamps, so the inclusive
  // comparisons below hold even when everything happens within one millisecond.
  const long long before = crash_stage_millis(std::chrono::system_clock::now());
  crash_stage("first export");
  crash_stage("second export");
  const long long after = crash_stage_millis(std::chrono::system_clock::now());
  ASSERT_EQ(names(), std::vector<std::string>{path.filename().string()});
  const auto got = lines(path);
  ASSERT_EQ(got.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    // The stage text contains spaces itself, so only the first space separates the stamp:
    // "1765000000123 first export" gives the number and "first export".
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
  // 1,234,999,999 ns is 1234.999999 ms; the fraction is cut off, not rounded up to 1235.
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
  write_new_diagnostic_file(folder_ / "report.json", "{}");
  EXPECT_EQ(read(victim), "keep");
  // An unchanged victim alone would also fit a link that had been replaced by a regular file, so
  // the link itself is checked too.
  EXPECT_TRUE(std::filesystem::is_symlink(folder_ / "report.json"));
}

// A name someone else took (a file, a link, a folder) is never written into: the next free name
// is created instead, and with every name taken the diagnostic is skipped with a line on stderr.
TEST_F(CrashStageTest, FilesTheProcessDidNotCreateAreLeftAlone) {
  ::setenv("BRELMANTO_DIAGNOSTIC_MODE", "1", 1);
  const auto log = crash_stage_log_path();
  const auto next = folder_ / (log.stem().string() + "-1.log");
  { std::ofstream(log) << "planted\n"; }
  // Set explicitly so the umask has no influence, and different from 0600 so that a mode change by
  // the logger would show.
  std::filesystem::permissions(log, std::filesystem::perms(0644));
  crash_stage("one");
  // The second call has to continue in the "-1" file created by the first, not search again and
  // end up in "-2".
  crash_stage("two");
  EXPECT_EQ(read(log), "planted\n");
  EXPECT_EQ(mode(log), 0644u);
  ASSERT_EQ(lines(next).size(), 2u);
  EXPECT_EQ(lines(next)[1].substr(lines(next)[1].find(' ') + 1), "two");
  EXPECT_EQ(mode(next), 0600u);

  // Reports: a taken name gives the next one; the file found stays as it was.
  const auto report = folder_ / "report.json";
  { std::ofstream(report) << "older"; }
  EXPECT_EQ(write_new_diagnostic_file(report, "{}"), folder_ / "report-1.json");
  EXPECT_EQ(write_new_diagnostic_file(report, "[]"), folder_ / "report-2.json");
  EXPECT_EQ(read(report), "older");
  EXPECT_EQ(read(folder_ / "report-2.json"), "[]");

  const auto full = folder_ / "full.jsonl";
  // Folders occupy every candidate, from full.jsonl at i = 0 to the last numbered name, so the
  // search has to give up.
  for (int i = 0; i < kDiagnosticNameAttempts; ++i) {
    std::filesystem::create_directory(i == 0 ? full : folder_ / ("full-" + std::to_string(i) + ".jsonl"));
  }
  const auto before = names();
  DiagnosticLogFile file;
  ::testing::internal::CaptureStderr();
  append_diagnostic_file(full, file, {"a", "\n"});
  // file carries the skipped state from the first append, which keeps this second failure quiet.
  append_diagnostic_file(full, file, {"b", "\n"});
  EXPECT_TRUE(write_new_diagnostic_file(full, "{}").empty());
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(file.skipped);
  EXPECT_EQ(names(), before);
  EXPECT_NE(said.find("diagnostic file skipped, " + full.string()), std::string::npos) << said;
  std::size_t times = 0;
  for (std::size_t at = said.find("skipped"); at != std::string::npos; at = said.find("skipped", at + 1)) ++times;
  EXPECT_EQ(times, 2u) << said;  // the log once, the report once
}

// TMPDIR names a folder that is never created, so all three writers must return normally without
// creating it or falling back to its parent.
TEST_F(CrashStageTest, NoUsableTemporaryFolderIsSilent) {
  ::setenv("TMPDIR", (folder_ / "missing").c_str(), 1);
  ::setenv("BRELMANTO_DIAGNOSTIC_MODE", "1", 1);
  crash_stage("stage");
  write_new_diagnostic_file(diagnostic_file_path("x.json"), "{}");
  DiagnosticLogFile file;
  append_diagnostic_file(diagnostic_file_path("x.jsonl"), file, {"{}", "\n"});
  EXPECT_EQ(names(), std::vector<std::string>{});
}

}  // namespace
}  // namespace brelmanto
