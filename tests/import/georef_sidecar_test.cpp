/*
 * Checks how a georeference is read from the small files beside a raster, and which of those files
 * keep an output from being written. The first tests hand text straight to the parsers; the later
 * ones put files into a ScratchDir and call the lookup, reading and output checks on paths.
 * Reading a sidecar has three outcomes that the tests keep apart: a georeference, an ok result
 * without a value when there is nothing of the program's own to read, and an error whose wording
 * is compared. Several tests call GDAL's command line tools and fail where these are not
 * installed.
 */
#include "import/georef_sidecar.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "import/georef_fixtures.h"
#include "import/georef_wkt.h"

namespace brelmanto {
namespace {

namespace fs = std::filesystem;
using testing_georef::gdal_transform;
using testing_georef::gdal_wkt;
using testing_georef::quoted;
using testing_georef::run;
using testing_georef::ScratchDir;
using testing_georef::write_file;
using Transform = std::array<double, 6>;

// Origin x, x step per column, x step per row, origin y, y step per column, y step per row, with
// the origin at the outer corner of the first pixel. These numbers are exact as doubles, so tests
// may compare with EXPECT_EQ.
const Transform kUtm = {500000, 30, 0, 4000000, 0, -30};
// The six numbers of kUtm in the same order; a test that changes one must change the other.
const std::string kUtmText =
    "500000.00000000000000000, 30.00000000000000000, 0.00000000000000000, "
    "4000000.00000000000000000, 0.00000000000000000, -30.00000000000000000";

// A sidecar in the program's own layout; `srs` is written as given (already escaped).
std::string own_sidecar(const std::string& srs, const std::string& transform = kUtmText,
                        const std::string& crs_key = "") {
  std::string text(kAuxXmlHeader);
  text += "  <SRS>" + srs + "</SRS>\n";
  text += "  <GeoTransform>" + transform + "</GeoTransform>\n";
  // Without a key the metadata line is left out altogether. That suits a WKT text, which tells its
  // own kind, but makes a sidecar with a bare EPSG code incomplete.
  if (!crs_key.empty()) {
    text += "  <Metadata domain=\"Brelmanto\"><MDI key=\"CrsGeoKey\">" + crs_key + "</MDI></Metadata>\n";
  }
  return text + "</PAMDataset>\n";
}

// Escapes a WKT text for use in own_sidecar. Each input character is looked at once, so the
// ampersand of an entity just written is not escaped again.
std::string escape(std::string_view s) {
  std::string out;
  for (const char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

// The tolerance grows with the expected value but never falls below 1e-9: 0.004 for an origin of
// 4000000, 3e-8 for a step of -30 and 1e-9 for a rotation term of 0.
void expect_transform_near(const Transform& got, const Transform& want, const std::string& what) {
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_NEAR(got[i], want[i], 1e-9 * std::max(1.0, std::abs(want[i]))) << what << " t" << i;
  }
}

// The fourth number, 3, is the count of entries that follow, four numbers each; the last entry
// holds the key 2048 with the code 4326 as its value.
const std::vector<std::uint16_t> kGeographic4326 = {1, 1, 0, 3, 1024, 0, 1, 2, 1025, 0, 1, 1, 2048, 0, 1, 4326};

TEST(ParseAuxXml, ReadsTheOwnLayout) {
  const auto epsg = parse_aux_xml(own_sidecar("EPSG:4326", kUtmText, "2048"));
  ASSERT_TRUE(epsg.ok()) << epsg.error();
  ASSERT_TRUE(epsg->has_value());
  EXPECT_EQ((*epsg)->keys, kGeographic4326);
  EXPECT_FALSE((*epsg)->wkt.has_value());
  EXPECT_EQ((*epsg)->transform, kUtm);
  EXPECT_TRUE((*epsg)->doubles.empty());
  EXPECT_TRUE((*epsg)->ascii.empty());

  // An escaped WKT text comes back unescaped with the keys of its top-level code.
  const std::string wkt = R"(PROJCS["UTM <33N> & 'x'",AUTHORITY["EPSG","32633"]])";
  // No CrsGeoKey is passed here: the WKT itself tells that the system is projected, which gives
  // 3072. The uneven blanks around the numbers and commas are allowed.
  const auto projected = parse_aux_xml(own_sidecar(escape(wkt), " 500000 ,30, 0,4000000,0 , -30 "));
  ASSERT_TRUE(projected.ok()) << projected.error();
  ASSERT_TRUE(projected->has_value());
  EXPECT_EQ((*projected)->wkt, wkt);
  EXPECT_EQ((*projected)->keys, epsg_geokeys(32633, 3072));
  EXPECT_EQ((*projected)->transform, kUtm);

  // WKT without an EPSG authority: the text alone, no keys.
  const auto bare = parse_aux_xml(own_sidecar(escape(R"(GEOGCS["local"])")));
  ASSERT_TRUE(bare.ok()) << bare.error();
  EXPECT_EQ((*bare)->wkt, R"(GEOGCS["local"])");
  EXPECT_TRUE((*bare)->keys.empty());

  // Order, indentation and other elements play no part.
  const std::string shuffled = std::string(kAuxXmlHeader) + "<Other/><GeoTransform>" + kUtmText +
                               "</GeoTransform><MDI key=\"CrsGeoKey\">+3072</MDI><SRS>EPSG:+32633</SRS>";
  // This text also lacks the closing PAMDataset tag and writes both numbers with a plus sign;
  // neither stops the reader, which looks for single elements rather than parsing the document.
  const auto loose = parse_aux_xml(shuffled);
  ASSERT_TRUE(loose.ok()) << loose.error();
  EXPECT_EQ((*loose)->keys, epsg_geokeys(32633, 3072));
}

// Only a file that begins with the exact header counts as the program's own. One changed byte in
// it, or a file that ends after its first 47 bytes, gives an ok result without a value, so the
// caller can go on to a world file.
TEST(ParseAuxXml, ForeignFilesAreNoSidecar) {
  std::string altered = own_sidecar("EPSG:4326", kUtmText, "2048");
  altered[30] = 'X';  // inside the comment line
  const std::string short_file(kAuxXmlHeader.substr(0, 47));
  for (const std::string& text : {altered, short_file, std::string("<PAMDataset>\n  <SRS>EPSG:4326</SRS>")}) {
    const auto r = parse_aux_xml(text);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_FALSE(r->has_value());
  }
}

// Once the header matches, the file is the program's own, and any defect after it is an error
// instead of a reason to pass the file over.
TEST(ParseAuxXml, RefusesDamagedOwnSidecars) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::string h(kAuxXmlHeader);
  // The message depends on how far the text gets. "epsg:4326" and " EPSG:4326" miss the exact
  // prefix and are refused as a coordinate system, while "EPSG: 4326" has the prefix and fails as
  // a code. Likewise "30m" is no number, but "inf" is one and is refused only when the placement
  // is judged, as is a last term of 0, where the determinant 30 * 0 - 0 * 0 vanishes.
  const Case cases[] = {
      {own_sidecar("EPSG:4326", kUtmText), "地理辅助文件缺少字段"},
      {own_sidecar("EPSG:4326", kUtmText, "4096"), "地理辅助文件坐标系类型无效"},
      {own_sidecar("EPSG:4326", kUtmText, " 2048"), "地理辅助文件坐标系类型无效"},
      {own_sidecar("EPSG:32767", kUtmText, "2048"), "地理辅助文件 EPSG 无效"},
      {own_sidecar("EPSG: 4326", kUtmText, "2048"), "地理辅助文件 EPSG 无效"},
      {own_sidecar("EPSG:70000", kUtmText, "2048"), "地理辅助文件 EPSG 无效"},
      {own_sidecar("EPSG:0", kUtmText, "2048"), "地理辅助文件 EPSG 无效"},
      {own_sidecar("EPSG:", kUtmText, "2048"), "地理辅助文件 EPSG 无效"},
      {own_sidecar("epsg:4326", kUtmText, "2048"), "地理辅助文件坐标系无效"},
      {own_sidecar(" EPSG:4326", kUtmText, "2048"), "地理辅助文件坐标系无效"},
      {own_sidecar("EPSG:4326", "1, 2, 3, 4, 5", "2048"), "地理辅助文件应包含六项仿射变换"},
      {own_sidecar("EPSG:4326", kUtmText + ",", "2048"), "地理辅助文件仿射变换无效"},
      {own_sidecar("EPSG:4326", "1, 2, 0, 4, 0, 30m", "2048"), "地理辅助文件仿射变换无效"},
      {own_sidecar("EPSG:4326", "inf, 30, 0, 4000000, 0, -30", "2048"), "地理辅助文件地理定位无效"},
      {own_sidecar("EPSG:4326", "500000, 30, 0, 4000000, 0, 0", "2048"), "地理辅助文件地理定位无效"},
      {own_sidecar("GEOGCS[&#39;x&#39;]"), "地理辅助文件 XML 转义无效"},
      {own_sidecar("GEOGCS[&quot;x&quot;] &amp"), "地理辅助文件 XML 转义无效"},
      {own_sidecar("GEOGCS[&unknown;]"), "地理辅助文件 XML 转义无效"},
      // &amp;quot; unescapes once, to &quot;, which is then no WKT.
      {own_sidecar("GEOGCS[&amp;quot;x&amp;quot;]"), "地理辅助文件坐标系无效"},
      {own_sidecar("hello"), "地理辅助文件坐标系无效"},
      {own_sidecar("EPSG:4326", kUtmText, "2048") + "<SRS>EPSG:4326</SRS>\n", "地理辅助文件字段无效"},
      {h + "<SRS>EPSG:4326<b/></SRS>", "地理辅助文件字段无效"},
      {h + "<SRS>EPSG:4326", "地理辅助文件字段无效"},
      {h + "<GeoTransform>" + kUtmText + "</GeoTransform>", "地理辅助文件缺少字段"},
      {h + "<SRS>EPSG:4326</SRS>", "地理辅助文件缺少字段"},
  };
  for (const Case& c : cases) {
    const auto r = parse_aux_xml(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.message) << c.text;
  }
}

TEST(ParseAuxXml, EscapedQuotesBecomeWkt) {
  const auto r = parse_aux_xml(own_sidecar("GEOGCS[&quot;x &amp;lt;&quot;]"));
  ASSERT_TRUE(r.ok()) << r.error();
  // The inner &amp;lt; turns into &lt; and stays so; a second pass would make it a bare less-than
  // sign and alter the name.
  EXPECT_EQ((*r)->wkt, "GEOGCS[\"x &lt;\"]");  // a single pass
}

// A world file gives the centre of the first pixel, the transform its corner, half a step away
// along both axes: 500015 - 30 / 2 = 500000 and 3999985 + 30 / 2 = 4000000.
TEST(WorldFile, ParsesSixNumbersAroundThePixelCentre) {
  const auto numbers = parse_world_numbers("30\n0\n0\n-30\n500015\n3999985\n");
  ASSERT_TRUE(numbers.ok()) << numbers.error();
  const auto geo = world_file_georeference(*numbers, std::nullopt);
  ASSERT_TRUE(geo.ok()) << geo.error();
  EXPECT_EQ(geo->transform, kUtm);
  EXPECT_TRUE(geo->keys.empty());
  EXPECT_FALSE(geo->wkt.has_value());

  // Any Unicode white space separates; signs, exponents and bare fractions are numbers.
  const auto spaced = parse_world_numbers("\u3000+3e1\u00a00\t.0 -30.\r\n5.00015E5 3999985");
  ASSERT_TRUE(spaced.ok()) << spaced.error();
  // The numbers stay in the order of the file, x and y step per column, then per row, then the
  // centre. This is not the order of a transform, although the type is the same.
  EXPECT_EQ(*spaced, (Transform{30, 0, 0, -30, 500015, 3999985}));

  struct Case {
    std::string text;
    std::string message;
  };
  // An invalid word outranks a wrong count: six good numbers followed by "x" are reported as an
  // invalid number, six followed by "1" as too many.
  const Case bad[] = {
      {"30 0 0 -30 500015 3999985 1", "世界文件应包含 6 个数字"},
      {"30 0 0 -30 500015", "世界文件应包含 6 个数字"},
      {"", "世界文件应包含 6 个数字"},
      {"30m 0 0 -30 500015 3999985", "世界文件含无效数字"},
      {"30 0 0 -30 500015 3999985 x", "世界文件含无效数字"},
      {"0x1e 0 0 -30 500015 3999985", "世界文件含无效数字"},
      {"30 0 0 -30 500015 3999985,", "世界文件含无效数字"},
  };
  for (const Case& c : bad) {
    const auto r = parse_world_numbers(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.message) << c.text;
  }
  // These texts pass the parser, as zeros, infinities and NaN count as numbers there, and are
  // refused in the second step. The first two have a determinant of zero, 0 * -30 - 0 * 0 and 1 *
  // 1 - 1 * 1, so the pixels would collapse onto a line; the others are not finite.
  for (const std::string text : {"0 0 0 -30 500015 3999985", "1 1 1 1 0 0", "inf 0 0 -30 0 0",
                                 "nan 0 0 -30 0 0", "1e400 0 0 -30 0 0"}) {
    const auto n = parse_world_numbers(text);
    ASSERT_TRUE(n.ok()) << text;
    const auto r = world_file_georeference(*n, std::nullopt);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error(), "世界文件地理定位无效") << text;
  }
}

TEST(WorldFile, ProjectionTextBecomesWkt) {
  const Transform n = {30, 0, 0, -30, 500015, 3999985};
  // A projection file holding nothing but white space counts as none, so no empty WKT is stored.
  const auto blank = world_file_georeference(n, std::string(" \n\t "));
  ASSERT_TRUE(blank.ok());
  EXPECT_FALSE(blank->wkt.has_value());

  // Anything else is taken as it is, WKT or not.
  const auto other = world_file_georeference(n, std::string("  not a crs \n"));
  ASSERT_TRUE(other.ok());
  // White space at both ends is removed, but a text that is no coordinate system is kept without
  // an error and simply yields no keys.
  EXPECT_EQ(other->wkt, "not a crs");
  EXPECT_TRUE(other->keys.empty());

  const auto utm = world_file_georeference(n, gdal_wkt("EPSG:32633", "wkt1"));
  ASSERT_TRUE(utm.ok());
  EXPECT_TRUE(utm->wkt.has_value());
  EXPECT_EQ(utm->keys, epsg_geokeys(32633, 3072));
}

// The list is in order of preference: the short form for TIFF, JPEG and PNG, with wld for other
// kinds, then the whole extension in lower case plus w, then wld. Duplicates are left in, as for
// a.asc. A leading dot does not start an extension, so .hidden is treated like dem. For an output
// the JPEG short form gives way to wld.
TEST(WorldFile, CandidateExtensions) {
  struct Case {
    std::string image;
    bool for_output;
    std::vector<std::string> extensions;
  };
  const Case cases[] = {
      {"terrain.tif", false, {"tfw", "tifw", "wld"}},
      {"terrain.TIFF", false, {"tfw", "tiffw", "wld"}},
      {"DEM.JPEG", false, {"jgw", "jpegw", "wld"}},
      {"a.jpg", false, {"jgw", "jpgw", "wld"}},
      {"a.png", false, {"pgw", "pngw", "wld"}},
      {"a.asc", false, {"wld", "ascw", "wld"}},
      {"dem", false, {"wld", "w", "wld"}},
      {".hidden", false, {"wld", "w", "wld"}},
      {"a.jpg", true, {"wld", "jpgw", "wld"}},
      {"out.tif", true, {"tfw", "tifw", "wld"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(world_file_extensions(c.image, c.for_output), c.extensions) << c.image;
  }
  // The suffix is added to the full file name, unlike a world file's extension, which replaces the
  // image's own.
  EXPECT_EQ(aux_xml_path("dir/terrain.tif"), fs::path("dir/terrain.tif.aux.xml"));
}

TEST(FindWorldFile, ExactNamesFirstThenAnyLetterCase) {
  ScratchDir dir;
  const fs::path image = dir / "terrain.tif";
  const auto extensions = world_file_extensions(image);
  EXPECT_FALSE(find_world_file(image, extensions));

  // Directories and FIFOs with a matching name are no world files.
  fs::create_directory(dir / "terrain.tfw");
  ASSERT_EQ(::mkfifo((dir / "terrain.wld").c_str(), 0600), 0);
  EXPECT_FALSE(find_world_file(image, extensions));

  // Its extension is the second candidate and matches only when letter case is ignored; nothing
  // with an exact name is there yet apart from the directory and the FIFO.
  write_file(dir / "TERRAIN.TiFw", "x");
  EXPECT_EQ(find_world_file(image, extensions), dir / "TERRAIN.TiFw");
  write_file(dir / "terrain.tifw", "x");
  // With both spellings present the exact one wins. The test needs a file system that keeps names
  // differing only in case apart.
  EXPECT_EQ(find_world_file(image, extensions), dir / "terrain.tifw");

  // A file without extension: dem.wld, then dem.w.
  write_file(dir / "dem.w", "x");
  EXPECT_EQ(find_world_file(dir / "dem", world_file_extensions(dir / "dem")), dir / "dem.w");
}

// Each test gets a new, empty folder. `dir` has to stay declared before `image`, whose initial
// value is built from it. The image itself is never created, since the search for sidecars goes by
// its name alone.
class SidecarFiles : public ::testing::Test {
 protected:
  ScratchDir dir;
  fs::path image = dir / "terrain.png";
  const std::string world = "30\n0\n0\n-30\n500015\n3999985\n";
};

TEST_F(SidecarFiles, OwnSidecarWinsOverWorldFile) {
  // A step of 60 instead of 30, so that reading the wrong file would show in the transform.
  write_file(dir / "terrain.pgw", "60 0 0 -60 0 0");
  write_file(aux_xml_path(image), own_sidecar("EPSG:4326", kUtmText, "2048"));
  const auto r = read_sidecar_georeference(image);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->transform, kUtm);
  EXPECT_EQ((*r)->keys, kGeographic4326);
}

// The world file beside it is valid and would give a position, so an error here proves that a
// damaged sidecar is reported and not silently replaced by another source.
TEST_F(SidecarFiles, DamagedOwnSidecarEndsTheReadWithoutFallback) {
  write_file(dir / "terrain.pgw", world);
  write_file(aux_xml_path(image), own_sidecar("EPSG:4326", kUtmText));
  const auto r = read_sidecar_georeference(image);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "地理辅助文件缺少字段");

  // The sidecar is complete but for a trailing byte that is not UTF-8. That fails while the file
  // is read, before its fields are looked at, hence the other message.
  write_file(aux_xml_path(image), own_sidecar("EPSG:4326", kUtmText, "2048") + "\xff");
  const auto bad_utf8 = read_sidecar_georeference(image);
  ASSERT_FALSE(bad_utf8.ok());
  EXPECT_TRUE(bad_utf8.error().starts_with("读取地理辅助文件失败：")) << bad_utf8.error();
}

TEST_F(SidecarFiles, WorldFileWithProjection) {
  // With no files beside the image the result is ok and empty: a missing georeference is not an
  // error.
  EXPECT_FALSE(read_sidecar_georeference(image)->has_value());
  write_file(dir / "terrain.wld", world);
  // The upper-case extension is found too, and the WKT2 spelling yields the same keys as the older
  // one.
  write_file(dir / "terrain.PRJ", gdal_wkt("EPSG:32633", "wkt2_2019"));
  const auto r = read_sidecar_georeference(image);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->transform, kUtm);
  EXPECT_EQ((*r)->keys, epsg_geokeys(32633, 3072));
  ASSERT_TRUE((*r)->wkt.has_value());
  EXPECT_TRUE((*r)->wkt->starts_with("PROJCRS["));

  write_file(dir / "terrain.wld", "30 0 0 -30 500015 3999985 7");
  EXPECT_EQ(read_sidecar_georeference(image).error(), "世界文件应包含 6 个数字");
}

// Files with a sidecar's name that are no regular files are passed over and never block the read;
// oversized ones are not read whole.
TEST_F(SidecarFiles, OddFilesNeverBlockOrBreakTheImport) {
  ASSERT_EQ(::mkfifo(aux_xml_path(image).c_str(), 0600), 0);
  fs::create_directory(dir / "terrain.pgw");
  write_file(dir / "terrain.wld", world);
  ASSERT_EQ(::mkfifo((dir / "terrain.prj").c_str(), 0600), 0);
  // The FIFO in place of the sidecar and the directory named .pgw are skipped, so the position
  // comes from terrain.wld. The .prj is a FIFO as well, which leaves the georeference without WKT
  // instead of failing.
  const auto r = read_sidecar_georeference(image);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->transform, kUtm);
  EXPECT_FALSE((*r)->wkt.has_value());

  fs::remove(aux_xml_path(image));
  // Longer than the limit by the opening tag. Being foreign is settled by the start of the file,
  // so its size does not matter and the world file is still used.
  write_file(aux_xml_path(image), "<PAMDataset>" + std::string(kMaxSidecarBytes, ' '));
  EXPECT_TRUE(read_sidecar_georeference(image)->has_value());  // foreign, however large

  // The added blanks would be harmless to the parser; the size alone makes the read fail, with the
  // system's own text for EFBIG.
  write_file(dir / "terrain.wld", world + std::string(kMaxWorldFileBytes, ' '));
  const auto big = read_sidecar_georeference(image);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error(), std::system_category().message(EFBIG));

  write_file(aux_xml_path(image), own_sidecar("EPSG:4326", kUtmText, "2048") + std::string(kMaxSidecarBytes, ' '));
  const auto own_big = read_sidecar_georeference(image);
  ASSERT_FALSE(own_big.ok());
  // The oversized world file is still there and would give the bare system message. The prefix
  // therefore shows that the program's own sidecar was tried first and ended the read.
  EXPECT_TRUE(own_big.error().starts_with("读取地理辅助文件失败：")) << own_big.error();
}

// The flag tells whether the output carries a georeference. If it does not, a world file already
// lying there would lend it a false position on the next import, so it is refused; if it does, the
// world file is tolerated.
TEST(CheckOutputSidecars, RefusesSidecarsThatWouldMisleadAnImport) {
  ScratchDir dir;
  const fs::path out = dir / "out.tif";
  EXPECT_TRUE(check_output_sidecars(out, false).ok());
  EXPECT_TRUE(check_output_sidecars(out, true).ok());

  write_file(dir / "out.tfw", "30 0 0 -30 0 0");
  const Status plain = check_output_sidecars(out, false);
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error(), "输出路径已有地理辅助文件，请更换文件名：" + (dir / "out.tfw").string());
  EXPECT_TRUE(check_output_sidecars(out, true).ok());
  fs::remove(dir / "out.tfw");

  // For a JPEG output only .wld, .jpgw count (the JPEG row is for reading).
  write_file(dir / "pic.jgw", "30 0 0 -30 0 0");
  EXPECT_TRUE(check_output_sidecars(dir / "pic.jpg", false).ok());

  // A sidecar in the program's own layout is no obstacle, with or without a georeference in the
  // output.
  write_file(aux_xml_path(out), own_sidecar("EPSG:4326", kUtmText, "2048"));
  EXPECT_TRUE(check_output_sidecars(out, false).ok());
  EXPECT_TRUE(check_output_sidecars(out, true).ok());

  const std::string foreign = "输出路径已有外部地理辅助文件，请更换文件名：" + aux_xml_path(out).string();
  // Another program's document, a header cut short and an empty file all fail to match the full
  // header. They count as foreign and are refused whatever the flag says.
  for (const std::string& content : {std::string("<PAMDataset>\n</PAMDataset>\n"),
                                     std::string(kAuxXmlHeader.substr(0, 47)), std::string()}) {
    write_file(aux_xml_path(out), content);
    for (const bool georeferenced : {false, true}) {
      const Status s = check_output_sidecars(out, georeferenced);
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error(), foreign);
    }
  }
  // A full header followed by the first byte of an unfinished UTF-8 character: the file is not
  // called foreign but unreadable, which has a message of its own.
  write_file(aux_xml_path(out), std::string(kAuxXmlHeader) + "\xc3");
  const Status bad = check_output_sidecars(out, true);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().starts_with("无法检查地理辅助文件：")) << bad.error();

  fs::remove(aux_xml_path(out));
  // Reading skips a directory in the sidecar's place, but here it blocks the output, because its
  // name is the one a sidecar would need.
  fs::create_directory(aux_xml_path(out));
  EXPECT_EQ(check_output_sidecars(out, true).error(), foreign);
}

// GDAL writes world files and its own .aux.xml beside PNG and JPEG rasters; the world file must
// give the transform gdalinfo reports, and GDAL's sidecar is foreign.
TEST(SidecarFromGdal, WorldFilesOfPngAndJpeg) {
  ScratchDir dir;
  const fs::path vrt = dir / "rotated.vrt";
  // Eight by six pixels over 240 by 180 units make a plain north-up grid with a step of 30.
  run("gdal_create -of GTiff -outsize 8 6 -bands 1 -ot Byte -a_srs EPSG:32633 "
      "-a_ullr 500000 4000180 500240 4000000 " + quoted(dir / "src.tif"));
  // A rotated grid through a VRT whose GeoTransform has both rotation terms.
  write_file(vrt, "<VRTDataset rasterXSize=\"8\" rasterYSize=\"6\">\n"
                  "  <SRS>EPSG:32633</SRS>\n"
                  "  <GeoTransform>500000.5, 29.5, 3.25, 4000100.25, -2.75, -30.5</GeoTransform>\n"
                  "  <VRTRasterBand dataType=\"Byte\" band=\"1\"><SimpleSource>\n"
                  "    <SourceFilename relativeToVRT=\"1\">src.tif</SourceFilename><SourceBand>1</SourceBand>\n"
                  "  </SimpleSource></VRTRasterBand>\n</VRTDataset>\n");
  struct Case {
    std::string source, target, options;
  };
  const Case cases[] = {
      {"src.tif", "north.png", "-of PNG -co WORLDFILE=YES"},
      {"src.tif", "north.jpg", "-of JPEG -co WORLDFILE=YES"},
      {"rotated.vrt", "rotated.png", "-of PNG -co WORLDFILE=YES"},
  };
  for (const Case& c : cases) {
    const fs::path target = dir / c.target;
    run("gdal_translate -q " + c.options + " " + quoted(dir / c.source) + " " + quoted(target));
    // The sidecar must exist for the last check to mean anything: only then does the missing WKT
    // show that the file was there and was passed over.
    ASSERT_TRUE(fs::exists(aux_xml_path(target))) << "GDAL wrote no sidecar of its own for " << c.target;
    const auto r = read_sidecar_georeference(target);
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_TRUE(r->has_value()) << c.target;
    // Compared with a tolerance, since the numbers went through the decimal text of the world file
    // and the half-pixel shift in both directions.
    expect_transform_near((*r)->transform, gdal_transform(target), c.target);
    EXPECT_FALSE((*r)->wkt.has_value());  // GDAL's sidecar is not read
  }
}

}  // namespace
}  // namespace brelmanto
