// The import commands through the command driver, as the page runs them: dialog answer, command,
// then a wait until the new source has been rendered.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "import/fixtures.h"

namespace {

using nlohmann::json;
using brelmanto::testing::run_quiet;
using brelmanto::testing::TempDir;
using brelmanto::testing::write_text;

// The first parent_path drops the test's file name and the second its folder, which leaves the
// build folder that holds tools.
std::filesystem::path driver_path() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "tools" / "brelmanto-headless";
}

// One answer per request line, in order (events are left out).
std::vector<json> run_script(const std::filesystem::path& dir, const std::vector<json>& lines) {
  const auto file = dir / "script.jsonl";
  {
    // The inner block closes the stream, which flushes the script before the driver reads it.
    std::ofstream out(file);
    for (const json& line : lines) out << line.dump() << '\n';
  }
  std::vector<json> answers;
  FILE* pipe = ::popen((driver_path().string() + " " + file.string()).c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  if (!pipe) return answers;
  std::string text;
  char buffer[1 << 16];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
  // The exit code is checked here, so a driver that fails after printing its answers still fails
  // the test.
  EXPECT_EQ(WEXITSTATUS(::pclose(pipe)), 0);
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    json line = json::parse(text.substr(start, end - start));
    // Events come at times the script does not control, so keeping them would shift the indexes
    // the test relies on.
    if (!line.contains("event")) answers.push_back(line);
  }
  return answers;
}

// A 48 x 32 grid with a ridge, as ASCII text; the other formats are made from it.
std::string ridge_grid() {
  std::string text = "ncols 48\nnrows 32\nxllcorner 0\nyllcorner 0\ncellsize 30\nNODATA_value -9999\n";
  for (int y = 0; y < 32; ++y) {
    // Heights rise by 20 per column up to column 24, then fall by 10. In row 0, column 24 is 580
    // and column 25 is 600 - 30 = 570. Each row adds 7.
    for (int x = 0; x < 48; ++x) text += std::to_string(100 + 20 * x + 7 * y - (x > 24 ? 30 * (x - 24) : 0)) + " ";
    text += "\n";
  }
  return text;
}

TEST(HeadlessImport, ImportedSourcesAreReportedAndRendered) {
  TempDir dir;
  const auto asc = dir / "ridge.asc";
  // The capitals are deliberate input: the extension must be recognised in upper case and the
  // reported map name must keep its spelling.
  const auto tif = dir / "Ridge.TIF";
  const auto png = dir / "ridge.png";
  write_text(asc, ridge_grid());
  // Needs gdal_translate on the machine. A failed conversion ends the test here, before the driver
  // would be given a file that isn't there.
  ASSERT_EQ(run_quiet("gdal_translate -of GTiff -ot Int16 " + asc.string() + " " + tif.string()), 0);
  ASSERT_EQ(run_quiet("gdal_translate -of PNG -ot UInt16 " + asc.string() + " " + png.string()), 0);

  const json init = {{"cmd", "renderer_init"},
                     {"args",
                      {{"rect", {{"x", 0}, {"y", 0}, {"width", 96}, {"height", 64}, {"visible", true}}},
                       {"params", {{"width", 96}, {"height", 64}, {"samples", 2}, {"heightScale", 3}}}}}};
  const json import = {{"cmd", "renderer_import"}};
  const json ready = {{"wait", "ready"}};
  // Answers by index: 0 and 1 start up, 2 to 4 are the cancelled import, 5 to 7 the TIFF, 8 to 10
  // the PNG, 11 and 12 the ASCII grid, 13 and 14 the two loads, 15 the last wait.
  std::vector<json> answers = run_script(dir.path(), {
      init, ready,
      {{"dialog", nullptr}}, import, {{"cmd", "renderer_status"}},
      {{"dialog", tif.string()}}, import, ready,
      {{"dialog", png.string()}}, import, ready,
      {{"dialog", asc.string()}}, import,
      // Right after the answer the snapshot commands already see the new source.
      {{"cmd", "source_settings_load"}, {"args", {{"path", asc.string()}}}},
      {{"cmd", "source_settings_load"}, {"args", {{"path", png.string()}}}},
      ready,
  });
  ASSERT_EQ(answers.size(), 16u);
  EXPECT_EQ(answers[14], (json{{"error", "设置快照的源图已切换"}}));
  // The later index goes first so that 13 still names the other load. Once both are gone, the last
  // wait has moved from 15 to 13.
  answers.erase(answers.begin() + 14);
  EXPECT_EQ(answers[13], (json{{"ok", nullptr}}));
  answers.erase(answers.begin() + 13);
  // Tests for the key, not its value, so the null of the cancelled import passes as well.
  for (const json& a : answers) ASSERT_TRUE(a.contains("ok")) << a;

  // Cancelled: null, and nothing reached the render thread.
  EXPECT_EQ(answers[3]["ok"], nullptr);
  EXPECT_EQ(answers[4]["ok"]["mapName"], "内置地形");

  // The answer already describes the new source, and the TIFF reports its initial height scale.
  const json& from_tif = answers[6]["ok"];
  // In these imports the initial height scale comes with the TIFF's answer alone; the status after
  // it and the answers for the other two formats lack the key.
  EXPECT_EQ(from_tif["initialHeightScale"], 0.2);
  EXPECT_EQ(from_tif["mapName"], "Ridge.TIF");
  EXPECT_EQ(from_tif["mapWidth"], 48);
  EXPECT_EQ(from_tif["mapHeight"], 32);
  EXPECT_EQ(from_tif["source"]["path"], tif.string());
  EXPECT_EQ(from_tif["source"]["width"], 48);
  const json& rendered = answers[7]["ok"];
  EXPECT_TRUE(rendered["error"].is_null()) << rendered;
  EXPECT_EQ(rendered["mapName"], "Ridge.TIF");
  // At least, not exactly: the wait ends once the target is reached.
  EXPECT_GE(rendered["samples"], rendered["targetSamples"]);
  EXPECT_FALSE(rendered.contains("initialHeightScale"));

  // The import answers of the PNG and the ASCII grid.
  for (int i : {9, 12}) {
    const json& status = answers[i]["ok"];
    EXPECT_FALSE(status.contains("initialHeightScale")) << status;
    EXPECT_EQ(status["mapWidth"], 48);
  }
  EXPECT_EQ(answers[9]["ok"]["mapName"], "ridge.png");
  EXPECT_EQ(answers[12]["ok"]["mapName"], "ridge.asc");
  // The waits that follow those two imports, where the image has been rendered and not just the
  // source exchanged.
  for (int i : {10, 13}) {
    const json& status = answers[i]["ok"];
    EXPECT_TRUE(status["error"].is_null()) << status;
    EXPECT_TRUE(status["ready"].get<bool>());
    EXPECT_GE(status["samples"], status["targetSamples"]);
  }
  EXPECT_EQ(answers[13]["ok"]["mapName"], "ridge.asc");
}

}  // namespace
