/*
 * Formats codes through std::system_category; the no-argument form must run before another call
 * overwrites errno.
 */
#include "platform/os_error.h"

#include <cerrno>
#include <system_error>

namespace brelmanto {

std::string os_error_text(int code) {
  return std::system_category().message(code) + " (os error " + std::to_string(code) + ")";
}

std::string last_os_error_text() { return os_error_text(errno); }

}  // namespace brelmanto
