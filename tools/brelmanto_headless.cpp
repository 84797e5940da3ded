// The headless command driver: reads JSON lines (from a file argument or stdin) and answers each
// with one JSON line, in order. {"cmd": NAME, "args": {...}} calls a command and waits for its
// answer; with "async": true it answers {"started": N} at once and prints {"done": N, ...} when the
// command answers. {"dialog": PATH or null} queues the next file dialog's answer; {"wait": "ready"}
// polls the status until the image has reached its target (or the renderer is paused or failed);
// {"wait": "exporting"} until an export is under way or no started command is left. Events the
// program emits are printed as they happen. At the end of the input the driver waits for every
// started command, then closes the main window, so the shutdown sequence runs.
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "app/commands.h"
#include "core/json_util.h"
#include "app/runtime.h"
#include "platform/dialogs.h"
#include "platform/headless_shell.h"
#include "platform/opener.h"

using namespace brelmanto;
using nlohmann::json;

namespace {

std::mutex g_out;

template <typename Json>
void print(const Json& line) {
  const std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::lock_guard lock(g_out);
  std::cout << text << '\n' << std::flush;
}

// Results keep their key order (app_info, the status) in the printed line.
nlohmann::ordered_json answer(const CommandResult& r) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (r) {
    out["ok"] = *r;
  } else {
    out["error"] = r.error();
  }
  return out;
}

// Async commands whose answer has not come yet.
class Outstanding {
 public:
  void add() {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  void done() {
    // Notified under the lock: the waiter may end the program as soon as it sees the count at zero.
    std::lock_guard lock(mutex_);
    --count_;
    changed_.notify_all();
  }
  bool any() const {
    std::lock_guard lock(mutex_);
    return count_ > 0;
  }
  void wait_all() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return count_ == 0; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

struct Driver {
  Driver(HeadlessShell& s, ScriptedFileDialogs& d) : shell(s), dialogs(d) {}
  HeadlessShell& shell;
  ScriptedFileDialogs& dialogs;
  Outstanding outstanding;
  int started = 0;
};

bool has_error(const json& status) { return status.contains("error") && !status["error"].is_null(); }

double number(const json& s, const char* key) { return s.contains(key) && s[key].is_number() ? s[key].get<double>() : 0.0; }

// The image has reached its target, or never will by itself: the renderer reports an error or is paused.
bool image_settled(const json& s) {
  if (has_error(s) || s.value("paused", false)) return true;
  return s.value("ready", false) && number(s, "mapWidth") > 0 && number(s, "width") > 0 &&
         number(s, "samples") >= number(s, "targetSamples");
}

// Polls the status until `settled` holds; a failing status call or a status error ends the wait as
// an error. Waits as long as it takes: a software renderer may take hours.
template <typename Settled>
nlohmann::ordered_json poll_status(Driver& d, Settled&& settled) {
  for (;;) {
    CommandResult status = d.shell.invoke("renderer_status");
    if (!status) return answer(status);
    if (has_error(*status)) return json{{"error", (*status)["error"]}};
    if (settled(*status)) return answer(status);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Starts a command and prints {"started": N} at once; {"done": N, "ok"/"error": ...} follows when the
// answer comes.
nlohmann::ordered_json start_async(Driver& d, const std::string& command, json args) {
  const int id = ++d.started;
  print(json{{"started", id}});
  d.outstanding.add();
  d.shell.invoke_async(command, std::move(args), [&d, id](CommandResult r) {
    nlohmann::ordered_json out;
    out["done"] = id;
    if (r) {
      out["ok"] = *r;
    } else {
      out["error"] = r.error();
    }
    print(out);
    d.outstanding.done();
  });
  return {};
}

// One request line; an empty result means the line has printed its own answer.
nlohmann::ordered_json run_line(Driver& d, const std::string& line) {
  auto parsed = parse_json(line);
  if (!parsed) return json{{"error", parsed.error()}};
  const json& v = *parsed;
  if (!v.is_object()) return json{{"error", "expected a JSON object"}};
  if (v.contains("cmd")) {
    if (!v["cmd"].is_string()) return json{{"error", "cmd must be a string"}};
    json args = v.contains("args") ? v["args"] : json::object();
    if (!args.is_object()) return json{{"error", "args must be an object"}};
    const json async = v.value("async", json(false));
    if (!async.is_boolean()) return json{{"error", "async must be true or false"}};
    if (async.get<bool>()) return start_async(d, v["cmd"].get<std::string>(), std::move(args));
    return answer(d.shell.invoke(v["cmd"].get<std::string>(), args));
  }
  if (v.contains("dialog")) {
    const json& answer = v["dialog"];
    if (answer.is_null()) {
      d.dialogs.push_answer(std::nullopt);
    } else if (answer.is_string()) {
      d.dialogs.push_answer(std::filesystem::path(answer.get<std::string>()));
    } else {
      return json{{"error", "dialog must be a path or null"}};
    }
    return json{{"ok", nullptr}};
  }
  if (v.contains("wait")) {
    if (v["wait"] == "ready") return poll_status(d, image_settled);
    // An export under way, or none to come: no async command is still waiting for its answer.
    if (v["wait"] == "exporting") {
      return poll_status(d, [&](const json& s) { return s.value("exporting", false) || !d.outstanding.any(); });
    }
    return json{{"error", "unknown wait condition"}};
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

  Driver driver(shell, dialogs);
  std::string line;
  while (std::getline(*in, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    if (auto out = run_line(driver, line); !out.empty()) print(out);
  }
  // Every started command answers before the window closes.
  driver.outstanding.wait_all();
  shell.destroy_main_window();
  return 0;
}
