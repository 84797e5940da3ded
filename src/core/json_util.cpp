/*
 * Parses JSON behind a nesting limit, writes numbers and strings as JSON text, and words the
 * errors for values that do not fit. Floats pass through to_chars and a layout step, while
 * validation, repair and path conversion rest on one UTF-8 scanner. The error builders reuse both
 * to quote the offending value. No state is kept between calls, so they can come in any order.
 */
#include "core/json_util.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace brelmanto {

// Counts open brackets in one pass, ignoring those inside strings: {"a[":[1]} has depth 2. Whether
// bracket kinds match is left to the parser.
int json_nesting_depth(std::string_view text, int limit) {
  int depth = 0;
  int deepest = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      // The character after a backslash is skipped, so an escaped quote does not end the string.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > deepest) {
          deepest = depth;
          // Stops at the first level beyond the limit, so the result then means "too deep" and not
          // the true depth.
          if (deepest > limit) return limit + 1;
        }
        break;
      case ']':
      case '}':
        // Surplus closing brackets must not push the count below zero, or later openings would be
        // undercounted.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return deepest;
}

Result<nlohmann::json> parse_json(std::string_view text) {
  if (json_nesting_depth(text) > kMaxJsonDepth) {
    return fail("JSON nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels");
  }
  try {
    return nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
}

namespace {

// Lays out the shortest digits given by to_chars in scientific form ("d.ddde+XX").
std::string layout_shortest(const char* first, const char* last) {
  std::string out;
  if (first != last && *first == '-') {
    out.push_back('-');
    ++first;
  }
  std::string digits;
  const char* p = first;
  for (; p != last && *p != 'e'; ++p) {
    if (*p != '.') digits.push_back(*p);
  }
  int exp10 = 0;
  // std::from_chars accepts a minus sign but no plus, so a plus is stepped over.
  if (p != last) std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), last, exp10);
  // value = 0.digits x 10^n
  const int k = static_cast<int>(digits.size());
  // n is where the decimal point falls, counted from the first digit: 1.5e+02 has digits 15 and n
  // = 3, giving 150.0.
  const int n = exp10 + 1;
  constexpr int kMinExp = -4;
  constexpr int kMaxExp = 15;
  if (k <= n && n <= kMaxExp) {
    out += digits;
    out.append(static_cast<std::size_t>(n - k), '0');
    // Marks a whole number as floating point; zero arrives as 0e+00 and becomes 0.0.
    out += ".0";
  } else if (0 < n && n <= kMaxExp) {
    // 1.2345e+02 has n = 3 and becomes 123.45.
    out.append(digits, 0, static_cast<std::size_t>(n));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(n), std::string::npos);
  } else if (kMinExp < n && n <= 0) {
    // 1.2e-04 has n = -3, so three zeros follow the point: 0.00012. The next power down, 1e-05,
    // already takes the exponent form.
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (k > 1) {
      out.push_back('.');
      out.append(digits, 1, std::string::npos);
    }
    const int e = n - 1;
    out.push_back('e');
    out.push_back(e < 0 ? '-' : '+');
    const int a = e < 0 ? -e : e;
    // The exponent has at least two digits, as in 1e-05.
    if (a < 10) out.push_back('0');
    out += std::to_string(a);
  }
  return out;
}

// Works in the caller's own type, since the shortest digits depend on it: 0.1f gives 0.1, but
// widened to double it would give 0.10000000149011612. JSON has no notation for infinity or NaN,
// hence null.
template <typename F>
std::string format_shortest(F value) {
  if (!std::isfinite(value)) return "null";
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  return layout_shortest(buf, r.ptr);
}

// Length of the well-formed UTF-8 sequence at text[i], or 0 with `consumed` set to the length of
// its maximal ill-formed prefix (at least 1).
std::size_t utf8_sequence(std::string_view text, std::size_t i, std::size_t& consumed) {
  const auto byte = [&](std::size_t j) { return static_cast<unsigned char>(text[j]); };
  const unsigned char b0 = byte(i);
  consumed = 1;
  if (b0 < 0x80) return 1;
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  // 0xC0 and 0xC1 are left out because they could only start overlong encodings.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    // The narrowed second byte excludes overlong forms after 0xE0 and surrogates after 0xED.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    // Likewise, 0xF0 must not start an overlong form and 0xF4 must not go beyond U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (i + k >= text.size()) return 0;
    const unsigned char b = byte(i + k);
    const unsigned char l = k == 1 ? lo : 0x80;
    const unsigned char h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) return 0;
    // Grows with each accepted byte: for E2 82 41 it ends at 2, so the caller resumes at 41 and
    // keeps that letter.
    consumed = k + 1;
  }
  return len;
}

}  // namespace

std::string format_f32(float value) { return format_shortest(value); }
std::string format_f64(double value) { return format_shortest(value); }

nlohmann::json f32_json(float value) {
  if (!std::isfinite(value)) return nullptr;
  // The value is stored as a double, so dumping 0.1f prints 0.10000000149011612, unlike
  // format_f32.
  return static_cast<double>(value);
}

nlohmann::json f64_json(double value) {
  if (!std::isfinite(value)) return nullptr;
  return value;
}

std::string json_text(const nlohmann::json& value, int indent) {
  // The replace handler turns ill-formed UTF-8 into U+FFFD, where the default handler would throw.
  return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t consumed = 0;
    const std::size_t len = utf8_sequence(text, i, consumed);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string to_valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t consumed = 0;
    const std::size_t len = utf8_sequence(text, i, consumed);
    if (len == 0) {
      // One U+FFFD stands for each ill-formed prefix, not for each of its bytes.
      out += "\xEF\xBF\xBD";
      i += consumed;
    } else {
      out.append(text, i, len);
      i += len;
    }
  }
  return out;
}

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::string valid = is_valid_utf8(text) ? std::string() : to_valid_utf8(text);
  // An empty `valid` means the text needed no repair; repaired text cannot be empty, since each
  // bad prefix adds three bytes.
  const std::string_view s = valid.empty() ? text : std::string_view(valid);
  out.push_back('"');
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (u < 0x20) {
          out += "\\u00";
          out.push_back(kHex[u >> 4]);
          out.push_back(kHex[u & 15]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

std::string describe_json_value(const nlohmann::json& v) {
  using nlohmann::json;
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return v.get<bool>() ? "boolean true" : "boolean false";
    case json::value_t::string: {
      std::string out = "string ";
      append_json_string(out, v.get_ref<const std::string&>());
      return out;
    }
    case json::value_t::number_integer: return "integer " + std::to_string(v.get<std::int64_t>());
    // Kept apart from the signed case so that values above the signed 64-bit maximum print
    // correctly.
    case json::value_t::number_unsigned: return "integer " + std::to_string(v.get<std::uint64_t>());
    case json::value_t::number_float: return "floating-point number " + format_f64(v.get<double>());
    case json::value_t::array: return "array";
    case json::value_t::object: return "object";
    default: return "value";
  }
}

namespace {
std::string where_prefix(std::string_view where) {
  return where.empty() ? std::string() : std::string(where) + ": ";
}
}  // namespace

// With where "size", the found string "x" and expected "a number" this reads: size: invalid type:
// string "x", expected a number.
std::string json_invalid_type(std::string_view where, const nlohmann::json& found, std::string_view expected) {
  return where_prefix(where) + "invalid type: " + describe_json_value(found) + ", expected " + std::string(expected);
}

std::string json_invalid_value(std::string_view where, const nlohmann::json& found, std::string_view expected) {
  return where_prefix(where) + "invalid value: " + describe_json_value(found) + ", expected " + std::string(expected);
}

std::string json_invalid_length(std::string_view where, std::size_t length, std::string_view expected) {
  return where_prefix(where) + "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

std::string json_missing_field(std::string_view field) { return "missing field `" + std::string(field) + "`"; }

Result<std::string> path_text(const std::filesystem::path& path) {
  const std::string& native = path.native();
  // Refused instead of repaired, because a path with replaced bytes would name a different file.
  if (!is_valid_utf8(native)) return fail(std::string(kInvalidPathText));
  return native;
}

}  // namespace brelmanto
