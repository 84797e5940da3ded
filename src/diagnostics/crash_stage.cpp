#include "diagnostics/crash_stage.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>

#include "diagnostics/diagnostic_files.h"

namespace brelmanto {

std::filesystem::path crash_stage_log_path() {
  return diagnostic_file_path("Brelmanto-crash-stage-" + std::to_string(::getpid()) + ".log");
}

long long crash_stage_millis(std::chrono::system_clock::time_point now) {
  return static_cast<long long>(unix_millis(now));
}

void crash_stage(std::string_view stage) {
  // Any value, also an empty one, turns the log on.
  if (std::getenv("BRELMANTO_DIAGNOSTIC_MODE") == nullptr) return;
  const auto path = crash_stage_log_path();
  if (path.empty()) return;
  std::string line = std::to_string(crash_stage_millis(std::chrono::system_clock::now()));
  line += ' ';
  line += stage;
  line += '\n';
  // One log per process; a new temporary folder starts a new one.
  static std::mutex mutex;
  static std::filesystem::path log_path;
  static DiagnosticLogFile file;
  std::lock_guard lock(mutex);
  if (path != log_path) {
    log_path = path;
    file = {};
  }
  append_diagnostic_file(path, file, {line});
}

}  // namespace brelmanto
