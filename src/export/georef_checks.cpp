/*
 * Validates georeference data and looks for sidecar files that would clash with an output path.
 * Three of the checks only inspect what they are given: a GeoTIFF key directory, an affine
 * transform and a WKT text. The WKT check rests on a small UTF-8 decoder, so that white space is
 * trimmed and control characters are recognised by code point. The sidecar check reads the file
 * system but changes nothing there, and reports a clash as a failed Status whose text names the
 * file.
 */
#include "export/georef_checks.h"

#include <cmath>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace brelmanto::georef_checks {

namespace {

// Decodes one UTF-8 code point at s[i] and advances i; nothing when malformed.
std::optional<char32_t> decode(std::string_view s, std::size_t& i) {
  // The caller guarantees i < s.size(). The lead byte gives the length and the first payload bits,
  // and each continuation byte adds six more: E3 80 80 starts with 3 and becomes 0x3000, the
  // ideographic space.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len = 0;
  char32_t cp = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    return std::nullopt;
  }
  if (i + static_cast<std::size_t>(len) > s.size()) return std::nullopt;
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  i += static_cast<std::size_t>(len);
  return cp;
}

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The first loop skips leading space; the second moves end past each character that is not space,
// so trailing space is left out. The result is a view into s and lives no longer than its buffer.
std::string_view trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t i = begin;
    const auto c = decode(s, i);
    if (!c || !is_space(*c)) break;
    begin = i;
  }
  std::size_t end = begin;
  for (std::size_t i = begin; i < s.size();) {
    const auto c = decode(s, i);
    if (!c) {
      // decode leaves i unchanged on failure, so this loop steps over one byte itself. The byte
      // counts as content and is kept.
      end = i + 1;
      i = end;
      continue;
    }
    if (!is_space(*c)) end = i;
  }
  return s.substr(begin, end - begin);
}

// Changes ASCII letters only, whatever the locale, so the bytes of multi-byte UTF-8 characters
// pass through untouched.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// GeoTIFF reserves 0 for undefined and 32767 for user-defined, so neither identifies a registered
// system.
bool is_code(std::uint16_t v) { return v != 0 && v != 32767; }

std::string os_text(int code) {
  return std::system_category().message(code) + " (os error " + std::to_string(code) + ")";
}

bool is_file(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

// An existing world-file candidate of `path` with one of `extensions`, also found when only the
// letter case differs.
std::optional<std::filesystem::path> find_world_file(const std::filesystem::path& path,
                                                     const std::vector<std::string>& extensions) {
  for (const std::string& ext : extensions) {
    std::filesystem::path candidate = path;
    candidate.replace_extension(ext);
    if (is_file(candidate)) return candidate;
  }
  // On a case-sensitive file system the first pass misses MAP.TFW beside map.tif, so the folder is
  // scanned with stem and extension folded. Here the directory's order decides, not the list's. A
  // folder that cannot be opened counts as having no world file.
  const std::string stem = lower(path.stem().string());
  std::error_code ec;
  std::filesystem::directory_iterator it(path.parent_path().empty() ? "." : path.parent_path(), ec);
  if (ec) return std::nullopt;
  for (const auto& entry : it) {
    const std::filesystem::path name = entry.path().filename();
    const std::string ext = name.extension().string();
    if (lower(name.stem().string()) != stem || ext.size() < 2) continue;
    for (const std::string& want : extensions) {
      if (lower(ext.substr(1)) == want && is_file(entry.path())) return entry.path();
    }
  }
  return std::nullopt;
}

}  // namespace

bool geokeys_have_crs(const GeoReference& g) {
  const auto& k = g.keys;
  // Four header shorts, with the version first and the key count n last, then n entries of id,
  // location, count and value. With n = 2 the directory takes 12 shorts; a value stored in the
  // same array must lie behind it, at index 12 or later.
  if (k.size() < 4 || k[0] != 1) return false;
  const std::size_t n = k[3];
  if (n < 1 || k.size() < 4 * n + 4) return false;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint16_t loc = k[4 + 4 * i + 1], count = k[4 + 4 * i + 2], value = k[4 + 4 * i + 3];
    if (count == 0) return false;
    if (loc == 0) {
      if (count != 1) return false;
    } else if (loc == 34735) {
      if (value < 4 * n + 4 || static_cast<std::size_t>(value) + count > k.size()) return false;
    } else if (loc == 34736) {
      if (static_cast<std::size_t>(value) + count > g.doubles.size()) return false;
      for (std::size_t j = value; j < static_cast<std::size_t>(value) + count; ++j) {
        if (!std::isfinite(g.doubles[j])) return false;
      }
    } else if (loc == 34737) {
      // The extra one allows for the terminating zero, which is added on writing and is not part
      // of the stored string.
      if (static_cast<std::size_t>(value) + count > g.ascii.size() + 1) return false;
    } else {
      return false;
    }
  }
  // The projected key is looked up before the geographic one. If the first inline entry of an id
  // holds no usable code, the search moves on to the next id.
  for (std::uint16_t key : {std::uint16_t{3072}, std::uint16_t{2048}}) {
    for (std::size_t i = 0; i < n; ++i) {
      if (k[4 + 4 * i] == key && k[4 + 4 * i + 1] == 0 && k[4 + 4 * i + 2] == 1) {
        if (is_code(k[4 + 4 * i + 3])) return true;
        break;
      }
    }
  }
  return false;
}

bool transform_is_valid(const GeoReference& g) {
  const auto& t = g.transform;
  for (double v : t) {
    if (!std::isfinite(v)) return false;
  }
  // A zero determinant would collapse the image onto a line or a point. Finite coefficients can
  // still overflow in the products, hence the second finiteness test.
  const double det = t[1] * t[5] - t[2] * t[4];
  return std::isfinite(det) && det != 0.0;
}

bool is_wkt_crs(std::string_view text) {
  const std::string_view s = trim(text);
  const std::size_t open = s.find('[');
  if (open == std::string_view::npos) return false;
  const std::string keyword = upper(trim(s.substr(0, open)));
  static const char* const kRoots[] = {"PROJCS",  "GEOGCS",  "GEOCCS",  "VERT_CS", "LOCAL_CS",    "COMPD_CS",
                                       "PROJCRS", "GEOGCRS", "GEODCRS", "VERTCRS", "ENGCRS",      "COMPOUNDCRS",
                                       "DERIVEDPROJCRS", "BOUNDCRS"};
  bool known = false;
  for (const char* root : kRoots) known = known || keyword == root;
  if (!known) return false;
  std::string_view rest = s.substr(open + 1);
  // A BOUNDCRS starts with the system it wraps instead of a name, so that child is checked; the
  // other roots must open with a quoted name.
  if (keyword == "BOUNDCRS") {
    const std::size_t next = rest.find('[');
    if (next == std::string_view::npos || upper(trim(rest.substr(0, next))) != "SOURCECRS") return false;
  } else {
    const std::string_view after = trim(rest);
    if (after.empty() || after[0] != '"') return false;
  }
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = open; i < s.size();) {
    const std::size_t at = i;
    const auto c = decode(s, i);
    if (!c) continue;  // undecodable bytes are passed over
    const char32_t ch = *c;
    if ((ch <= 8) || (ch >= 14 && ch <= 31) || (ch >= 127 && ch <= 159 && ch != 0x85)) return false;
    if (in_string) {
      if (ch == '"') {
        // A doubled quote stands for one quote character and keeps the string open.
        if (i < s.size() && s[i] == '"') {
          ++i;
        } else if (i >= s.size()) {
          return false;
        } else {
          in_string = false;
        }
      }
      continue;
    }
    if (ch == '"') {
      in_string = true;
    } else if (ch == '[') {
      ++depth;
    } else if (ch == ']') {
      // The scan began at the root's bracket, so depth 1 means the root closes here and only white
      // space may follow.
      if (depth == 1) return trim(s.substr(at + 1)).empty();
      --depth;
    }
  }
  return false;
}

Status check_output_sidecars(const std::filesystem::path& output_path, bool georeferenced) {
  if (!georeferenced) {
    const std::string ext = lower(output_path.extension().string().empty() ? "" : output_path.extension().string().substr(1));
    std::string first = "wld";
    if (ext == "tif" || ext == "tiff") first = "tfw";
    if (ext == "png") first = "pgw";
    // For out.png this looks for pgw, pngw and wld, for out.tif for tfw, tifw and wld.
    if (auto found = find_world_file(output_path, {first, ext + "w", "wld"})) {
      return fail("输出路径已有地理辅助文件，请更换文件名：" + found->string());
    }
  }
  std::filesystem::path sidecar = output_path;
  sidecar += ".aux.xml";
  std::ifstream in(sidecar, std::ios::binary);
  if (!in) {
    const int err = errno;
    if (err == ENOENT) return {};
    return fail("无法检查地理辅助文件：" + os_text(err));
  }
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  static constexpr std::string_view kHeader = "<PAMDataset>\n<!-- Brelmanto georeference v1 -->\n";
  // A sidecar that begins with exactly these bytes counts as the program's own and is no obstacle.
  // Changing the header text would turn existing own sidecars into foreign ones.
  if (std::string_view(text).substr(0, kHeader.size()) == kHeader) return {};
  return fail("输出路径已有外部地理辅助文件，请更换文件名：" + sidecar.string());
}

}  // namespace brelmanto::georef_checks
