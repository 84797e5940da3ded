#include "import/georef_wkt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "import/georef_fixtures.h"

namespace brelmanto {
namespace {

using Keys = std::vector<std::uint16_t>;

Keys projected(std::uint16_t code) { return {1, 1, 0, 3, 1024, 0, 1, 1, 1025, 0, 1, 1, 3072, 0, 1, code}; }
Keys geographic(std::uint16_t code) { return {1, 1, 0, 3, 1024, 0, 1, 2, 1025, 0, 1, 1, 2048, 0, 1, code}; }

TEST(EpsgGeokeys, BuildsTheThreeKeyDirectory) {
  EXPECT_EQ(epsg_geokeys(32633, 3072), projected(32633));
  EXPECT_EQ(epsg_geokeys(4326, 2048), geographic(4326));
}

TEST(IsWktCrs, RecognisesCoordinateSystemTexts) {
  struct Case {
    std::string text;
    bool crs;
  };
  const Case cases[] = {
      {R"(PROJCS["x",GEOGCS["y",AUTHORITY["EPSG","4326"]]])", true},
      {"  \n\tgeogcs  [\"x\"]\r\n\u3000", true},  // lower case, white space around and before "["
      {R"(GEOGCS["a]b",UNIT["m",1]])", true},      // a bracket inside a name is text
      {R"(GEOGCS["a""b]",UNIT["m",1]])", true},    // so is a doubled quotation mark
      {"GEOGCS[\"a\u0085b\"]", true},              // NEL counts as white space, not as a control
      {R"(BOUNDCRS[SOURCECRS[GEOGCRS["a"]],TARGETCRS[GEOGCRS["b"]]])", true},
      {R"(boundcrs[ sourcecrs [GEOGCRS["a"]]])", true},
      {R"(COMPD_CS["c",VERT_CS["v"]])", true},
      {R"(DERIVEDPROJCRS["d"])", true},
      {R"(BOUNDCRS["a",SOURCECRS[GEOGCRS["a"]]])", false},
      {R"(BOUNDCRS[TARGETCRS[GEOGCRS["a"]]])", false},
      {R"(PROJCS[x])", false},                     // no quoted name
      {R"(PROJCS["x"]a)", false},
      {R"(PROJCS["x"]])", false},
      {R"(PROJCS["x",UNIT["m",1])", false},        // unbalanced
      {R"(PROJCS["abc)", false},                   // string never closed
      {R"(PROJCS["x"])" + std::string(1, '\0'), false},
      {std::string("PROJCS[\"a\0b\"]", 12), false},
      {"PROJCS[\"a\x1b" "b\"]", false},
      {"PROJCS[\"a\u0080b\"]", false},             // a C1 control
      {"PROJCS[\"a\xff\"]", false},                // not UTF-8
      {"", false},
      {"   ", false},
      {"EPSG:4326", false},
      {R"(PROJECTION["Transverse_Mercator"])", false},
      {R"(SPHEROID["WGS 84",6378137,298.257223563])", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_wkt_crs(c.text), c.crs) << c.text;
}

TEST(GeokeysFromWkt, TakesOnlyTheRootsOwnEpsgCode) {
  struct Case {
    std::string text;
    Keys keys;
  };
  const std::string geogcs = R"(GEOGCS["WGS 84",DATUM["D"],AUTHORITY["EPSG","4326"]])";
  const Case cases[] = {
      {R"(PROJCS["UTM 33N",)" + geogcs + R"(,UNIT["m",1],AUTHORITY["EPSG","32633"]])", projected(32633)},
      {R"(GEOGCRS["WGS 84",CS[ellipsoidal,2],ID["EPSG",4326]])", geographic(4326)},
      {R"(GEODCRS["x",ID["EPSG",4978]])", geographic(4978)},
      {"projcs [\"x\", authority [ \"epsg\" , \"32633\" ] ]\n", projected(32633)},
      {R"(PROJCRS["x",ID["EPSG",32633]])", projected(32633)},
      // A code with leading zeros is still the code.
      {R"(PROJCRS["x",ID["EPSG",032633]])", projected(32633)},
      // A further element after the code: the identifier is not closed by the code.
      {R"(GEOGCRS["x",ID["EPSG",4326,URI["urn:ogc:def:crs:EPSG::4326"]]])", {}},
      {R"(COMPD_CS["c",PROJCS["p",AUTHORITY["EPSG","32633"]],AUTHORITY["EPSG","5972"]])", {}},
      {R"(COMPOUNDCRS["c",ID["EPSG",5972]])", {}},
      {R"(PROJCS["x",AUTHORITY["ESRI","102100"]])", {}},
      {R"(PROJCS["x",AUTHORITY["EPSG","32767"]])", {}},
      {R"(PROJCS["x",AUTHORITY["EPSG","0"]])", {}},
      {R"(PROJCS["x",AUTHORITY["EPSG","70000"]])", {}},
      {R"(PROJCS["x",AUTHORITY["EPSG",""]])", {}},
      {R"(PROJCS["x",)" + geogcs + R"(,UNIT["m",1]])", {}},  // only the inner authority
      {R"(VERT_CS["v",AUTHORITY["EPSG","5701"]])", {}},
      {R"(AUTHORITY["EPSG","4326"])", {}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(geokeys_from_wkt(c.text), c.keys) << c.text;
}

TEST(GeokeysFromWkt, FallsBackToTheIdFormWhenTheAuthorityFormFails) {
  // The authority inside the datum is no top-level code; the root's ID is.
  EXPECT_EQ(geokeys_from_wkt(R"(GEOGCRS["x",DATUM["d",AUTHORITY["EPSG","6326"]],ID["EPSG",4326]])"),
            geographic(4326));
}

// gdalsrsinfo writes the texts users actually have in projection files and sidecars.
TEST(WktFromGdal, Wkt1AndWkt2Texts) {
  struct Case {
    std::string srs;
    Keys keys;
  };
  const Case cases[] = {
      {"EPSG:32633", projected(32633)},
      {"EPSG:4326", geographic(4326)},
      {"EPSG:5972", {}},  // ETRS89 / UTM 32N + NN2000 height: compound, no single code
  };
  for (const Case& c : cases) {
    for (const std::string form : {"wkt1", "wkt2_2015", "wkt2_2019", "wkt_simple"}) {
      const std::string wkt = testing_georef::gdal_wkt(c.srs, form);
      EXPECT_TRUE(is_wkt_crs(wkt)) << c.srs << " " << form << "\n" << wkt;
      // The simple form drops every authority, so it names no code.
      const Keys expected = form == "wkt_simple" ? Keys{} : c.keys;
      EXPECT_EQ(geokeys_from_wkt(wkt), expected) << c.srs << " " << form << "\n" << wkt;
    }
  }
}

}  // namespace
}  // namespace brelmanto
