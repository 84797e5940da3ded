/*
 * Reads and compares text without depending on the process locale: UTF-8 decoding, Unicode white
 * space, ASCII case and strict number parsing. One decoder underlies validation, trimming and
 * splitting; it moves the caller's index just when it succeeds, so a loop must step past a
 * malformed byte itself. Trimmed and split results are views into the argument, which has to
 * outlive them. Failed parses give an empty optional and no error text.
 */
#include "import/georef_text.h"

#include <locale.h>

#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform/check.h"

namespace brelmanto::georef_text {

std::optional<char32_t> decode_utf8(std::string_view s, std::size_t& i) {
  if (i >= s.size()) return std::nullopt;
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  std::size_t len;
  char32_t cp;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (s.size() - i < len) return std::nullopt;
  for (std::size_t k = 1; k < len; ++k) {
    const unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  // min rejects overlong forms: C0 AF would decode to 0x2F, below the 0x80 a two-byte sequence
  // must reach. Surrogates and values above 0x10FFFF are not valid in UTF-8 either.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  i += len;
  return cp;
}

bool is_valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    // Runs of ASCII, eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, p + i, 8);
      // A set high bit in one of the eight bytes marks non-ASCII; the single-byte step below then
      // walks up to it.
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    if (!decode_utf8(s, i)) return false;
  }
  return true;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_space(std::string_view s) {
  std::size_t i = 0;
  // begin at s.size() means no content yet, so a blank string ends with begin not below end and
  // returns empty. For "  a b " begin becomes 2 and end 5.
  std::size_t begin = s.size();
  std::size_t end = 0;
  while (i < s.size()) {
    const std::size_t at = i;
    const auto c = decode_utf8(s, i);
    if (!c) {
      // A malformed byte is content: keep it and go on byte by byte.
      ++i;
    } else if (is_unicode_space(*c)) {
      continue;
    }
    if (begin == s.size()) begin = at;
    end = i;
  }
  if (begin >= end) return {};
  return s.substr(begin, end - begin);
}

// Pieces are never empty, since a run of white space closes a piece just once.
std::vector<std::string_view> split_space(std::string_view s) {
  std::vector<std::string_view> pieces;
  std::size_t i = 0;
  std::size_t start = std::string_view::npos;
  while (i < s.size()) {
    const std::size_t at = i;
    const auto c = decode_utf8(s, i);
    if (!c) ++i;
    if (c && is_unicode_space(*c)) {
      if (start != std::string_view::npos) pieces.push_back(s.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) pieces.push_back(s.substr(start));
  return pieces;
}

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_upper(a[i]) != ascii_upper(b[i])) return false;
  }
  return true;
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Decimal text is read in the C locale whatever the process locale is.
locale_t c_locale() {
  // Created once on first use and kept for the life of the process.
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  CHECK(loc != static_cast<locale_t>(nullptr));
  return loc;
}

}  // namespace

// The grammar is checked by hand because strtod also takes leading space and hexadecimal. .5, 5.
// and 1e3 pass; 1e, a lone dot and an empty string fail.
std::optional<double> parse_decimal(std::string_view s) {
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  const std::string_view body = s.substr(i);
  if (iequals_ascii(body, "inf") || iequals_ascii(body, "infinity")) {
    return negative ? -HUGE_VAL : HUGE_VAL;
  }
  if (iequals_ascii(body, "nan")) return negative ? -std::numeric_limits<double>::quiet_NaN()
                                                  : std::numeric_limits<double>::quiet_NaN();
  std::size_t int_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
  std::size_t frac_digits = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  // strtod_l needs a terminated string, which a view does not promise.
  const std::string text(s);
  char* end = nullptr;
  // A value too large, such as 1e999, comes back as infinity and not as a failure, so callers that
  // need finite numbers have to test for it.
  const double v = strtod_l(text.c_str(), &end, c_locale());
  if (end != text.c_str() + text.size()) return std::nullopt;
  return v;
}

std::optional<std::uint16_t> parse_u16(std::string_view s, bool allow_plus) {
  if (allow_plus && !s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (const char c : s) {
    if (!is_digit(c)) return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    // Tested after each digit, so v stays below 655360 and cannot overflow 32 bits: 65535 passes,
    // 65536 fails.
    if (v > 0xFFFF) return std::nullopt;
  }
  return static_cast<std::uint16_t>(v);
}

}  // namespace brelmanto::georef_text
