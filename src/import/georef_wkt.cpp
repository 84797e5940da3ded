/*
 * Recognises WKT coordinate-system texts and turns the EPSG code a text gives for its root into a
 * GeoKey directory. The two text functions don't call each other: is_wkt_crs scans the original
 * text strictly, while geokeys_from_wkt searches a compacted upper-case copy. For the directory,
 * the code is found first, then the root keyword picks the key, and epsg_geokeys puts both
 * together. No state is kept between calls.
 */
#include "import/georef_wkt.h"

#include <array>
#include <optional>
#include <string>

#include "import/georef_text.h"
#include "platform/check.h"

namespace brelmanto {

using georef_text::ascii_upper;
using georef_text::decode_utf8;
using georef_text::is_unicode_space;
using georef_text::trim_space;

namespace {

constexpr std::array<std::string_view, 14> kWktRoots = {
    "PROJCS",  "GEOGCS",  "GEOCCS",  "VERT_CS", "LOCAL_CS",    "COMPD_CS",       "PROJCRS",
    "GEOGCRS", "GEODCRS", "VERTCRS", "ENGCRS",  "COMPOUNDCRS", "DERIVEDPROJCRS", "BOUNDCRS"};

// C0 and C1 control characters other than the white-space ones (tab to carriage return, NEL).
bool is_forbidden_control(char32_t c) {
  // DEL (127) is refused together with the C1 range, and so is a null character inside the text.
  return c <= 8 || (c >= 14 && c <= 31) || (c >= 127 && c <= 159 && c != 0x85);
}

std::string_view skip_space(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t next = i;
    const auto c = decode_utf8(s, next);
    // A malformed sequence stops the skipping just as a visible character does, and it stays at
    // the front of the result for the caller to reject.
    if (!c || !is_unicode_space(*c)) break;
    i = next;
  }
  return s.substr(i);
}

// Removes all Unicode white space and upper-cases ASCII letters; nothing for invalid UTF-8.
std::optional<std::string> normalise(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t at = i;
    const auto c = decode_utf8(s, i);
    if (!c) return std::nullopt;
    if (is_unicode_space(*c)) continue;
    // Spaces inside quoted names go as well, which is harmless because the result is only searched
    // for keywords and codes: AUTHORITY[ "epsg", "4326" ] becomes AUTHORITY["EPSG","4326"].
    for (std::size_t k = at; k < i; ++k) out.push_back(ascii_upper(s[k]));
  }
  return out;
}

// Bracket depth at position `pos`, counting only outside double-quoted strings.
int depth_at(std::string_view s, std::size_t pos) {
  // A doubled quotation mark flips the state twice with no character in between, so it needs no
  // case of its own here.
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < pos; ++i) {
    if (s[i] == '"') {
      in_string = !in_string;
    } else if (!in_string) {
      if (s[i] == '[') ++depth;
      if (s[i] == ']') --depth;
    }
  }
  return depth;
}

// Takes the last match and accepts it only directly inside the root. In
// GEOGCS["X",DATUM["D",AUTHORITY["EPSG","6326"]],AUTHORITY["EPSG","4326"]] the last match has
// depth 1 and yields 4326; the datum's code sits at depth 2.
std::optional<std::uint16_t> top_level_code(std::string_view norm, std::string_view pattern) {
  const std::size_t at = norm.rfind(pattern);
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  if (depth_at(norm, at) != 1) return std::nullopt;
  std::string_view rest = norm.substr(at + pattern.size());
  while (!rest.empty() && rest.front() == '"') rest.remove_prefix(1);
  std::size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  const auto code = georef_text::parse_u16(rest.substr(0, digits), false);
  // GeoTIFF uses 0 for undefined and 32767 for user-defined, so neither can stand for an EPSG
  // code.
  if (!code || *code < 1 || *code > 32766) return std::nullopt;
  rest.remove_prefix(digits);
  while (!rest.empty() && rest.front() == '"') rest.remove_prefix(1);
  // Only closing brackets may follow the code, and at least one must. A further element after it,
  // as in ID["EPSG",4326,URI[...]], makes the code unusable.
  if (rest.empty() || rest.find_first_not_of(']') != std::string_view::npos) return std::nullopt;
  return code;
}

// The bracket is part of each prefix, so a longer keyword with the same start does not match.
// Compound, vertical and bound roots get no key.
std::optional<std::uint16_t> root_key(std::string_view norm) {
  for (const std::string_view root : {"PROJCS[", "PROJCRS["}) {
    if (norm.starts_with(root)) return kProjectedCSTypeGeoKey;
  }
  for (const std::string_view root : {"GEOGCS[", "GEOGCRS[", "GEODCRS["}) {
    if (norm.starts_with(root)) return kGeographicTypeGeoKey;
  }
  return std::nullopt;
}

}  // namespace

bool is_wkt_crs(std::string_view text) {
  const std::string_view s = trim_space(text);
  const std::size_t open = s.find('[');
  if (open == std::string_view::npos) return false;
  const std::string keyword = ascii_upper(trim_space(s.substr(0, open)));
  bool known = false;
  for (const std::string_view root : kWktRoots) known = known || keyword == root;
  if (!known) return false;

  const std::string_view after = skip_space(s.substr(open + 1));
  // A bound CRS has no name of its own; its first element is the source CRS.
  if (keyword == "BOUNDCRS") {
    const std::size_t next = after.find('[');
    if (next == std::string_view::npos) return false;
    if (ascii_upper(trim_space(after.substr(0, next))) != "SOURCECRS") return false;
  } else if (after.empty() || after.front() != '"') {
    return false;
  }

  int depth = 0;
  bool in_string = false;
  // Starting on the root's bracket makes the depth 1 after the first step, so it cannot fall below
  // 1 later.
  std::size_t i = open;
  while (i < s.size()) {
    const auto c = decode_utf8(s, i);
    // decode_utf8 leaves i where it was on failure, so going on here would loop forever.
    if (!c || is_forbidden_control(*c)) return false;
    if (in_string) {
      if (*c != '"') continue;
      if (i >= s.size()) return false;
      if (s[i] == '"') {
        ++i;  // a doubled quotation mark stays inside the name
      } else {
        in_string = false;  // the next character is read as outside
      }
    } else if (*c == '"') {
      in_string = true;
    } else if (*c == '[') {
      ++depth;
    } else if (*c == ']') {
      if (depth == 1) {
        return trim_space(s.substr(i)).empty();  // only white space may follow the root
      }
      --depth;
    }
  }
  // The text ended with the root bracket or a quoted name still open.
  return false;
}

std::vector<std::uint16_t> geokeys_from_wkt(std::string_view text) {
  const auto norm = normalise(text);
  if (!norm) return {};
  for (const std::string_view pattern : {"AUTHORITY[\"EPSG\",", "ID[\"EPSG\","}) {
    const auto code = top_level_code(*norm, pattern);
    if (!code) continue;
    const auto key = root_key(*norm);
    if (!key) continue;
    return epsg_geokeys(*code, *key);
  }
  return {};
}

std::vector<std::uint16_t> epsg_geokeys(std::uint16_t code, std::uint16_t key) {
  CHECK(key == kProjectedCSTypeGeoKey || key == kGeographicTypeGeoKey);
  const std::uint16_t model = key == kProjectedCSTypeGeoKey ? 1 : 2;
  // The header is followed by one group of four per key: key, location 0 for an inline value,
  // count 1, value. The keys must stay in ascending order. Code 4326 with key 2048 gives model 2
  // and ends in 2048, 0, 1, 4326.
  return {1, 1, 0, 3, 1024, 0, 1, model, 1025, 0, 1, 1, key, 0, 1, code};
}

}  // namespace brelmanto
