/*
 * Decides whether a georeference record is usable and builds one from an image's GeoTIFF tags.
 * Tags go from the open TIFF into a plain struct, then into a candidate record whose transform is
 * checked before its keys. An image without transform tags is handed to the sidecar reader; one
 * whose keys name no coordinate system still has its .aux.xml consulted. The transform means x =
 * t0 + column * t1 + row * t2 and y = t3 + column * t4 + row * t5, with the origin at the first
 * pixel's outer corner.
 */
#include "import/georef.h"

#include <cmath>
#include <algorithm>
#include <cstddef>
#include <type_traits>

#include "import/georef_sidecar.h"
#include "import/georef_wkt.h"
#include "import/tiff_stream.h"

namespace brelmanto {

namespace {

constexpr std::uint16_t kUndefinedCode = 0;
constexpr std::uint16_t kUserDefinedCode = 32767;

struct KeyEntry {
  std::uint16_t id, location, count, value;
};

// Entries of a directory whose header promises N >= 1 entries that fit; nothing otherwise.
std::optional<std::vector<KeyEntry>> key_entries(const std::vector<std::uint16_t>& keys) {
  if (keys.size() < 4) return std::nullopt;
  const std::size_t n = keys[3];
  // Values behind the entries are allowed, so the size is a lower bound: two entries need at least
  // 12 values.
  if (n < 1 || keys.size() < 4 * n + 4) return std::nullopt;
  std::vector<KeyEntry> entries(n);
  for (std::size_t e = 0; e < n; ++e) {
    const std::size_t at = 4 + 4 * e;
    entries[e] = {keys[at], keys[at + 1], keys[at + 2], keys[at + 3]};
  }
  return entries;
}

// A location of 0 means the value sits in the entry itself. When an id occurs twice, the first
// inline entry wins.
const KeyEntry* first_inline_entry(const std::vector<KeyEntry>& entries, std::uint16_t id) {
  for (const KeyEntry& e : entries) {
    if (e.id == id && e.location == 0 && e.count == 1) return &e;
  }
  return nullptr;
}

bool names_code(const KeyEntry* e) {
  return e != nullptr && e->value != kUndefinedCode && e->value != kUserDefinedCode;
}

}  // namespace

bool geokeys_have_crs(const GeoReference& geo) {
  const auto entries = key_entries(geo.keys);
  if (!entries || geo.keys[0] != 1) return false;
  const std::size_t length = geo.keys.size();
  const std::size_t first_value = 4 * entries->size() + 4;
  for (const KeyEntry& e : *entries) {
    const std::size_t end = std::size_t{e.value} + e.count;
    if (e.count == 0) return false;
    switch (e.location) {
      case 0:
        if (e.count != 1) return false;
        break;
      case kTagGeoKeyDirectory:
        // Values stored in the directory itself have to lie behind the header and the entries:
        // with two entries, at index 12 or later.
        if (e.value < first_value || end > length) return false;
        break;
      case kTagGeoDoubleParams:
        if (end > geo.doubles.size()) return false;
        for (std::size_t k = e.value; k < end; ++k) {
          if (!std::isfinite(geo.doubles[k])) return false;
        }
        break;
      case kTagGeoAsciiParams:
        if (end > geo.ascii.size() + 1) return false;  // may reach the text's terminator
        break;
      default:
        return false;
    }
  }
  const KeyEntry* projected = first_inline_entry(*entries, kProjectedCSTypeGeoKey);
  // A projected code settles it; with 32767 there, a geographic code such as 4326 still counts.
  if (names_code(projected)) return true;
  return names_code(first_inline_entry(*entries, kGeographicTypeGeoKey));
}

bool transform_is_valid(const GeoReference& geo) {
  const auto& t = geo.transform;
  for (const double v : t) {
    if (!std::isfinite(v)) return false;
  }
  // Finite terms can still overflow in the products, and a zero determinant would leave the
  // transform without an inverse.
  const double det = t[1] * t[5] - t[2] * t[4];
  return std::isfinite(det) && det != 0.0;
}

bool has_crs(const GeoReference& geo) {
  return geokeys_have_crs(geo) || (geo.wkt.has_value() && is_wkt_crs(*geo.wkt));
}

Result<std::optional<GeoReference>> read_geotiff_georeference(const GeoTiffTags& tags,
                                                              const std::filesystem::path& path) {
  GeoReference candidate;
  candidate.keys = tags.key_directory.value_or(std::vector<std::uint16_t>{});
  candidate.doubles = tags.double_params.value_or(std::vector<double>{});
  candidate.ascii = tags.ascii_params.value_or(std::string{});
  auto& t = candidate.transform;

  if (tags.model_transformation) {
    const auto& m = *tags.model_transformation;
    if (m.size() != 16 || m[12] != 0.0 || m[13] != 0.0 || m[15] != 1.0) {
      return fail("GeoTIFF 仿射矩阵无效或含透视分量");
    }
    t = {m[3], m[0], m[1], m[7], m[4], m[5]};
  } else if (tags.model_pixel_scale && tags.model_tiepoint) {
    const auto& scale = *tags.model_pixel_scale;
    const auto& tie = *tags.model_tiepoint;
    if (scale.size() < 2 || tie.size() < 6) return fail("GeoTIFF 像元尺度或锚点无效");
    const double sx = scale[0], sy = scale[1];
    // Moves the tiepoint's map position back to pixel (0, 0): pixel (2, 3) at (500000, 4000000)
    // with scale 10 gives the origin (499980, 4000030). The row step is negative because y falls
    // as rows go down.
    t = {tie[3] - tie[0] * sx, sx, 0.0, tie[4] + tie[1] * sy, 0.0, -sy};
  } else {
    return read_sidecar_georeference(path);
  }

  // PixelIsPoint places the first pixel's centre at the origin; the record keeps its corner.
  if (const auto entries = key_entries(candidate.keys)) {
    const KeyEntry* raster_type = first_inline_entry(*entries, kGTRasterTypeGeoKey);
    if (raster_type != nullptr && raster_type->value == 2) {
      // Half a pixel back along both axes: with steps of 10 and -10 the origin moves 5 left and 5
      // up.
      t[0] -= (t[1] + t[2]) / 2.0;
      t[3] -= (t[4] + t[5]) / 2.0;
    }
  }
  if (!transform_is_valid(candidate)) return fail("GeoTIFF 地理定位无效");
  if (geokeys_have_crs(candidate)) return std::optional<GeoReference>(std::move(candidate));

  // Only the .aux.xml is consulted here, not world files. A record found there replaces the whole
  // candidate, transform included, and a read failure is returned rather than hidden behind the
  // tags.
  auto sidecar = read_aux_xml(path);
  if (!sidecar.ok() || sidecar->has_value()) return sidecar;
  return std::optional<GeoReference>(std::move(candidate));
}

GeoTiffTags read_geotiff_tags(const TiffFile& tiff) {
  const auto present = [](auto r) {
    using T = std::decay_t<decltype(r.value())>;
    return r.ok() ? std::optional<T>(std::move(r).value()) : std::nullopt;
  };
  GeoTiffTags tags;
  tags.key_directory = present(tiff.read_u16s(kTagGeoKeyDirectory));
  tags.double_params = present(tiff.read_f64s(kTagGeoDoubleParams));
  if (auto ascii = present(tiff.read_ascii(kTagGeoAsciiParams))) {
    // find gives npos when there is no NUL, and the minimum then keeps the full length.
    ascii->resize(std::min(ascii->size(), ascii->find('\0')));  // the text ends at its terminator
    tags.ascii_params = std::move(ascii);
  }
  tags.model_transformation = present(tiff.read_f64s(kTagModelTransformation));
  tags.model_pixel_scale = present(tiff.read_f64s(kTagModelPixelScale));
  tags.model_tiepoint = present(tiff.read_f64s(kTagModelTiepoint));
  return tags;
}

Result<std::optional<GeoReference>> read_geotiff_georeference(const TiffFile& tiff,
                                                              const std::filesystem::path& path) {
  return read_geotiff_georeference(read_geotiff_tags(tiff), path);
}

}  // namespace brelmanto
