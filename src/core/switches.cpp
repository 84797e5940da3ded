/*
 * Turns environment variables into optional text and on/off flags, and plain text into unsigned
 * numbers, giving no value rather than a partial one when the input does not fit; a variable that
 * is unset or not valid UTF-8 therefore counts as off.
 */
#include "core/switches.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "core/json_util.h"

namespace brelmanto {

std::optional<std::string> read_word_switch(std::string_view word) {
  std::string name = "BRELMANTO_";
  name += word;
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

bool read_on_switch(std::string_view word) { return read_word_switch(word) == "on"; }

bool any_switch_on(std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(), [](std::string_view w) { return read_on_switch(w); });
}

std::optional<std::uint64_t> parse_env_u64(std::string text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so that value * 10 + d cannot wrap: 18446744073709551615 passes,
    // since 1844674407370955161 is just within the limit for d = 5, while a final 6 gives none.
    if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

std::optional<std::uint32_t> parse_env_u32(std::string text) {
  auto value = parse_env_u64(std::move(text));
  if (!value || *value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

}  // namespace brelmanto
