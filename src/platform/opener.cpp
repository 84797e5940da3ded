/*
 * Builds percent-encoded file URIs and provides an opener that only records its targets under a
 * mutex.
 */
#include "platform/opener.h"

namespace brelmanto {

std::string file_uri(const std::filesystem::path& absolute_path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file://";
  // Unsigned bytes keep the hex index within 0 to 15 above 0x7F; a space (0x20) becomes %20.
  for (unsigned char ch : absolute_path.string()) {
    bool keep = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' ||
                ch == '.' || ch == '_' || ch == '~' || ch == '/';
    if (keep) {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += hex[ch >> 4];
      out += hex[ch & 15];
    }
  }
  return out;
}

Status RecordingOpener::open(const std::filesystem::path& target) {
  std::lock_guard lock(mutex_);
  // The target is recorded even when the preset outcome is failure; an empty message means
  // success.
  opened_.push_back(target);
  if (!failure_.empty()) return fail(failure_);
  return {};
}

void RecordingOpener::fail_with(std::string message) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(message);
}

std::vector<std::filesystem::path> RecordingOpener::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

}  // namespace brelmanto
