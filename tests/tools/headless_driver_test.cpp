// Runs the built command driver on JSON-lines scripts and reads its answers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

// Starts from the running test binary, so the working directory does not matter.
std::filesystem::path driver_path() {
  // build/tests/<test> -> build/tools/brelmanto-headless
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "tools" / "brelmanto-headless";
}

// What one driver run printed, sorted by kind. exit_code stays -1 if the driver could not be
// started.
struct DriverRun {
  std::vector<json> answers;  // one per request line, in order
  std::vector<json> events;
  std::vector<json> done;     // answers of async commands, as they came
  int exit_code = -1;
};

DriverRun run_script(const std::string& script) {
  // The process id keeps test programs that run at the same time from sharing a script.
  auto file = std::filesystem::temp_directory_path() / ("brelmanto-driver-" + std::to_string(::getpid()) + ".jsonl");
  // The unnamed stream closes at the end of this statement, so the whole script is on disk before
  // the driver opens it.
  std::ofstream(file) << script;
  DriverRun run;
  FILE* pipe = ::popen((driver_path().string() + " " + file.string()).c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  if (!pipe) return run;
  char buffer[1 << 16];
  std::string text;
  // Reads to the end of the output before pclose, so the driver can't stall on a full pipe while
  // the test waits for it to exit.
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
  // pclose returns a wait status; WEXITSTATUS takes the exit code out of it.
  run.exit_code = WEXITSTATUS(::pclose(pipe));
  std::filesystem::remove(file);
  std::size_t start = 0;
  // Only text ended by a newline counts as a line. One that isn't JSON makes parse throw, which
  // fails the test.
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    json line = json::parse(text.substr(start, end - start));
    (line.contains("event") ? run.events : line.contains("done") ? run.done : run.answers).push_back(line);
  }
  return run;
}

TEST(HeadlessDriver, RunsThePageStartUpAndAnswersInOrder) {
  ASSERT_TRUE(std::filesystem::exists(driver_path())) << driver_path();
  DriverRun run = run_script(R"({"cmd": "app_info"}
{"cmd": "renderer_status"}
{"cmd": "renderer_init", "args": {"rect": {"x": 0, "y": 0, "width": 160, "height": 90, "visible": true}, "params": {"width": 160, "height": 90, "samples": 8}}}
{"wait": "ready"}
this is not json
{"cmd": "renderer_init", "args": {"rect": [0, 0, 160, 90, true], "params": {"outputBitDepth": 12}}}
{"cmd": "renderer_init", "args": {"rect": [0, 0, 160, 90], "params": {}}}
{"dialog": "/tmp/a.tif"}
{"dialog": null}
{"cmd": "app_info"}
)");
  EXPECT_EQ(run.exit_code, 0);
  // Ten request lines, ten answers: the line that is not JSON gets an error of its own, so index n
  // still belongs to line n.
  ASSERT_EQ(run.answers.size(), 10u);
  // app_info works before the renderer exists and says so with rendererReady false; the same
  // command at the end gives true.
  EXPECT_EQ(run.answers[0], (json{{"ok", {{"name", "Brelmanto"}, {"version", "0.2.0"}, {"rendererReady", false}}}}));
  EXPECT_EQ(run.answers[1], (json{{"error", "渲染器尚未初始化"}}));
  ASSERT_TRUE(run.answers[2].contains("ok")) << run.answers[2];
  const json& ready = run.answers[3];
  ASSERT_TRUE(ready.contains("ok")) << ready;
  EXPECT_EQ(ready["ok"]["ready"], true);
  // Nothing was imported, so this is the width of the built-in terrain, separate from the output
  // width of 160.
  EXPECT_EQ(ready["ok"]["mapWidth"], 128);
  EXPECT_EQ(ready["ok"]["width"], 160);
  EXPECT_GE(ready["ok"]["samples"], ready["ok"]["targetSamples"]);
  EXPECT_EQ(ready["ok"]["targetSamples"], 8);
  EXPECT_TRUE(run.answers[4].contains("error"));
  // The reply is about the bit depth of 12, although the rect came as an array instead of an
  // object.
  EXPECT_EQ(run.answers[5], (json{{"error", "输出位深仅支持8或16"}}));
  // Only a part of the message is compared, so the words around it may change.
  EXPECT_NE(run.answers[6]["error"].get<std::string>().find("expected struct ViewportRect with 6 elements"),
            std::string::npos);
  // A dialog line is answered too, with null, and so takes an index of its own.
  EXPECT_EQ(run.answers[7], (json{{"ok", nullptr}}));
  EXPECT_EQ(run.answers[9]["ok"]["rendererReady"], true);
}

TEST(HeadlessDriver, EndOfInputShutsDownCleanly) {
  // No quit command is needed: the end of the input is enough to end the driver with code 0.
  DriverRun run = run_script("");
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_TRUE(run.answers.empty());
}

// An export started without waiting, seen under way through the status and cancelled: its answer
// comes before the driver ends, and neither the file nor its temporary is left.
TEST(HeadlessDriver, AsyncExportCancelledWhileItRuns) {
  namespace fs = std::filesystem;
  // mkdtemp writes the real name into this string, so dir may be built from it only after the
  // call.
  std::string pattern = (fs::temp_directory_path() / "brelmanto-driver-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path dir = pattern;
  const fs::path out = dir / "big.png";
  // Large enough that the export is still running whatever the machine's load.
  const json params = {{"width", 2048}, {"height", 2048}, {"samples", 64}};
  std::string script;
  // The numbers beside the lines are the indexes of their answers. The order matters: the dialog
  // path is queued before the export that asks for it, and the second wait lets the export get
  // under way before the cancel is sent.
  for (const json& line : {
           json{{"cmd", "renderer_init"},
                {"args", {{"rect", {{"x", 0}, {"y", 0}, {"width", 64}, {"height", 36}, {"visible", true}}},
                          {"params", {{"samples", 1}}}}}},
           json{{"wait", "ready"}},
           json{{"cmd", "app_info"}, {"async", true}},                          // 2
           json{{"cmd", "app_info"}, {"async", "yes"}},                         // 3
           json{{"wait", "exporting"}},                                        // 4: nothing started
           json{{"dialog", out}},
           json{{"cmd", "renderer_export"}, {"args", {{"params", params}}}, {"async", true}},  // 6
           json{{"wait", "exporting"}},                                        // 7
           json{{"cmd", "renderer_cancel_export"}},                            // 8
       })
    script += line.dump() + "\n";
  DriverRun run = run_script(script);
  EXPECT_EQ(run.exit_code, 0);
  ASSERT_EQ(run.answers.size(), 9u);
  // Job numbers go to accepted async commands only. The refused "yes" used none, so the export
  // below gets 2.
  EXPECT_EQ(run.answers[2], (json{{"started", 1}}));
  EXPECT_EQ(run.answers[3], (json{{"error", "async must be true or false"}}));
  // Waiting for an export when none was started returns with exporting false instead of hanging
  // the script.
  EXPECT_EQ(run.answers[4]["ok"]["exporting"], false) << run.answers[4];
  EXPECT_EQ(run.answers[6], (json{{"started", 2}}));
  EXPECT_EQ(run.answers[7]["ok"]["exporting"], true) << run.answers[7];
  // The cancel command itself succeeds; the export reports the cancellation in its own answer,
  // under its job number.
  EXPECT_EQ(run.answers[8], (json{{"ok", nullptr}}));
  ASSERT_EQ(run.done.size(), 2u);
  EXPECT_EQ(run.done[0]["done"], 1);
  EXPECT_EQ(run.done[0]["ok"]["name"], "Brelmanto");
  EXPECT_EQ(run.done[1], (json{{"done", 2}, {"error", "已取消 PNG 导出"}}));
  // The text after << is evaluated only on failure, when the folder has an entry. On an empty
  // folder the iterator could not be dereferenced.
  EXPECT_TRUE(fs::is_empty(dir)) << fs::directory_iterator(dir)->path();
  fs::remove_all(dir);
}

// Settings snapshots through the driver, as the page uses them around an import.
TEST(HeadlessDriver, SettingsSnapshotsBesideTheImportedSource) {
  namespace fs = std::filesystem;
  std::string pattern = (fs::temp_directory_path() / "brelmanto-driver-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path dir = pattern;
  // Writes a 4 x 3 ASCII grid in which row y holds y to y + 3, so the last row is 2 3 4 5.
  const auto grid = [](const fs::path& p) {
    std::ofstream out(p);
    out << "ncols 4\nnrows 3\nxllcorner 0\nyllcorner 0\ncellsize 10\n";
    for (int y = 0; y < 3; ++y) out << y << " " << y + 1 << " " << y + 2 << " " << y + 3 << "\n";
  };
  const fs::path dem = dir / "dem.asc", big = dir / "big.asc";
  grid(dem);
  grid(big);
  // An existing snapshot one byte over the limit.
  std::ofstream(big.string() + ".bm") << std::string(1048577, ' ');

  const json document = json::parse(R"({"version": 1, "schema": "brelmanto.source-settings",
      "settings": {"parameters": {"sunAzimuth": 250, "colorRamp": "spectral"}, "format": "png", "scale": 0.5,
                   "名称": "山"}})");
  // Differs from the good document in its version alone, so a refusal can only be about that.
  json version2 = document;
  version2["version"] = 2;
  const auto load = [](const fs::path& p) { return json{{"cmd", "source_settings_load"}, {"args", {{"path", p}}}}; };
  const auto save = [](const fs::path& p, const json& d) {
    return json{{"cmd", "source_settings_save"}, {"args", {{"path", p}, {"document", d}}}};
  };
  const json import = {{"cmd", "renderer_import"}};
  std::string script;
  // Each dialog and import line has its own answer, so the first group fills 3, 4 and 5 and the
  // last 10, 11 and 12. load(big) appears twice: at 9 the current source is still dem, and at 12
  // it is big, so the size limit is what refuses it.
  for (const json& line : {
           json{{"cmd", "renderer_init"},
                {"args", {{"rect", {{"x", 0}, {"y", 0}, {"width", 64}, {"height", 36}, {"visible", true}}},
                          {"params", {{"samples", 1}}}}}},
           json{{"wait", "ready"}},
           load(dem),                                    // 2: still the built-in terrain
           json{{"dialog", dem}}, import, load(dem),     // 5: no snapshot yet
           save(dem, document), load(dem),               // 6, 7
           save(dem, version2),                          // 8
           load(big),                                    // 9: not the current source
           json{{"dialog", big}}, import, load(big),     // 12
       })
    script += line.dump() + "\n";
  DriverRun run = run_script(script);
  EXPECT_EQ(run.exit_code, 0);
  ASSERT_EQ(run.answers.size(), 13u);
  EXPECT_EQ(run.answers[2], (json{{"error", "请先导入图像"}}));
  EXPECT_TRUE(run.answers[4].contains("ok")) << run.answers[4];
  // A source without a snapshot is not an error: the load succeeds with null.
  EXPECT_EQ(run.answers[5], (json{{"ok", nullptr}}));
  EXPECT_EQ(run.answers[6], (json{{"ok", nullptr}}));
  // JSON objects compare by content, so this proves the values survived; the key order is checked
  // on the file's bytes below.
  EXPECT_EQ(run.answers[7], (json{{"ok", document}}));
  EXPECT_EQ(run.answers[8], (json{{"error", "设置快照版本无效"}}));
  EXPECT_EQ(run.answers[9], (json{{"error", "设置快照的源图已切换"}}));
  EXPECT_TRUE(run.answers[11].contains("ok")) << run.answers[11];
  // The file has 1048577 bytes, one more than 1048576.
  EXPECT_EQ(run.answers[12], (json{{"error", "设置快照过大"}}));

  // Pretty JSON with keys in byte order at every level; the refused save left it as it was, and no
  // temporary file is left behind.
  std::ifstream in(dem.string() + ".bm", std::ios::binary);
  // Read as raw bytes, because the comparison covers indentation and the missing newline at the
  // end.
  const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(written,
            "{\n"
            "  \"schema\": \"brelmanto.source-settings\",\n"
            "  \"settings\": {\n"
            "    \"format\": \"png\",\n"
            "    \"parameters\": {\n"
            "      \"colorRamp\": \"spectral\",\n"
            "      \"sunAzimuth\": 250\n"
            "    },\n"
            "    \"scale\": 0.5,\n"
            "    \"名称\": \"山\"\n"
            "  },\n"
            "  \"version\": 1\n"
            "}");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Directory order is unspecified, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"big.asc", "big.asc.bm", "dem.asc", "dem.asc.bm"}));
  fs::remove_all(dir);
}

}  // namespace
