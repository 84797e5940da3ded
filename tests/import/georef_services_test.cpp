/*
 * Checks georeference_json, both for the exact text it yields and as a means of comparing two
 * georeferences. Each test takes fresh copies of utm() and changes single fields, so a difference
 * in the result points at one field.
 */
#include "import/georef_services.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace brelmanto {
namespace {

GeoReference utm() {
  GeoReference g;
  g.keys = {1, 1, 0, 1, 3072, 0, 1, 32633};
  g.doubles = {};
  g.ascii = "WGS 84 / UTM zone 33N|";
  g.transform = {500000.0, 30.0, 0.0, 4000000.0, 0.0, -30.0};
  return g;
}

TEST(GeorefServicesTest, JsonFormInByteOrder) {
  // The dump is compared byte for byte: member names in alphabetical order, whole doubles written
  // with .0, and a missing WKT as null rather than left out.
  EXPECT_EQ(georeference_json(utm()).dump(),
            R"({"ascii":"WGS 84 / UTM zone 33N|","doubles":[],"keys":[1,1,0,1,3072,0,1,32633],)"
            R"("transform":[500000.0,30.0,0.0,4000000.0,0.0,-30.0],"wkt":null})");
  GeoReference g = utm();
  g.wkt = "PROJCS[\"x\"]";
  g.doubles = {0.5, std::numeric_limits<double>::infinity()};
  const nlohmann::json j = georeference_json(g);
  EXPECT_EQ(j["wkt"], "PROJCS[\"x\"]");
  EXPECT_EQ(j["doubles"].dump(), "[0.5,null]");
}

TEST(GeorefServicesTest, ComparisonThroughTheJsonForm) {
  GeoReference nan = utm(), inf = utm();
  nan.transform[2] = std::numeric_limits<double>::quiet_NaN();
  inf.transform[2] = std::numeric_limits<double>::infinity();
  // NaN is not equal even to itself, so this holds only if both non-finite values become the same
  // JSON value, not if they are kept as doubles.
  EXPECT_EQ(georeference_json(nan), georeference_json(inf));
  GeoReference wkt = utm(), key = utm(), ascii = utm();
  wkt.wkt = "GEOGCS[]";
  key.keys[7] = 32634;
  ascii.ascii[0] = 'w';
  for (const GeoReference& other : {wkt, key, ascii}) EXPECT_NE(georeference_json(utm()), georeference_json(other));
}

}  // namespace
}  // namespace brelmanto
