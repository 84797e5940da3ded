/*
 * Checks how georeferencing is judged, read and rewritten, from raw GeoTIFF key lists up to files
 * produced by GDAL. The early tests build key directories, transforms and tags in memory, so each
 * rule can be broken alone. The reader tests add a scratch directory, because a sidecar or world
 * file beside the image can supply what the tags lack. The GDAL test needs the command-line tools
 * and compares against the transform they report. The last test covers the grid arithmetic for a
 * resized and padded output.
 */
#include "import/georef.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "import/georef_fixtures.h"
#include "import/georef_padding.h"
#include "import/georef_sidecar.h"
#include "import/georef_wkt.h"
#include "import/tiff_stream.h"

namespace brelmanto {
namespace {

namespace fs = std::filesystem;
using testing_georef::gdal_transform;
using testing_georef::quoted;
using testing_georef::run;
using testing_georef::ScratchDir;
using testing_georef::write_file;
using Keys = std::vector<std::uint16_t>;
using Transform = std::array<double, 6>;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Transforms use GDAL's order: x origin, x step per column, x step per row, y origin, y step per
// column, y step per row. Here a pixel is 30 units square and y falls as the row number rises.
const Transform kUtm = {500000, 30, 0, 4000000, 0, -30};

// Leaves the WKT unset and the transform at its default, so only the key data can influence the
// result of a test.
GeoReference with_keys(Keys keys, std::vector<double> doubles = {}, std::string ascii = {}) {
  GeoReference g;
  g.keys = std::move(keys);
  g.doubles = std::move(doubles);
  g.ascii = std::move(ascii);
  return g;
}

TEST(GeokeysHaveCrs, WellFormedDirectoryWithACode) {
  struct Case {
    GeoReference geo;
    bool crs;
    const char* what;
  };
  // A directory is a header of four values, the last being the number of entries, then four values
  // per entry: key, location, count and value. Location 0 keeps the value inline; otherwise the
  // value is an offset into the list named by the location. With two entries the header and
  // entries fill indices 0 to 11, so offset 12 reaches the extra 5, offset 11 falls inside an
  // entry, and two values from 12 overrun. For text, "abc" allows a count of 4 with its terminator
  // but not 5. A malformed entry rejects the whole directory, even beside a good code.
  const Case cases[] = {
      {with_keys({1, 1, 0, 1, 3072, 0, 1, 32633}), true, "projected code"},
      {with_keys({1, 1, 0, 1, 3072, 0, 1, 0}), false, "undefined projected code"},
      {with_keys({1, 1, 0, 1, 3072, 0, 1, 32767}), false, "user-defined projected code"},
      {with_keys({1, 1, 0, 2, 3072, 0, 1, 32767, 2048, 0, 1, 4326}), true, "geographic after user-defined"},
      {with_keys({1, 1, 0, 2, 3072, 0, 1, 0, 2048, 0, 1, 0}), false, "both undefined"},
      {with_keys({1, 1, 0, 2, 3072, 0, 1, 0, 3072, 0, 1, 32633}), false, "only the first projected entry counts"},
      {with_keys({1, 1, 0, 1, 1024, 0, 1, 1}), false, "no code at all"},
      {with_keys({2, 1, 0, 1, 3072, 0, 1, 32633}), false, "KeyDirectoryVersion 2"},
      {with_keys({1, 1, 0, 0}), false, "no keys"},
      {with_keys({1, 1, 0, 2, 3072, 0, 1, 32633, 1024, 0, 1}), false, "one value short"},
      {with_keys({1, 1, 0}), false, "no header"},
      {with_keys({}), false, "empty"},
      {with_keys({1, 1, 0, 2, 3072, 0, 1, 32633, 1026, 34737, 0, 0}), false, "Count 0"},
      {with_keys({1, 1, 0, 2, 3072, 0, 2, 32633, 1024, 0, 1, 1}), false, "inline Count 2"},
      {with_keys({1, 1, 0, 2, 3072, 0, 1, 32633, 1024, 33550, 1, 0}), false, "location 33550"},
      {with_keys({1, 1, 0, 2, 3072, 0, 1, 32633, 2057, 34736, 1, 0}, {6378137.0}), true, "finite double"},
      {with_keys({1, 1, 0, 2, 3072, 0, 1, 32633, 2057, 34736, 1, 0}, {kNaN}), false, "non-finite double"},
      {with_keys({1, 1, 0, 2, 3072, 0, 1, 32633, 2057, 34736, 2, 0}, {1.0}), false, "doubles too short"},
      {with_keys({1, 1, 0, 2, 3072, 0, 1, 32633, 1026, 34737, 4, 0}, {}, "abc"), true, "ascii to its terminator"},
      {with_keys({1, 1, 0, 2, 3072, 0, 1, 32633, 1026, 34737, 5, 0}, {}, "abc"), false, "ascii two past"},
      {with_keys({1, 1, 0, 2, 3072, 0, 1, 32633, 4096, 34735, 1, 12, 5}), true, "value inside keys"},
      {with_keys({1, 1, 0, 2, 3072, 0, 1, 32633, 4096, 34735, 1, 11, 5}), false, "value inside entries"},
      {with_keys({1, 1, 0, 2, 3072, 0, 1, 32633, 4096, 34735, 2, 12, 5}), false, "keys overrun"},
      // 3072 stored elsewhere than inline does not decide; the geographic code does.
      {with_keys({1, 1, 0, 2, 2048, 0, 1, 4326, 3072, 34735, 1, 12, 32633}), true, "geographic inline"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(geokeys_have_crs(c.geo), c.crs) << c.what;
    EXPECT_EQ(has_crs(c.geo), c.crs) << c.what;  // without WKT the keys decide
  }
  // The keys are empty here, so a true result can only come from the WKT. A bare code string is
  // not WKT and does not count.
  GeoReference wkt_only;
  wkt_only.wkt = R"(GEOGCS["x"])";
  EXPECT_TRUE(has_crs(wkt_only));
  wkt_only.wkt = "EPSG:4326";
  EXPECT_FALSE(has_crs(wkt_only));
}

TEST(TransformIsValid, FiniteWithNonZeroDeterminant) {
  // The determinant is t[1] * t[5] - t[2] * t[4]. The rotated case gives 2 * -2 - 1 * 1 = -5 and
  // is valid; the next gives 1 - 1 = 0 and is not. In the last case each term is finite, but the
  // product 1e200 * -1e200 is not.
  const std::pair<Transform, bool> cases[] = {
      {kUtm, true},
      {{0, 2, 1, 0, 1, -2}, true},
      {{0, 1, 1, 0, 1, 1}, false},  // rotation pair with a zero determinant
      {{0, 30, 0, 0, 0, 0}, false},
      {{kNaN, 30, 0, 0, 0, -30}, false},
      {{0, 30, 0, kInf, 0, -30}, false},
      {{0, 1e200, 0, 0, 0, -1e200}, false},  // determinant overflows
  };
  for (const auto& [t, valid] : cases) {
    GeoReference g;
    g.transform = t;
    EXPECT_EQ(transform_is_valid(g), valid) << t[0] << " " << t[1] << " " << t[5];
  }
}

const Keys kUtmKeys = {1, 1, 0, 1, 3072, 0, 1, 32633};
// Key 1025 with value 2 marks PixelIsPoint: the tags then locate pixel centres, while a Transform
// locates the outer corner.
const Keys kPointKeys = {1, 1, 0, 2, 1025, 0, 1, 2, 3072, 0, 1, 32633};
// A well-formed directory that names no coordinate system, which is what makes the reader turn to
// a sidecar.
const Keys kNoCrsKeys = {1, 1, 0, 1, 1024, 0, 1, 1};

// Leaves the matrix tag unset, since a matrix would take precedence over these values.
GeoTiffTags scale_tie(std::vector<double> scale, std::vector<double> tie, Keys keys = kUtmKeys) {
  GeoTiffTags t;
  t.model_pixel_scale = std::move(scale);
  t.model_tiepoint = std::move(tie);
  t.key_directory = std::move(keys);
  return t;
}

GeoTiffTags matrix(std::vector<double> m, Keys keys = kUtmKeys) {
  GeoTiffTags t;
  t.model_transformation = std::move(m);
  t.key_directory = std::move(keys);
  return t;
}

TEST(ReadGeotiffGeoreference, TransformFromTags) {
  ScratchDir dir;
  // The image itself is not created. The reader gets its tags directly and needs the path only to
  // find neighbouring files, of which this directory has none.
  const fs::path image = dir / "t.tif";
  struct Case {
    GeoTiffTags tags;
    Transform transform;
    const char* what;
  };
  // A tie point is a pixel position (column, row, level) followed by its model position (x, y, z).
  const std::vector<double> tie = {0, 0, 0, 500000, 4000000, 0};
  // The tie point at column 10, row 20 goes back to the origin: 500300 - 10 * 30 = 500000 and
  // 3999400 + 20 * 30 = 4000000. PixelIsPoint moves the origin back half a pixel along both axes,
  // so 500000 becomes 499985 and 4000000 becomes 4000015. With rotation both steps contribute to
  // each coordinate: 100 - (2 + 1) / 2 = 98.5 and 200 - (1 - 2) / 2 = 200.5. The matrix is stored
  // by rows, with the origin at indices 3 and 7.
  const Case cases[] = {
      {scale_tie({30, 30}, tie), kUtm, "scale and tie point"},
      {scale_tie({30, 30, 1}, {0, 0, 0, 500000, 4000000, 0, 9, 9, 0, 1, 1, 0}), kUtm, "extra values ignored"},
      {scale_tie({30, 30}, {10, 20, 0, 500300, 3999400, 0}), kUtm, "tie point inside the image"},
      {scale_tie({30, 30}, tie, kPointKeys), {499985, 30, 0, 4000015, 0, -30}, "PixelIsPoint"},
      {matrix({2, 1, 0, 100, 1, -2, 0, 200, 0, 0, 0, 0, 0, 0, 0, 1}), {100, 2, 1, 200, 1, -2}, "matrix"},
      {matrix({2, 1, 0, 100, 1, -2, 0, 200, 0, 0, 0, 0, 0, 0, 5, 1}), {100, 2, 1, 200, 1, -2}, "m14 ignored"},
      {matrix({2, 1, 0, 100, 1, -2, 0, 200, 0, 0, 0, 0, 0, 0, 0, 1}, kPointKeys), {98.5, 2, 1, 200.5, 1, -2},
       "rotated PixelIsPoint"},
  };
  for (const Case& c : cases) {
    const auto r = read_geotiff_georeference(c.tags, image);
    ASSERT_TRUE(r.ok()) << c.what << ": " << r.error();
    // The result has two layers: an error means damaged data, while an empty optional means that
    // no georeference was found. Both must be ruled out before the value is read.
    ASSERT_TRUE(r->has_value()) << c.what;
    EXPECT_EQ((*r)->transform, c.transform) << c.what;
    EXPECT_EQ((*r)->keys, *c.tags.key_directory) << c.what;
    EXPECT_FALSE((*r)->wkt.has_value()) << c.what;
  }
  // The matrix takes precedence over scale and tie point.
  GeoTiffTags both = scale_tie({30, 30}, tie);
  both.model_transformation = std::vector<double>{2, 1, 0, 100, 1, -2, 0, 200, 0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ((*read_geotiff_georeference(both, image))->transform, (Transform{100, 2, 1, 200, 1, -2}));
}

TEST(ReadGeotiffGeoreference, RefusesBrokenTransformTags) {
  ScratchDir dir;
  const fs::path image = dir / "t.tif";
  // A damaged transform fails before any sidecar is looked at.
  write_file(aux_xml_path(image), std::string(kAuxXmlHeader) +
                                      "<SRS>EPSG:4326</SRS><GeoTransform>0,1,0,0,0,-1</GeoTransform>"
                                      "<MDI key=\"CrsGeoKey\">2048</MDI>");
  const std::vector<double> m = {2, 1, 0, 100, 1, -2, 0, 200, 0, 0, 0, 0, 0, 0, 0, 1};
  auto m15 = m, m12 = m, m13 = m;
  // Each copy spoils one element of the bottom row, which must hold 0, 0 and 1 at indices 12, 13
  // and 15. Index 14 is left out because the reader ignores it.
  m15[15] = 2, m12[12] = 1, m13[13] = kNaN;
  struct Case {
    GeoTiffTags tags;
    const char* message;
  };
  // Two stages fail with different messages. Wrong lengths or a bad bottom row are refused by tag;
  // values of the right shape that give a non-finite or singular transform are refused as a whole.
  // The cases without a coordinate system show that the sidecar does not rescue a bad transform.
  const Case cases[] = {
      {matrix(std::vector<double>(m.begin(), m.begin() + 12)), "GeoTIFF 仿射矩阵无效或含透视分量"},
      {matrix(m15), "GeoTIFF 仿射矩阵无效或含透视分量"},
      {matrix(m12), "GeoTIFF 仿射矩阵无效或含透视分量"},
      {matrix(m13), "GeoTIFF 仿射矩阵无效或含透视分量"},
      {scale_tie({30}, {0, 0, 0, 1, 1, 0}), "GeoTIFF 像元尺度或锚点无效"},
      {scale_tie({30, 30}, {0, 0, 0, 1, 1}), "GeoTIFF 像元尺度或锚点无效"},
      {scale_tie({30, 0}, {0, 0, 0, 1, 1, 0}, kNoCrsKeys), "GeoTIFF 地理定位无效"},
      {scale_tie({kInf, 30}, {0, 0, 0, 1, 1, 0}), "GeoTIFF 地理定位无效"},
      {matrix({1, 1, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, kNoCrsKeys), "GeoTIFF 地理定位无效"},
  };
  for (const Case& c : cases) {
    const auto r = read_geotiff_georeference(c.tags, image);
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error(), c.message);
  }
}

TEST(ReadGeotiffGeoreference, OwnSidecarSuppliesAMissingCoordinateSystem) {
  ScratchDir dir;
  const fs::path image = dir / "t.tif";
  const GeoTiffTags tags = scale_tie({30, 30}, {0, 0, 0, 500000, 4000000, 0}, kNoCrsKeys);

  // Without a sidecar, a missing coordinate system is no error: the tags' transform and keys are
  // returned as they are.
  const auto own = read_geotiff_georeference(tags, image);
  ASSERT_TRUE(own.ok()) << own.error();
  EXPECT_EQ((*own)->keys, kNoCrsKeys);
  EXPECT_EQ((*own)->transform, kUtm);

  // The sidecar's transform differs from the tags' on purpose, so the result shows which source
  // was used. CrsGeoKey tells under which key the EPSG code is stored.
  write_file(aux_xml_path(image), std::string(kAuxXmlHeader) +
                                      "  <SRS>EPSG:4326</SRS>\n  <GeoTransform>10, 0.5, 0, 50, 0, -0.5</GeoTransform>\n"
                                      "  <Metadata domain=\"Brelmanto\"><MDI key=\"CrsGeoKey\">2048</MDI></Metadata>\n"
                                      "</PAMDataset>\n");
  const auto sidecar = read_geotiff_georeference(tags, image);
  ASSERT_TRUE(sidecar.ok()) << sidecar.error();
  EXPECT_EQ((*sidecar)->keys, epsg_geokeys(4326, 2048));
  // The transform comes from the sidecar along with the keys; the two sources are not mixed.
  EXPECT_EQ((*sidecar)->transform, (Transform{10, 0.5, 0, 50, 0, -0.5}));

  // Keys that name a system keep the tags; the sidecar is not consulted.
  const auto tagged = read_geotiff_georeference(scale_tie({30, 30}, {0, 0, 0, 500000, 4000000, 0}), image);
  EXPECT_EQ((*tagged)->transform, kUtm);

  // A damaged own sidecar is an error for a file whose keys name no system.
  write_file(aux_xml_path(image), std::string(kAuxXmlHeader) + "<SRS>EPSG:4326</SRS>");
  EXPECT_EQ(read_geotiff_georeference(tags, image).error(), "地理辅助文件缺少字段");
}

TEST(ReadGeotiffGeoreference, NoTransformTagsReadLikeAnyRaster) {
  ScratchDir dir;
  const fs::path image = dir / "t.tif";
  GeoTiffTags keys_only;
  keys_only.key_directory = kUtmKeys;
  keys_only.model_pixel_scale = std::vector<double>{30, 30};  // without a tie point: no transform
  // A scale without any tie point counts as no transform, whereas a tie point that is present but
  // too short is an error.
  EXPECT_FALSE(read_geotiff_georeference(keys_only, image)->has_value());
  // A world file gives the centre of the upper left pixel, so the expected origin is 500015 - 15 =
  // 500000 and 3999985 + 15 = 4000000.
  write_file(dir / "t.tfw", "30 0 0 -30 500015 3999985");
  const auto r = read_geotiff_georeference(keys_only, image);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)->transform, kUtm);
  EXPECT_TRUE((*r)->keys.empty());  // the world file's, not the tags'
}

// GDAL writes the GeoTIFF; TiffFile reads its tags; the transform must be the one gdalinfo reports.
TEST(GeotiffFromGdal, TransformsAndKeysMatchGdal) {
  ScratchDir dir;
  // The extent of 240 by 180 over 8 by 6 pixels gives steps of 30.
  run("gdal_create -of GTiff -outsize 8 6 -bands 1 -ot Int16 -a_srs EPSG:32633 "
      "-a_ullr 500000 4000180 500240 4000000 " + quoted(dir / "utm.tif"));
  run("gdal_create -of GTiff -outsize 8 6 -bands 1 -ot Float32 -a_srs EPSG:4326 "
      "-a_ullr 10.5 47.25 10.9 47.0 " + quoted(dir / "geo.tif"));
  run("gdal_translate -q -mo AREA_OR_POINT=Point " + quoted(dir / "utm.tif") + " " + quoted(dir / "point.tif"));
  write_file(dir / "rotated.vrt",
             "<VRTDataset rasterXSize=\"8\" rasterYSize=\"6\">\n  <SRS>EPSG:32633</SRS>\n"
             "  <GeoTransform>500000.5, 29.5, 3.25, 4000100.25, -2.75, -30.5</GeoTransform>\n"
             "  <VRTRasterBand dataType=\"Int16\" band=\"1\"><SimpleSource>\n"
             "    <SourceFilename relativeToVRT=\"1\">utm.tif</SourceFilename><SourceBand>1</SourceBand>\n"
             "  </SimpleSource></VRTRasterBand>\n</VRTDataset>\n");
  // The VRT's cross terms 3.25 and -2.75 cannot be expressed by a scale and a tie point, so this
  // file exercises the matrix tag.
  run("gdal_translate -q " + quoted(dir / "rotated.vrt") + " " + quoted(dir / "rotated.tif"));
  run("gdal_translate -q -mo AREA_OR_POINT=Point " + quoted(dir / "rotated.vrt") + " " +
      quoted(dir / "rotated_point.tif"));
  // The BASELINE profile leaves out the GeoTIFF tags and TFW=YES writes a world file, which is
  // then the source of the transform.
  run("gdal_translate -q -co PROFILE=BASELINE -co TFW=YES " + quoted(dir / "utm.tif") + " " +
      quoted(dir / "baseline.tif"));
  run("gdal_translate -q -co PROFILE=BASELINE -co TFW=YES " + quoted(dir / "utm.tif") + " " +
      quoted(dir / "upper.tif"));
  // The world file must also be found with its extension in upper case.
  fs::rename(dir / "upper.tfw", dir / "upper.TFW");
  write_file(dir / "upper.prj", testing_georef::gdal_wkt("EPSG:32633", "wkt1"));

  struct Case {
    const char* file;
    // Nothing and an empty list differ: the former runs the GeoTIFF key checks below, the latter
    // demands that there are no keys.
    std::optional<Keys> crs;  // keys of the world file's projection, or nothing: GeoTIFF keys
    bool wkt;
  };
  const Case cases[] = {
      {"utm.tif", std::nullopt, false},
      {"geo.tif", std::nullopt, false},
      {"point.tif", std::nullopt, false},
      {"rotated.tif", std::nullopt, false},
      {"rotated_point.tif", std::nullopt, false},
      {"baseline.tif", Keys{}, false},  // GDAL's own .aux.xml beside it is foreign
      {"upper.tif", epsg_geokeys(32633, 3072), true},
  };
  for (const Case& c : cases) {
    const fs::path path = dir / c.file;
    auto tiff = TiffFile::open(path);
    ASSERT_TRUE(tiff.ok()) << c.file << ": " << tiff.error();
    const auto r = read_geotiff_georeference(*tiff, path);
    ASSERT_TRUE(r.ok()) << c.file << ": " << r.error();
    ASSERT_TRUE(r->has_value()) << c.file;
    const Transform want = gdal_transform(path);
    for (std::size_t i = 0; i < 6; ++i) {
      // The tolerance is relative with a floor of 1e-9: about 0.004 for a northing of 4000180 and
      // 3e-8 for a step of 30.
      EXPECT_NEAR((*r)->transform[i], want[i], 1e-9 * std::max(1.0, std::abs(want[i]))) << c.file << " t" << i;
    }
    if (c.crs) {
      EXPECT_EQ((*r)->keys, *c.crs) << c.file;
    } else {
      // The exact keys are GDAL's choice, so only their properties are checked. The text must
      // arrive without its terminator, which the key counts still include.
      EXPECT_TRUE(geokeys_have_crs(**r)) << c.file;
      EXPECT_FALSE((*r)->ascii.empty()) << c.file;
      EXPECT_EQ((*r)->ascii.find('\0'), std::string::npos) << c.file;
    }
    EXPECT_EQ((*r)->wkt.has_value(), c.wkt) << c.file;
  }
}

TEST(PaddedOutputTransform, ScalesStepsAndMovesTheOrigin) {
  GeoReference utm;
  utm.keys = epsg_geokeys(32633, 3072);
  utm.wkt = "PROJCS[\"x\"]";
  utm.transform = kUtm;
  struct Case {
    Transform source;
    std::uint32_t sw, sh, ow, oh, px, py;
    Transform expected;
  };
  // Column steps scale by sw / ow and row steps by sh / oh; the origin then moves back by the
  // padding, counted in output pixels. In the first case 30 * 1000 / 2000 = 15, and 100 pixels of
  // padding move the origin by 1500 to 498500 and 4001500. In the last, x is 0 - 4 * 1 - 2 * 1 =
  // -6 and y is 0 - 4 * 0.5 + 2 * 2 = 2.
  const Case cases[] = {
      {kUtm, 1000, 500, 2000, 1000, 100, 100, {498500, 15, 0, 4001500, 0, -15}},
      {kUtm, 1000, 500, 500, 250, 0, 0, {500000, 60, 0, 4000000, 0, -60}},
      {{0, 2, 1, 0, 1, -2}, 100, 100, 200, 100, 0, 0, {0, 1, 1, 0, 0.5, -2}},
      {{0, 2, 1, 0, 1, -2}, 100, 100, 200, 100, 4, 2, {-6, 1, 1, 2, 0.5, -2}},
  };
  for (const Case& c : cases) {
    utm.transform = c.source;
    const auto r = padded_output_transform(utm, c.sw, c.sh, c.ow, c.oh, c.px, c.py);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->transform, c.expected);
    EXPECT_EQ(r->keys, utm.keys);
    EXPECT_EQ(r->wkt, utm.wkt);
  }
  // The loop left its last rotated transform behind; the refusals below need a valid one, so that
  // only the zero size can be the cause.
  utm.transform = kUtm;
  for (const auto& [sw, sh, ow, oh] : {std::array<std::uint32_t, 4>{0, 500, 100, 100}, {1000, 0, 100, 100},
                                      {1000, 500, 0, 100}, {1000, 500, 100, 0}}) {
    EXPECT_EQ(padded_output_transform(utm, sw, sh, ow, oh, 0, 0).error(), "地理输出网格无效");
  }
  // With no cross terms, a zero row step makes the determinant zero, so the source is refused
  // although all sizes are valid.
  utm.transform[5] = 0;
  EXPECT_EQ(padded_output_transform(utm, 10, 10, 10, 10, 0, 0).error(), "地理输出网格无效");
  // Steps that overflow once scaled up.
  utm.transform = {0, 1e300, 0, 0, 0, -1e-300};
  // The source itself is valid, with a determinant of about -1. Scaling the column step by
  // 4000000000 gives 4e309, beyond the range of double, so the failure is found in the result and
  // has its own message.
  EXPECT_EQ(padded_output_transform(utm, 4000000000u, 1, 1, 1, 0, 0).error(), "扩展范围的地理定位无效");
}

}  // namespace
}  // namespace brelmanto
