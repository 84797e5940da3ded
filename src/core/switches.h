#pragma once
// Environment switches (BRELMANTO_<word>): how a value is read. Every read goes to the environment
// again.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace brelmanto {

// The value of BRELMANTO_<word> when it is set and valid UTF-8.
std::optional<std::string> read_word_switch(std::string_view word);
// On only for the exact value "on".
bool read_on_switch(std::string_view word);
// True at the first switch of the list that is on; the later ones are not read.
bool any_switch_on(std::initializer_list<std::string_view> words);

// An optional "+" and one or more decimal digits, nothing else and no overflow; none otherwise.
std::optional<std::uint64_t> parse_env_u64(std::string text);
std::optional<std::uint32_t> parse_env_u32(std::string text);

}  // namespace brelmanto
