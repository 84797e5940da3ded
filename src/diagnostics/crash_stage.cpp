#include "diagnostics/crash_stage.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>

namespace brelmanto {

std::filesystem::path crash_stage_log_path() {
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  if (ec) return {};
  return dir / ("Brelmanto-crash-stage-" + std::to_string(::getpid()) + ".log");
}

long long crash_stage_millis(std::chrono::system_clock::time_point now) {
  auto since = now.time_since_epoch();
  if (since.count() < 0) return 0;
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds);
  return static_cast<long long>(seconds.count()) * 1000 + nanos.count() / 1000000;
}

void crash_stage(std::string_view stage) {
  if (std::getenv("BRELMANTO_DIAGNOSTIC_MODE") == nullptr) return;
  auto path = crash_stage_log_path();
  if (path.empty()) return;
  // The temporary folder is shared: never follow a planted link, keep the file private.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string line = std::to_string(crash_stage_millis(std::chrono::system_clock::now()));
  line += ' ';
  line += stage;
  line += '\n';
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  ::fsync(fd);
  ::close(fd);
}

}  // namespace brelmanto
