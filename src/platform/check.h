/*
 * Provides check macros that do not depend on NDEBUG and so stay active in release builds. The
 * comparison macros keep both operands, turn them into text through check_operand only after a
 * failure, and pass them to check_failed, which prints to stderr and aborts. Plain CHECK takes the
 * same way with two empty strings for the operands.
 */
#pragma once
// Checks for conditions that cannot happen in a correct program. A failed check prints where it
// failed and both operands, then ends the process at once: nothing is unwound.
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

namespace brelmanto::detail {
template <typename T>
std::string check_operand(const T& v) {
  // The branch is chosen at compile time and the other is discarded, so types without a stream
  // operator can still be compared by the macros.
  if constexpr (requires(std::ostream& os) { os << v; }) {
    std::ostringstream os;
    os << v;
    return os.str();
  } else {
    return "<unprintable>";
  }
}
[[noreturn]] inline void check_failed(const char* file, int line, const char* expr, const std::string& a,
                                      const std::string& b) {
  // Both texts are empty for plain CHECK. If just one is empty, as when an empty string is
  // compared with "a", the operands are still printed.
  if (a.empty() && b.empty()) {
    std::fprintf(stderr, "%s:%d: CHECK failed: %s\n", file, line, expr);
  } else {
    std::fprintf(stderr, "%s:%d: CHECK failed: %s (%s vs %s)\n", file, line, expr, a.c_str(), b.c_str());
  }
  std::fflush(stderr);
  std::abort();
}
}  // namespace brelmanto::detail

#define CHECK(cond)                                                                  \
  do {                                                                               \
    if (!(cond)) ::brelmanto::detail::check_failed(__FILE__, __LINE__, #cond, "", ""); \
  } while (0)

// Binding each operand to a reference evaluates it once, so an argument such as i++ takes effect a
// single time even when the failure message prints it.
#define BRELMANTO_CHECK_OP(a, b, op)                                                               \
  do {                                                                                             \
    const auto& check_a_ = (a);                                                                    \
    const auto& check_b_ = (b);                                                                    \
    if (!(check_a_ op check_b_))                                                                   \
      ::brelmanto::detail::check_failed(__FILE__, __LINE__, #a " " #op " " #b,                     \
                                        ::brelmanto::detail::check_operand(check_a_),              \
                                        ::brelmanto::detail::check_operand(check_b_));             \
  } while (0)

#define CHECK_EQ(a, b) BRELMANTO_CHECK_OP(a, b, ==)
#define CHECK_NE(a, b) BRELMANTO_CHECK_OP(a, b, !=)
#define CHECK_LT(a, b) BRELMANTO_CHECK_OP(a, b, <)
#define CHECK_LE(a, b) BRELMANTO_CHECK_OP(a, b, <=)
#define CHECK_GT(a, b) BRELMANTO_CHECK_OP(a, b, >)
#define CHECK_GE(a, b) BRELMANTO_CHECK_OP(a, b, >=)
