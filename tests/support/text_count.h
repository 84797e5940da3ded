#pragma once
// Counting a piece of text in a generated program text.
#include <cstddef>
#include <string>

namespace brelmanto::testing {

// Non-overlapping occurrences of `what` in `text`.
inline std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

}  // namespace brelmanto::testing
