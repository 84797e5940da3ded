#pragma once
// JSON helpers shared by the command layer: number forms, string escaping, UTF-8 checks and a
// parser with a nesting cap for everything read from the page or from disk.
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/result.h"

namespace brelmanto {

// Deepest nesting of arrays and objects that parse_json accepts.
inline constexpr int kMaxJsonDepth = 256;

// Parses JSON text. Text nested deeper than kMaxJsonDepth is refused before the parser sees it, so
// hostile input cannot exhaust the stack of anything that walks the result recursively.
Result<nlohmann::json> parse_json(std::string_view text);

// Nesting depth of the arrays and objects in `text` (strings are skipped); stops counting early
// once `limit` is exceeded and then returns limit + 1.
int json_nesting_depth(std::string_view text, int limit = kMaxJsonDepth);

// Shortest decimal that reads back as the same value at the value's own precision; a whole value
// keeps ".0" (50.0), large and tiny magnitudes use an exponent (1e+20); NaN and infinities give "null".
std::string format_f32(float value);
std::string format_f64(double value);

// A JSON number value for an f32 widened to double, or null when it is not finite.
nlohmann::json f32_json(float value);
// A JSON number value for an f64, or null when it is not finite.
nlohmann::json f64_json(double value);

// Writes a JSON value as text (compact, or pretty with `indent` spaces); ill-formed UTF-8 in its
// strings is replaced by U+FFFD instead of throwing.
std::string json_text(const nlohmann::json& value, int indent = -1);

bool is_valid_utf8(std::string_view text);
// Replaces every ill-formed UTF-8 sequence by U+FFFD.
std::string to_valid_utf8(std::string_view text);

// Appends `text` as a JSON string: quotation mark, backslash and control characters below 32 are
// escaped, everything else is written as UTF-8 unchanged. Ill-formed UTF-8 is replaced by U+FFFD
// so that the output is always valid JSON.
void append_json_string(std::string& out, std::string_view text);

// A short description of a JSON value for the readers' messages ("null", "integer -1", "string \"x\"").
std::string describe_json_value(const nlohmann::json& value);

// The readers' messages: "<where>: invalid type: <found>, expected <what>" and its kin. An empty
// `where` leaves out the prefix.
std::string json_invalid_type(std::string_view where, const nlohmann::json& found, std::string_view expected);
std::string json_invalid_value(std::string_view where, const nlohmann::json& found, std::string_view expected);
std::string json_invalid_length(std::string_view where, std::size_t length, std::string_view expected);
std::string json_missing_field(std::string_view field);

// The path as UTF-8 text, or "path contains invalid UTF-8 characters".
Result<std::string> path_text(const std::filesystem::path& path);

inline constexpr std::string_view kInvalidPathText = "path contains invalid UTF-8 characters";

}  // namespace brelmanto
