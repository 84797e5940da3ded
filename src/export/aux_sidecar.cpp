/*
 * Builds the XML sidecar that carries an export's coordinate system and affine transform, puts it
 * in place, and removes it again. aux_sidecar_text prefers WKT and falls back to an EPSG code
 * found in the GeoTIFF keys; it fails if neither gives a name. write_aux_sidecar gets that text
 * before it creates a temporary file, then writes, syncs, closes and renames in that order. Of the
 * two removal functions, one goes by file name alone and the other first compares the file's
 * opening bytes with kAuxXmlHeader.
 */
#include "export/aux_sidecar.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>

#include "export/export_files.h"
#include "import/georef_sidecar.h"
#include "import/georef_text.h"
#include "import/georef_wkt.h"
#include "platform/os_error.h"

namespace brelmanto {

namespace {

// The value of the first inline key entry with this KeyID, when it names a coordinate system.
std::optional<std::uint16_t> inline_code(const std::vector<std::uint16_t>& keys, std::uint16_t key_id) {
  // A GeoTIFF key directory starts with four header values, the last being the number of keys.
  // Each key then takes four more: KeyID, tag location, count and value.
  if (keys.size() < 4) return std::nullopt;
  const std::size_t n = keys[3];
  // The declared count may exceed the data, so an entry must also fit whole. Entry i = 2 occupies
  // indices 12 to 15 and needs at least 16 values.
  for (std::size_t i = 0; i < n && 4 + 4 * i + 3 < keys.size(); ++i) {
    const std::uint16_t* e = &keys[4 + 4 * i];
    // Location 0 with count 1 means that e[3] is the value itself and not an offset into another
    // tag.
    if (e[0] == key_id && e[1] == 0 && e[2] == 1) {
      // 0 is undefined and 32767 is user-defined, so neither names an EPSG system. Such an entry
      // ends the search, even if a later one repeats the key.
      if (e[3] != 0 && e[3] != 32767) return e[3];
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // One pass over the input keeps the ampersands added here from being escaped again. The quotes
  // in WKT such as GEOGCS["WGS 84"] become &quot;.
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

bool starts_with_own_header(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  UniqueFd guard(fd);
  char head[kAuxXmlHeader.size()];
  std::size_t got = 0;
  // read may return fewer bytes than asked, so the loop goes on until the header length is
  // reached, the file ends or an error other than EINTR occurs.
  while (got < sizeof head) {
    const ssize_t n = ::read(fd, head + got, sizeof head - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  // A file shorter than the header leaves got too small and never matches.
  return got == sizeof head && std::string_view(head, sizeof head) == kAuxXmlHeader;
}

}  // namespace

std::string format_transform_number(double value) {
  // Up to 309 integer digits, the point and 17 decimals.
  char buffer[400];
  // With sign and terminator the longest finite double needs 329 bytes. 0.1 comes out as
  // 0.10000000000000001.
  const int n = std::snprintf(buffer, sizeof buffer, "%.17f", value);
  CHECK(n > 0 && static_cast<std::size_t>(n) < sizeof buffer);
  return std::string(buffer, static_cast<std::size_t>(n));
}

Result<std::string> aux_sidecar_text(const GeoReference& georeference) {
  if (!transform_is_valid(georeference)) return fail("地理仿射变换无效");
  std::string srs;
  if (georeference.wkt && is_wkt_crs(*georeference.wkt)) {
    srs = std::string(georef_text::trim_space(*georeference.wkt));
  } else if (geokeys_have_crs(georeference)) {
    // The projected system (3072) wins over the geographic one (2048), which a projected file may
    // carry as well.
    std::optional<std::uint16_t> code = inline_code(georeference.keys, 3072);
    if (!code) code = inline_code(georeference.keys, 2048);
    if (code) srs = "EPSG:" + std::to_string(*code);
  }
  // Also reached when the keys describe a system but neither holds a usable code, for example when
  // both are 32767.
  if (srs.empty()) return fail("源图像未定义可写出的地理坐标系");

  std::string transform;
  for (std::size_t i = 0; i < 6; ++i) {
    if (i > 0) transform += ", ";
    transform += format_transform_number(georeference.transform[i]);
  }
  std::string metadata;
  if (srs.starts_with("EPSG:")) {
    // Repeats the lookup order used for the code above, so the recorded key is the one that
    // supplied it.
    const char* kind = inline_code(georeference.keys, 3072) ? "3072" : "2048";
    metadata = std::string("  <Metadata domain=\"Brelmanto\"><MDI key=\"CrsGeoKey\">") + kind + "</MDI></Metadata>\n";
  }
  std::string text(kAuxXmlHeader);
  text += "  <SRS>" + xml_escape(srs) + "</SRS>\n";
  text += "  <GeoTransform>" + transform + "</GeoTransform>\n";
  text += metadata;
  text += "</PAMDataset>\n";
  return text;
}

Status write_aux_sidecar(const std::filesystem::path& target, const GeoReference& georeference) {
  if (Status s = check_output_sidecars(target, true); !s) return s;
  Result<std::string> text = aux_sidecar_text(georeference);
  if (!text) return fail(text.error());
  const std::filesystem::path sidecar = aux_xml_path(target);
  if (sidecar.filename().empty()) return fail("地理辅助文件名无效");
  Result<TempFile> temp = allocate_temp_file(sidecar, ExportFileKind::sidecar);
  if (!temp) return fail(temp.error());
  if (const int err = write_all(temp->fd.get(), text->data(), text->size()); err != 0) {
    return fail(sidecar_write_error(os_error_text(err)));
  }
  // The data must reach the disk before the rename; otherwise a crash could leave the final name
  // on an incomplete file.
  if (const int err = sync_file(temp->fd.get()); err != 0) return fail(sidecar_save_error(os_error_text(err)));
  // close can still report a failed write, so its result is checked while the old sidecar is
  // untouched.
  if (const int err = temp->fd.close(); err != 0) return fail(sidecar_save_error(os_error_text(err)));
  if (const int err = rename_replace(temp->path(), sidecar); err != 0) {
    return fail(sidecar_finish_error(os_error_text(err)));
  }
  return {};
}

Status remove_own_sidecar(const std::filesystem::path& target) {
  const std::filesystem::path sidecar = aux_xml_path(target);
  if (::unlink(sidecar.c_str()) == 0 || errno == ENOENT) return {};
  return fail("无法清理原输出地理辅助文件：" + os_error_text(errno));
}

void remove_stale_own_sidecar(const std::filesystem::path& target) {
  const std::filesystem::path sidecar = aux_xml_path(target);
  if (starts_with_own_header(sidecar)) ::unlink(sidecar.c_str());
}

}  // namespace brelmanto
