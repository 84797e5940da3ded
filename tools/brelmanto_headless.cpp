// The headless command driver: reads JSON lines (from a file argument or stdin) and answers each
// with one JSON line, in order. {"cmd": NAME, "args": {...}} calls a command; {"dialog": PATH or
// null} queues the next file dialog's answer; {"wait": "ready"} polls the status until the image
// has reached its target. Events the program emits are printed as they happen. At the end of the
// input the main window is closed, so the shutdown sequence runs.
#include <chrono>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "app/commands.h"
#include "app/json_util.h"
#include "app/runtime.h"
#include "platform/dialogs.h"
#include "platform/headless_shell.h"
#include "platform/opener.h"

using namespace brelmanto;
using nlohmann::json;

namespace {

std::mutex g_out;

void print(const json& line) {
  const std::string text = line.dump(-1, ' ', false, json::error_handler_t::replace);
  std::lock_guard lock(g_out);
  std::cout << text << '\n' << std::flush;
}

json answer(const CommandResult& r) {
  json out = json::object();
  if (r) {
    out["ok"] = *r;
  } else {
    out["error"] = r.error();
  }
  return out;
}

bool status_reached(const json& s) {
  if (s.contains("error") && !s["error"].is_null()) return true;
  auto num = [&](const char* key) { return s.contains(key) && s[key].is_number() ? s[key].get<double>() : 0.0; };
  return s.value("ready", false) && num("mapWidth") > 0 && num("width") > 0 && num("samples") >= num("targetSamples");
}

json wait_ready(HeadlessShell& shell) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  CommandResult last = fail("渲染器尚未初始化");
  for (;;) {
    last = shell.invoke("renderer_status");
    if (last && status_reached(*last)) break;
    if (std::chrono::steady_clock::now() >= give_up) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (last && last->contains("error") && !(*last)["error"].is_null()) {
    return json{{"error", (*last)["error"]}};
  }
  return answer(last);
}

json run_line(HeadlessShell& shell, ScriptedFileDialogs& dialogs, const std::string& line) {
  auto parsed = parse_json(line);
  if (!parsed) return json{{"error", parsed.error()}};
  const json& v = *parsed;
  if (!v.is_object()) return json{{"error", "expected a JSON object"}};
  if (v.contains("cmd")) {
    if (!v["cmd"].is_string()) return json{{"error", "cmd must be a string"}};
    json args = v.contains("args") ? v["args"] : json::object();
    if (!args.is_object()) return json{{"error", "args must be an object"}};
    return answer(shell.invoke(v["cmd"].get<std::string>(), args));
  }
  if (v.contains("dialog")) {
    const json& d = v["dialog"];
    if (d.is_null()) {
      dialogs.push_answer(std::nullopt);
    } else if (d.is_string()) {
      dialogs.push_answer(std::filesystem::path(d.get<std::string>()));
    } else {
      return json{{"error", "dialog must be a path or null"}};
    }
    return json{{"ok", nullptr}};
  }
  if (v.contains("wait")) {
    if (v["wait"] != "ready") return json{{"error", "unknown wait condition"}};
    return wait_ready(shell);
  }
  return json{{"error", "unknown request"}};
}

}  // namespace

int main(int argc, char** argv) {
  std::ifstream file;
  std::istream* in = &std::cin;
  if (argc > 1) {
    file.open(argv[1]);
    if (!file) {
      std::cerr << "cannot open " << argv[1] << '\n';
      return 2;
    }
    in = &file;
  }

  HeadlessShell shell;
  ScriptedFileDialogs dialogs;
  RecordingOpener opener;
  App app(shell, dialogs, opener);
  install_app(app);
  shell.set_event_sink([](const EmittedEvent& e) { print(json{{"event", e.name}, {"payload", e.payload}}); });

  std::string line;
  while (std::getline(*in, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    print(run_line(shell, dialogs, line));
  }
  shell.destroy_main_window();
  return 0;
}
