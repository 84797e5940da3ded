// Runs the built command driver on JSON-lines scripts and reads its answers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

std::filesystem::path driver_path() {
  // build/tests/<test> -> build/tools/brelmanto-headless
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "tools" / "brelmanto-headless";
}

struct DriverRun {
  std::vector<json> answers;  // one per request line, in order
  std::vector<json> events;
  int exit_code = -1;
};

DriverRun run_script(const std::string& script) {
  auto file = std::filesystem::temp_directory_path() / ("brelmanto-driver-" + std::to_string(::getpid()) + ".jsonl");
  std::ofstream(file) << script;
  DriverRun run;
  FILE* pipe = ::popen((driver_path().string() + " " + file.string()).c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  if (!pipe) return run;
  char buffer[1 << 16];
  std::string text;
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
  run.exit_code = WEXITSTATUS(::pclose(pipe));
  std::filesystem::remove(file);
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    json line = json::parse(text.substr(start, end - start));
    (line.contains("event") ? run.events : run.answers).push_back(line);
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
  ASSERT_EQ(run.answers.size(), 10u);
  EXPECT_EQ(run.answers[0], (json{{"ok", {{"name", "Brelmanto"}, {"version", "0.2.0"}, {"rendererReady", false}}}}));
  EXPECT_EQ(run.answers[1], (json{{"error", "渲染器尚未初始化"}}));
  ASSERT_TRUE(run.answers[2].contains("ok")) << run.answers[2];
  const json& ready = run.answers[3];
  ASSERT_TRUE(ready.contains("ok")) << ready;
  EXPECT_EQ(ready["ok"]["ready"], true);
  EXPECT_EQ(ready["ok"]["mapWidth"], 128);
  EXPECT_EQ(ready["ok"]["width"], 160);
  EXPECT_GE(ready["ok"]["samples"], ready["ok"]["targetSamples"]);
  EXPECT_EQ(ready["ok"]["targetSamples"], 8);
  EXPECT_TRUE(run.answers[4].contains("error"));
  EXPECT_EQ(run.answers[5], (json{{"error", "输出位深仅支持8或16"}}));
  EXPECT_NE(run.answers[6]["error"].get<std::string>().find("expected struct ViewportRect with 6 elements"),
            std::string::npos);
  EXPECT_EQ(run.answers[7], (json{{"ok", nullptr}}));
  EXPECT_EQ(run.answers[9]["ok"]["rendererReady"], true);
}

TEST(HeadlessDriver, EndOfInputShutsDownCleanly) {
  DriverRun run = run_script("");
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_TRUE(run.answers.empty());
}

}  // namespace
