/*
 * Serializes a georeference record to JSON and works out the record for an output grid of another
 * size with added margins. Both leave the record they are given unchanged and keep no state.
 */
#include "import/georef_services.h"

#include "core/json_util.h"
#include "core/status.h"

namespace brelmanto {

nlohmann::json georeference_json(const GeoReference& geo) {
  nlohmann::json object = nlohmann::json::object();
  nlohmann::json transform = nlohmann::json::array();
  for (double t : geo.transform) transform.push_back(f64_json(t));
  object["transform"] = std::move(transform);
  nlohmann::json keys = nlohmann::json::array();
  for (std::uint16_t k : geo.keys) keys.push_back(static_cast<std::uint64_t>(k));
  object["keys"] = std::move(keys);
  nlohmann::json doubles = nlohmann::json::array();
  for (double d : geo.doubles) doubles.push_back(f64_json(d));
  object["doubles"] = std::move(doubles);
  object["ascii"] = to_valid_utf8(geo.ascii);
  serialize_wkt_field(object, geo.wkt);
  return object;
}

Result<GeoReference> padded_output_transform(const GeoReference& source, std::uint32_t source_width,
                                             std::uint32_t source_height, std::uint32_t output_width,
                                             std::uint32_t output_height, std::uint32_t pad_x,
                                             std::uint32_t pad_y) {
  if (source_width == 0 || source_height == 0 || output_width == 0 || output_height == 0 ||
      !transform_is_valid(source)) {
    return fail("地理输出网格无效");
  }
  // Source pixels per output pixel, computed in floating point: 1000 source columns on 500 output
  // columns give 2, so a step of 10 units becomes 20.
  const double fx = static_cast<double>(source_width) / output_width;
  const double fy = static_cast<double>(source_height) / output_height;
  GeoReference out = source;
  auto& t = out.transform;
  // Steps along a row (per column) scale with the column ratio, steps down a column with the row ratio.
  t[1] *= fx;
  t[4] *= fx;
  t[2] *= fy;
  t[5] *= fy;
  // The pads count output pixels, so the steps must be scaled first: 3 columns of 20 units move
  // the origin 60 units back along the row.
  t[0] = t[0] - pad_x * t[1] - pad_y * t[2];
  t[3] = t[3] - pad_x * t[4] - pad_y * t[5];
  // Scaling and shifting can overflow to infinity, so a valid source does not ensure a valid
  // result.
  if (!transform_is_valid(out)) return fail("扩展范围的地理定位无效");
  return out;
}

}  // namespace brelmanto
