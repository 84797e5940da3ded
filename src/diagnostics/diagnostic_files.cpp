#include "diagnostics/diagnostic_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include "platform/atomic_file.h"

namespace brelmanto {

std::filesystem::path diagnostic_file_path(std::string_view name) {
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  if (ec || dir.empty()) return {};
  return dir / std::string(name);
}

std::uint64_t unix_millis(std::chrono::system_clock::time_point now) {
  const auto since = now.time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

void append_diagnostic_file(const std::filesystem::path& path, std::initializer_list<std::string_view> pieces) {
  if (path.empty()) return;
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  for (std::string_view piece : pieces) (void)write_all(fd, piece.data(), piece.size());
  (void)::fsync(fd);
  ::close(fd);
}

void replace_diagnostic_file(const std::filesystem::path& path, std::string_view text) {
  if (path.empty()) return;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const bool written = write_all(fd, text.data(), text.size()) == 0;
  const bool closed = ::close(fd) == 0;
  if (!written || !closed) ::unlink(path.c_str());
}

bool diagnostic_test_source() { return std::getenv("BRELMANTO_TEST_SOURCE") != nullptr; }

nlohmann::json report_seconds(double seconds) {
  if (!std::isfinite(seconds)) return nullptr;
  return seconds;
}

std::string report_text(const nlohmann::json& value, int indent) {
  return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace brelmanto
