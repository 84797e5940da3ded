#include "import/georef_services.h"

#include "app/json_util.h"
#include "app/status.h"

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

}  // namespace brelmanto
