#pragma once
// The display form of an operating-system error: the system's message followed by " (os error N)".
#include <string>

namespace brelmanto {

std::string os_error_text(int code);
// The text for the current errno.
std::string last_os_error_text();

}  // namespace brelmanto
