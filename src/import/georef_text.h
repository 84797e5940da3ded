#pragma once
// Text helpers shared by the georeference readers: UTF-8 decoding, Unicode white space and the
// decimal number forms that world files, sidecars and key codes use.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brelmanto::georef_text {

// Decodes the code point at s[i] and advances i past it; nothing (and i unchanged) for a malformed,
// overlong or surrogate sequence.
std::optional<char32_t> decode_utf8(std::string_view s, std::size_t& i);
// Well-formed UTF-8 throughout: no malformed, overlong or surrogate sequence.
bool is_valid_utf8(std::string_view s);

// The Unicode White_Space property.
bool is_unicode_space(char32_t c);

// Strips Unicode white space from both ends. Invalid UTF-8 is never stripped.
std::string_view trim_space(std::string_view s);

// Pieces between runs of Unicode white space (no empty pieces).
std::vector<std::string_view> split_space(std::string_view s);

// The whole text as a decimal number: optional sign, digits with an optional point and fraction,
// an optional exponent; or inf, infinity or nan in any letter case with optional sign. Too large
// magnitudes become infinite, as a decimal parser rounds them.
std::optional<double> parse_decimal(std::string_view s);

// An unsigned decimal of 16 bits: an optional "+" (when allowed) and one or more digits, nothing else.
std::optional<std::uint16_t> parse_u16(std::string_view s, bool allow_plus);

char ascii_upper(char c);
std::string ascii_upper(std::string_view s);
bool iequals_ascii(std::string_view a, std::string_view b);

}  // namespace brelmanto::georef_text
