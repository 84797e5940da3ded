/*
 * Finds and reads georeferences kept in files beside an image, and checks an export path for such
 * files. Import tries the program's own .aux.xml first, then a world file, to which a .prj may add
 * a coordinate system. File contents come through one capped reader that sorts outcomes into
 * kinds, and its callers decide which kinds mean absence and which mean failure. Absence is an
 * empty optional inside a successful result, so it stays distinct from a broken file. The fixed
 * header bytes tell an own sidecar from a foreign one.
 */
#include "import/georef_sidecar.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "import/georef_text.h"
#include "import/georef_wkt.h"
#include "platform/regular_file.h"

namespace brelmanto {

namespace fs = std::filesystem;
using georef_text::iequals_ascii;
using georef_text::is_valid_utf8;
using georef_text::parse_decimal;
using georef_text::parse_u16;
using georef_text::trim_space;

namespace {

std::string os_text(int err) { return std::system_category().message(err); }

enum class ReadKind { ok, missing, not_regular, too_large, error };

// err holds an errno value for missing, error and too_large but stays 0 for not_regular, so a
// message for that kind has to come from the caller.
struct FileRead {
  ReadKind kind = ReadKind::ok;
  std::string text;  // the whole file; for too_large only its first bytes
  int err = 0;
};

// Reads a regular file of at most `cap` bytes. The file is opened without blocking, so a FIFO or
// device with a sidecar's name is reported as not regular instead of stalling the reader.
FileRead read_regular_file(const fs::path& path, std::size_t cap) {
  FileRead r;
  UniqueFd file;
  struct stat st {};
  const int opened = open_regular_file(path, file, &st);
  if (opened == kNotRegularFile) {
    r.kind = ReadKind::not_regular;
    return r;
  }
  if (opened != 0) {
    r.err = opened;
    // ENOTDIR means a parent in the path is not a directory, so the file cannot exist there
    // either.
    r.kind = (r.err == ENOENT || r.err == ENOTDIR) ? ReadKind::missing : ReadKind::error;
    return r;
  }
  const int fd = file.get();
  // A file over the cap is only sampled at its start (enough for the sidecar header).
  const bool over = static_cast<std::uint64_t>(st.st_size) > cap;
  // One byte past the cap is requested, so a file that grows after its size was taken still shows
  // up as too large.
  const std::size_t limit = over ? kAuxXmlHeader.size() : cap + 1;
  char buffer[65536];
  while (r.text.size() < limit) {
    const std::size_t want = std::min(sizeof buffer, limit - r.text.size());
    const ssize_t n = ::read(fd, buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      r.err = errno;
      r.kind = ReadKind::error;
      return r;
    }
    if (n == 0) break;
    r.text.append(buffer, static_cast<std::size_t>(n));
  }
  if (over || r.text.size() > cap) {
    r.kind = ReadKind::too_large;
    // Cuts the text to the 48 header bytes, enough to tell own from foreign; the minimum keeps a
    // shorter text from being padded with NULs.
    r.text.resize(std::min(r.text.size(), kAuxXmlHeader.size()));
    r.err = EFBIG;
  }
  return r;
}

// An error, such as a missing file or a denied directory, counts as no. Symbolic links are
// followed.
bool names_regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// Stem and extension split at the last "."; a name without one, or with only a leading one, has
// no extension.
struct NameParts {
  std::string stem;
  std::optional<std::string> extension;
};

// scan.v2.tif splits into scan.v2 and tif. A trailing dot gives an empty extension, which differs
// from having none.
NameParts split_name(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {name, std::nullopt};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

// Replaces the extension or adds one: scan.tif and scan both become scan.wld. An empty name, "."
// and ".." give nothing.
std::optional<fs::path> with_extension(const fs::path& path, const std::string& extension) {
  const std::string name = path.filename().native();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  const NameParts parts = split_name(name);
  return path.parent_path() / (parts.stem + "." + extension);
}

// Makes a single pass, so &amp;lt; yields &lt; and is not decoded twice. Besides the five
// predefined entities nothing is accepted; a numeric reference such as &#10; fails.
Result<std::string> unescape_xml(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '&') {
      out.push_back(s[i++]);
      continue;
    }
    const std::size_t semi = s.find(';', i);
    if (semi == std::string_view::npos) return fail("地理辅助文件 XML 转义无效");
    const std::string_view entity = s.substr(i, semi + 1 - i);
    if (entity == "&lt;") {
      out.push_back('<');
    } else if (entity == "&gt;") {
      out.push_back('>');
    } else if (entity == "&amp;") {
      out.push_back('&');
    } else if (entity == "&quot;") {
      out.push_back('"');
    } else if (entity == "&apos;") {
      out.push_back('\'');
    } else {
      return fail("地理辅助文件 XML 转义无效");
    }
    i = semi + 1;
  }
  return out;
}

}  // namespace

fs::path aux_xml_path(const fs::path& image) {
  fs::path p = image;
  p += ".aux.xml";
  return p;
}

// Matches `open` as literal text, so a tag with extra attributes is not found. A '<' inside the
// value or a second opening tag after it is an error, which keeps a nested or repeated element
// from being read ambiguously.
Result<std::string> extract_xml_element(std::string_view text, std::string_view open, std::string_view close) {
  const std::size_t start = text.find(open);
  if (start == std::string_view::npos) return fail("地理辅助文件缺少字段");
  const std::size_t content = start + open.size();
  const std::size_t end = text.find(close, content);
  if (end == std::string_view::npos) return fail("地理辅助文件字段无效");
  const std::string_view value = text.substr(content, end - content);
  if (value.find('<') != std::string_view::npos ||
      text.find(open, end + close.size()) != std::string_view::npos) {
    return fail("地理辅助文件字段无效");
  }
  return std::string(value);
}

// Without the own header the text is foreign and gives nothing; once the header matches, a missing
// or malformed field is a failure.
Result<std::optional<GeoReference>> parse_aux_xml(std::string_view text) {
  if (!text.starts_with(kAuxXmlHeader)) return std::optional<GeoReference>{};
  const auto srs_raw = extract_xml_element(text, "<SRS>", "</SRS>");
  if (!srs_raw) return fail(srs_raw.error());
  const auto srs = unescape_xml(*srs_raw);
  if (!srs) return fail(srs.error());
  const auto transform_text = extract_xml_element(text, "<GeoTransform>", "</GeoTransform>");
  if (!transform_text) return fail(transform_text.error());

  GeoReference geo;
  std::vector<double> numbers;
  std::string_view rest = *transform_text;
  while (true) {
    const std::size_t comma = rest.find(',');
    // substr accepts npos as a length and takes the rest. An empty piece is no number, so a
    // trailing or doubled comma fails here.
    const auto v = parse_decimal(trim_space(rest.substr(0, comma)));
    if (!v) return fail("地理辅助文件仿射变换无效");
    numbers.push_back(*v);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // Checked before the copy, which would otherwise write past the six transform numbers.
  if (numbers.size() != 6) return fail("地理辅助文件应包含六项仿射变换");
  std::copy(numbers.begin(), numbers.end(), geo.transform.begin());

  constexpr std::string_view kEpsg = "EPSG:";
  if (srs->starts_with(kEpsg)) {
    const auto code = parse_u16(std::string_view(*srs).substr(kEpsg.size()), true);
    if (!code || *code == 0 || *code == 32767) return fail("地理辅助文件 EPSG 无效");
    // A bare code does not tell a projected from a geographic system, so this item names the key
    // it belongs under.
    const auto key_text = extract_xml_element(text, "<MDI key=\"CrsGeoKey\">", "</MDI>");
    if (!key_text) return fail(key_text.error());
    const auto key = parse_u16(*key_text, true);
    if (!key || (*key != kGeographicTypeGeoKey && *key != kProjectedCSTypeGeoKey)) {
      return fail("地理辅助文件坐标系类型无效");
    }
    geo.keys = epsg_geokeys(*code, *key);
  } else if (is_wkt_crs(*srs)) {
    geo.keys = geokeys_from_wkt(*srs);
    geo.wkt = *srs;
  } else {
    return fail("地理辅助文件坐标系无效");
  }
  // parse_decimal lets inf and nan through, so the finite check in transform_is_valid is what
  // rejects them.
  if (!transform_is_valid(geo) || !has_crs(geo)) return fail("地理辅助文件地理定位无效");
  return std::optional<GeoReference>(std::move(geo));
}

Result<std::optional<GeoReference>> read_aux_xml(const fs::path& image) {
  const fs::path sidecar = aux_xml_path(image);
  FileRead r = read_regular_file(sidecar, kMaxSidecarBytes);
  switch (r.kind) {
    case ReadKind::missing:
    case ReadKind::not_regular:
      return std::optional<GeoReference>{};
    case ReadKind::error:
      return fail("读取地理辅助文件失败：" + os_text(r.err));
    case ReadKind::too_large:
      // Nothing the program writes is this large: a foreign file is still ignored, an own one
      // cannot be trusted.
      if (!std::string_view(r.text).starts_with(kAuxXmlHeader)) return std::optional<GeoReference>{};
      return fail("读取地理辅助文件失败：" + os_text(r.err));
    case ReadKind::ok:
      break;
  }
  if (!is_valid_utf8(r.text)) return fail("读取地理辅助文件失败：" + os_text(EILSEQ));
  return parse_aux_xml(r.text);
}

// For a.tif the list is tfw, tifw, wld; for a.jpg it is jgw, jpgw, wld, or wld, jpgw, wld for
// output. A repeated entry only repeats a lookup.
std::vector<std::string> world_file_extensions(const fs::path& image, bool for_output) {
  const std::string name = image.filename().native();
  const std::string ext = split_name(name).extension.value_or("");
  std::string lower = ext;
  for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  std::string first = "wld";
  if (!for_output && (lower == "jpg" || lower == "jpeg")) {
    first = "jgw";
  } else if (lower == "tif" || lower == "tiff") {
    first = "tfw";
  } else if (lower == "png") {
    first = "pgw";
  }
  return {first, lower + "w", "wld"};
}

// The exact pass follows the order of `extensions`. The listing pass returns the first matching
// entry in directory order, which the standard library leaves unspecified. Errors while listing
// count as nothing found.
std::optional<fs::path> find_world_file(const fs::path& image, std::span<const std::string> extensions) {
  for (const std::string& ext : extensions) {
    const auto candidate = with_extension(image, ext);
    if (candidate && names_regular_file(*candidate)) return candidate;
  }
  const std::string stem = split_name(image.filename().native()).stem;
  if (stem.empty() || !is_valid_utf8(stem)) return std::nullopt;
  // directory_iterator cannot open an empty path, so a bare file name is looked up in the current
  // directory.
  const fs::path dir = image.parent_path().empty() ? fs::path(".") : image.parent_path();
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    const std::string name = it->path().filename().native();
    if (!is_valid_utf8(name)) continue;
    const NameParts parts = split_name(name);
    // Bytes outside ASCII have to match exactly: SCAN.TFW fits scan.tif, but a stem with a
    // differently cased umlaut does not.
    if (!parts.extension || !iequals_ascii(parts.stem, stem)) continue;
    bool wanted = false;
    for (const std::string& ext : extensions) wanted = wanted || iequals_ascii(*parts.extension, ext);
    if (wanted && names_regular_file(it->path())) return it->path();
  }
  return std::nullopt;
}

Result<std::array<double, 6>> parse_world_numbers(std::string_view text) {
  std::vector<double> numbers;
  for (const std::string_view piece : georef_text::split_space(text)) {
    const auto v = parse_decimal(piece);
    if (!v) return fail("世界文件含无效数字");
    numbers.push_back(*v);
  }
  if (numbers.size() != 6) return fail("世界文件应包含 6 个数字");
  std::array<double, 6> out{};
  std::copy(numbers.begin(), numbers.end(), out.begin());
  return out;
}

Result<GeoReference> world_file_georeference(const std::array<double, 6>& numbers,
                                             std::optional<std::string_view> projection) {
  GeoReference geo;
  if (projection) {
    const std::string_view wkt = trim_space(*projection);
    if (!wkt.empty()) {
      geo.wkt = std::string(wkt);
      geo.keys = geokeys_from_wkt(wkt);
    }
  }
  // Bound in file order: the x and y steps per column, the x and y steps per row, then the first
  // pixel's centre.
  const auto [a, d, b, e, c, f] = numbers;
  // World files place the centre of the first pixel; the record keeps its outer corner.
  geo.transform = {c - (a + b) / 2.0, a, b, f - (d + e) / 2.0, d, e};
  // The coordinate system is not checked here, so a world file without a .prj still yields a
  // record.
  if (!transform_is_valid(geo)) return fail("世界文件地理定位无效");
  return geo;
}

namespace {

// Reads a world or projection file; its failure is the system's text alone.
Result<std::string> read_text_file(const fs::path& path, std::size_t cap) {
  FileRead r = read_regular_file(path, cap);
  switch (r.kind) {
    case ReadKind::ok:
      if (!is_valid_utf8(r.text)) return fail(os_text(EILSEQ));
      return std::move(r.text);
    case ReadKind::missing:
      return fail(os_text(ENOENT));  // vanished since it was found
    case ReadKind::not_regular:
      return fail(os_text(EISDIR));
    case ReadKind::too_large:
    case ReadKind::error:
      break;
  }
  return fail(os_text(r.err));
}

}  // namespace

Result<std::optional<GeoReference>> read_sidecar_georeference(const fs::path& image) {
  auto own = read_aux_xml(image);
  // A broken own sidecar ends the search; it does not fall back to a world file.
  if (!own.ok() || own->has_value()) return own;

  const std::vector<std::string> extensions = world_file_extensions(image);
  const auto world_path = find_world_file(image, extensions);
  if (!world_path) return std::optional<GeoReference>{};
  const auto world_text = read_text_file(*world_path, kMaxWorldFileBytes);
  if (!world_text) return fail(world_text.error());
  const auto numbers = parse_world_numbers(*world_text);
  if (!numbers) return fail(numbers.error());

  std::optional<std::string> projection;
  const std::string prj[] = {"prj"};
  // The .prj may be absent, but one that is found and cannot be read fails the whole lookup.
  if (const auto prj_path = find_world_file(image, prj)) {
    auto prj_text = read_text_file(*prj_path, kMaxSidecarBytes);
    if (!prj_text) return fail(prj_text.error());
    projection = std::move(*prj_text);
  }
  auto geo = world_file_georeference(*numbers, projection);
  if (!geo) return fail(geo.error());
  return std::optional<GeoReference>(std::move(*geo));
}

// Success means the sidecar's name is free or holds an own file; foreign content, something other
// than a regular file, or a failed read refuses the path.
Status check_output_sidecars(const fs::path& output, bool georeferenced) {
  if (!georeferenced) {
    const std::vector<std::string> extensions = world_file_extensions(output, true);
    if (const auto world = find_world_file(output, extensions)) {
      return fail("输出路径已有地理辅助文件，请更换文件名：" + world->string());
    }
  }
  const fs::path sidecar = aux_xml_path(output);
  const FileRead r = read_regular_file(sidecar, kMaxSidecarBytes);
  const std::string foreign = "输出路径已有外部地理辅助文件，请更换文件名：" + sidecar.string();
  switch (r.kind) {
    case ReadKind::missing:
      return {};
    case ReadKind::error:
      return fail("无法检查地理辅助文件：" + os_text(r.err));
    case ReadKind::not_regular:
      return fail(foreign);  // something else occupies the sidecar's name
    case ReadKind::too_large:
      // Only the origin matters here, so an own header is enough even when the file exceeds the
      // cap.
      return std::string_view(r.text).starts_with(kAuxXmlHeader) ? Status{} : Status{fail(foreign)};
    case ReadKind::ok:
      break;
  }
  if (!is_valid_utf8(r.text)) return fail("无法检查地理辅助文件：" + os_text(EILSEQ));
  if (std::string_view(r.text).starts_with(kAuxXmlHeader)) return {};
  return fail(foreign);
}

// This and the next two differ in the step they name, and each appends the given error text
// unchanged.
std::string sidecar_write_error(std::string_view os_error) {
  return "写入地理辅助文件失败：" + std::string(os_error);
}
std::string sidecar_finish_error(std::string_view os_error) {
  return "完成地理辅助文件失败：" + std::string(os_error);
}
std::string sidecar_save_error(std::string_view os_error) {
  return "保存地理辅助文件失败：" + std::string(os_error);
}

}  // namespace brelmanto
