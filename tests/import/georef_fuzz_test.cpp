// Mutation fuzzing of the georeference text readers, bounded in iterations and time. Every input
// must give a result or a message of the reader, never a crash, and what is accepted must hold the
// readers' guarantees.
#include <chrono>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "import/georef.h"
#include "import/georef_sidecar.h"
#include "import/georef_text.h"
#include "import/georef_wkt.h"

namespace brelmanto {
namespace {

// Starting points for the mutations, with at least one text for each reader: sidecars with an EPSG
// code and with escaped WKT, bare WKT in old and new spelling, bound and compound systems, and
// world files. The whole list goes through check_one unchanged before the mutations start, so a
// new seed must already satisfy every check there.
const std::vector<std::string> kSeeds = {
    std::string(kAuxXmlHeader) +
        "  <SRS>EPSG:4326</SRS>\n  <GeoTransform>10, 0.5, 0, 50, 0, -0.5</GeoTransform>\n"
        "  <Metadata domain=\"Brelmanto\"><MDI key=\"CrsGeoKey\">2048</MDI></Metadata>\n</PAMDataset>\n",
    std::string(kAuxXmlHeader) +
        "  <SRS>PROJCS[&quot;UTM &amp; co&quot;,GEOGCS[&quot;g&quot;,AUTHORITY[&quot;EPSG&quot;,&quot;4326&quot;]],"
        "AUTHORITY[&quot;EPSG&quot;,&quot;32633&quot;]]</SRS>\n"
        "  <GeoTransform>500000, 30, 0, 4000000, 0, -30</GeoTransform>\n</PAMDataset>\n",
    R"(PROJCS["WGS 84 / UTM zone 33N",GEOGCS["WGS 84",AUTHORITY["EPSG","4326"]],AUTHORITY["EPSG","32633"]])",
    "GEOGCRS[\"WGS 84\",\n  CS[ellipsoidal,2],\n  ID[\"EPSG\",4326]]",
    R"(BOUNDCRS[SOURCECRS[GEOGCRS["a"]],TARGETCRS[GEOGCRS["b"]],ABRIDGEDTRANSFORMATION["t"]])",
    R"(COMPD_CS["c",PROJCS["p""q]",AUTHORITY["EPSG","32633"]],VERT_CS["v"]])",
    "30\n0\n0\n-30\n500015\n3999985\n",
    "2.5e1 0.0 -0.0 -25 +1e3 .5\u3000",
};

// The closed list of errors parse_aux_xml may give. A message added or reworded in the reader must
// be changed here too, or the fuzz test fails on the first input that reaches it.
const std::set<std::string> kAuxMessages = {
    "地理辅助文件 XML 转义无效", "地理辅助文件缺少字段", "地理辅助文件字段无效", "地理辅助文件仿射变换无效",
    "地理辅助文件应包含六项仿射变换", "地理辅助文件 EPSG 无效", "地理辅助文件坐标系类型无效",
    "地理辅助文件坐标系无效", "地理辅助文件地理定位无效"};
const std::set<std::string> kWorldMessages = {"世界文件含无效数字", "世界文件应包含 6 个数字",
                                              "世界文件地理定位无效"};

// Returns a copy of `base` after one to six random edits: overwrite a byte, erase up to eight,
// insert a token, splice in up to 39 bytes of a seed, or cut the tail off. Edits work on bytes, so
// the result is often invalid UTF-8, which the readers have to cope with as well.
std::string mutate(std::mt19937_64& rng, const std::string& base) {
  // The NUL token is built with a count because a literal holding only a zero byte would convert
  // to an empty string and insert nothing.
  static const std::string kTokens[] = {"[", "]", "\"", "\"\"", ",", "&", ";", "&amp;", "&quot;", "<", ">",
                                        "</SRS>", "<SRS>", "EPSG", "ID[\"EPSG\",", "AUTHORITY[\"EPSG\",",
                                        "inf", "nan", "-", "+", "e", ".", "9", "65535", "32767", " ", "\n",
                                        "\u3000", "\u0085", "\x1b", std::string(1, '\0'), "\xff", "\xc3",
                                        "PROJCRS[", "BOUNDCRS[", "SOURCECRS["};
  std::string s = base;
  const int edits = 1 + static_cast<int>(rng() % 6);
  for (int e = 0; e < edits; ++e) {
    // A position equal to the size is allowed so that insertions can also append; the cases that
    // overwrite, erase or cut test for it first and then leave the text as it is.
    const std::size_t pos = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (rng() % 5) {
      case 0:
        if (!s.empty() && pos < s.size()) s[pos] = static_cast<char>(rng());
        break;
      case 1:
        if (pos < s.size()) s.erase(pos, 1 + rng() % 8);
        break;
      case 2:
        s.insert(pos, kTokens[rng() % std::size(kTokens)]);
        break;
      case 3: {  // splice a piece of another seed
        const std::string& other = kSeeds[rng() % kSeeds.size()];
        const std::size_t from = rng() % (other.size() + 1);
        s.insert(pos, other.substr(from, rng() % 40));
        break;
      }
      default:
        if (pos < s.size()) s.resize(pos);
    }
  }
  return s;
}

// Continuation bytes of UTF-8 have the form 10xxxxxx, so any other byte starts a character. The
// end of the text counts as a boundary and is tested first, before a byte is read there.
bool is_char_boundary(std::string_view s, std::size_t pos) {
  return pos == s.size() || (static_cast<unsigned char>(s[pos]) & 0xC0) != 0x80;
}

// Counts of accepted inputs. They are only reported, not checked, and show whether the mutations
// still get past the first refusal of each reader.
struct Reach {
  int sidecars = 0, worlds = 0, wkt = 0, keys = 0;
};

// Feeds one input to each reader in turn, whatever it was meant for, and checks the result against
// that reader's guarantees. It draws from `rng` only when the input is valid UTF-8, so a change to
// these draws also changes every later mutated input of the run.
void check_one(std::mt19937_64& rng, const std::string& input, Reach& reach) {
  const auto aux = parse_aux_xml(input);
  if (!aux.ok()) {
    EXPECT_TRUE(kAuxMessages.count(aux.error())) << aux.error();
  } else if (aux->has_value()) {
    const GeoReference& g = **aux;
    ++reach.sidecars;
    EXPECT_TRUE(transform_is_valid(g) && has_crs(g));
    EXPECT_TRUE(g.doubles.empty() && g.ascii.empty());
  }

  const auto numbers = parse_world_numbers(input);
  if (!numbers.ok()) {
    EXPECT_TRUE(kWorldMessages.count(numbers.error())) << numbers.error();
  } else {
    // The same input also serves as the projection text, so that path sees arbitrary bytes too.
    // Whatever it holds, the only error allowed is the one about the placement.
    const auto world = world_file_georeference(*numbers, input);
    if (world.ok()) {
      EXPECT_TRUE(transform_is_valid(*world));
      ++reach.worlds;
    } else {
      EXPECT_EQ(world.error(), "世界文件地理定位无效");
    }
  }

  const bool crs = is_wkt_crs(input);
  EXPECT_EQ(is_wkt_crs(" \n" + input + "\t "), crs) << input;
  reach.wkt += crs;

  const auto keys = geokeys_from_wkt(input);
  if (!keys.empty()) {
    // A non-empty result is a header of four numbers and three entries of four. Index 12 is thus
    // the key of the last entry and index 15 its value, the EPSG code: 4326 in {..., 2048, 0, 1,
    // 4326}.
    ASSERT_EQ(keys.size(), 16u);
    ++reach.keys;
    EXPECT_TRUE(keys[12] == 3072 || keys[12] == 2048);
    EXPECT_GE(keys[15], 1);
    EXPECT_LE(keys[15], 32766);
  }
  // White space anywhere and letter case play no part in finding the code.
  if (georef_text::is_valid_utf8(input)) {
    // The insertion point moves back to the start of a character, since splitting one would make
    // the text invalid. The loop stops at 0 at the latest, because valid UTF-8 cannot begin with a
    // continuation byte.
    std::size_t pos = input.empty() ? 0 : rng() % (input.size() + 1);
    while (!is_char_boundary(input, pos)) --pos;
    std::string spaced = input;
    spaced.insert(pos, "\u2003");
    EXPECT_EQ(geokeys_from_wkt(spaced), keys) << input;
    EXPECT_EQ(geokeys_from_wkt(georef_text::ascii_upper(input)), keys) << input;
  }

  const auto element = extract_xml_element(input, "<SRS>", "</SRS>");
  if (element.ok()) {
    EXPECT_EQ(element->find('<'), std::string::npos);
  }
}

TEST(GeoreferenceFuzz, TextReadersSurviveMutatedInput) {
  // The fixed seed, and plain remainders instead of library distributions, give the same inputs on
  // each run, so a failure can be repeated.
  std::mt19937_64 rng(0x6e0f5eedULL);
  Reach reach;
  for (const std::string& seed : kSeeds) check_one(rng, seed, reach);
  for (int i = 0; i < 300000; ++i) {
    std::string input = mutate(rng, kSeeds[rng() % kSeeds.size()]);
    check_one(rng, input, reach);
    if (::testing::Test::HasFailure()) break;  // one reported input is enough
  }
  // How far the mutations got: inputs each reader accepted.
  RecordProperty("accepted_sidecars", reach.sidecars);
  RecordProperty("accepted_world_files", reach.worlds);
  RecordProperty("wkt_crs_texts", reach.wkt);
  RecordProperty("wkt_with_keys", reach.keys);
}

}  // namespace
}  // namespace brelmanto
