/*
 * Pins down how RenderParams is read from JSON and written back. Reading accepts an object keyed
 * by field name or an array matched by position; in both, fields that are not given keep their
 * defaults, while a value of the wrong type or range fails the whole read with a message naming
 * what was expected. Writing gives an object with sorted keys. The order in which
 * visit_render_params walks the fields is also the order of the array form, so the two have to
 * stay in step.
 */
#include "core/render_params.h"

#include <cmath>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json_util.h"

namespace brelmanto {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

// Callers pass valid JSON, so an error in the result comes from reading the parameters, not from
// parsing.
Result<RenderParams> read(std::string_view text) {
  auto value = parse_json(text);
  EXPECT_TRUE(value.ok()) << text;
  return render_params_from_value(*value);
}

TEST(RenderParamsTest, EmptyFormsAndUnknownKeysReadAsDefaults) {
  const RenderParams defaults = render_params_default();
  // Keys are matched with their exact case, so neither spelling of sunAltitude here is the field,
  // and the string "x" is no type error.
  for (const char* text : {"{}", "[]", R"({"z": [1, {"a": null}], "SunAltitude": "x", "sunaltitude": 3})"}) {
    auto p = read(text);
    ASSERT_TRUE(p.ok()) << text << ": " << p.error();
    EXPECT_EQ(*p, defaults) << text;
  }
}

TEST(RenderParamsTest, ValueRulesByType) {
  struct Case {
    const char* text;
    bool ok;
    const char* expectation;  // part of the message when refused
  };
  // Integer fields need an integer literal within the range of their type: 256.0 and 2e2 fail
  // though they are whole, and 4294967295 is the last value a u32 takes. Only the type limits a
  // number here, so a bit depth of 12 passes while 300 exceeds 255. Float fields also take
  // integers. Inner arrays need their exact length, but the outer array may be short: [30] sets
  // the first field, and in [30, 135, 1, 100, 7] the fifth position wants a string.
  const Case cases[] = {
      {R"({"sunAltitude": 30})", true, ""},
      {R"({"sunAltitude": -2.5e1})", true, ""},
      {R"({"samples": 256.0})", false, "u32"},
      {R"({"samples": 2e2})", false, "u32"},
      {R"({"samples": -1})", false, "u32"},
      {R"({"samples": 4294967295})", true, ""},
      {R"({"samples": 4294967296})", false, "u32"},
      {R"({"outputBitDepth": 300})", false, "u8"},
      {R"({"outputBitDepth": 12})", true, ""},
      {R"({"lod": -3})", true, ""},
      {R"({"lod": 2147483648})", false, "i32"},
      {R"({"grid": 1})", false, "a boolean"},
      {R"({"sunColor": null})", false, "a string"},
      {R"({"sunAltitude": null})", false, "f32"},
      {R"({"cameraPan": [1, 2]})", false, "an array of length 3"},
      {R"({"cameraPan": [1, 2, 3, 4]})", false, "an array of length 3"},
      {R"({"cameraPan": [1, "2", 3]})", false, "f32"},
      {R"({"rampColors": ["#000000", "#000000", "#000000", "#000000"]})", false, "an array of length 5"},
      {R"({"rampColors": ["#000000", "#000000", "#000000", "#000000", 5]})", false, "a string"},
      {"[30]", true, ""},
      {"[30, 135, 1, 100, 7]", false, "a string"},
      {"null", false, "struct RenderParams"},
      {R"("x")", false, "struct RenderParams"},
      {"5", false, "struct RenderParams"},
  };
  for (const Case& c : cases) {
    auto p = read(c.text);
    EXPECT_EQ(p.ok(), c.ok) << c.text;
    // Skipped on a mismatch, which the check above has already reported, as an accepted value has
    // no message to compare.
    if (!p.ok() && !c.ok) {
      EXPECT_THAT(p.error(), HasSubstr(c.expectation)) << c.text;
    }
  }
}

TEST(RenderParamsTest, ReadValuesLandInTheirFields) {
  auto p = read(R"({"sunAltitude": 30, "lod": -3, "outputBitDepth": 12, "cameraPan": [1, -2, 0.5],
                    "rampColors": ["a", "b", "c", "d", "e"], "projection": "isometric", "grid": false})");
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(p->sunAltitude, 30.0f);
  EXPECT_EQ(p->lod, -3);
  EXPECT_EQ(p->outputBitDepth, 12);
  EXPECT_EQ(p->cameraPan, (std::array<float, 3>{1.0f, -2.0f, 0.5f}));
  EXPECT_EQ(p->rampColors[4], "e");
  EXPECT_EQ(p->projection, "isometric");
  EXPECT_FALSE(p->grid);
  EXPECT_EQ(p->sunColor, "#fff1db");  // absent: default

  auto array = read("[30]");
  ASSERT_TRUE(array.ok());
  RenderParams expected;
  expected.sunAltitude = 30.0f;
  EXPECT_EQ(*array, expected);
}

TEST(RenderParamsTest, HugeNumbersBecomeInfiniteF32) {
  // 1e39 is beyond the largest float, about 3.4028235e38, and turns into infinity instead of an
  // error; the limit itself stays finite.
  auto p = read(R"({"sunAltitude": 1e39, "sunAzimuth": -1e39, "sunSize": 3.4028235e38})");
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(p->sunAltitude, std::numeric_limits<float>::infinity());
  EXPECT_EQ(p->sunAzimuth, -std::numeric_limits<float>::infinity());
  EXPECT_EQ(p->sunSize, std::numeric_limits<float>::max());
}

TEST(RenderParamsTest, ArrayFormHoldsAtMost76Elements) {
  json seventy_six = json::array();
  const json written = serialize_render_params(render_params_default());
  const RenderParams defaults = render_params_default();
  // The written object is sorted by key, so the positional form is rebuilt by looking up each key
  // in visiting order.
  visit_render_params(defaults, [&](std::string_view key, const auto&) {
    seventy_six.push_back(written.at(std::string(key)));
  });
  ASSERT_EQ(seventy_six.size(), 76u);
  auto full = render_params_from_value(seventy_six);
  ASSERT_TRUE(full.ok()) << full.error();
  EXPECT_EQ(*full, render_params_default());

  json seventy_seven = json::array();
  // Plain integers would fail at the fifth field, a string; the expected message shows that the
  // count is checked first.
  for (int i = 0; i < 77; ++i) seventy_seven.push_back(i);
  auto p = render_params_from_value(seventy_seven);
  ASSERT_FALSE(p.ok());
  EXPECT_THAT(p.error(), HasSubstr("fewer elements in array"));
}

TEST(RenderParamsTest, WrittenDefaultsAreKeyedInByteOrder) {
  // Floats are widened to double for writing, hence 1.1f as 1.100000023841858. A changed default
  // or a new field alters this text.
  const std::string text = serialize_render_params(render_params_default()).dump();
  EXPECT_EQ(
      text,
      R"({"appearanceMode":"material","bloom":0.0,"cameraDistance":10.0,"cameraPan":[0.0,0.0,0.0],)"
      R"("cameraPitch":35.0,"cameraYaw":45.0,"colorRamp":"terrain","contourColor":"#6b6258",)"
      R"("contourEnabled":false,"contourInterval":5.0,"contourMajorEvery":5,)"
      R"("contourMajorWidth":1.100000023841858,"contourOpacity":45.0,"contourSmoothing":1.0,)"
      R"("contourWidth":0.6499999761581421,"elevationBlend":"color","elevationOpacity":100.0,)"
      R"("experimentalBounces":false,"exportGeoreference":false,"exportOrthographic":false,)"
      R"("exportShadow":false,"exportTerrainScale":"source","exposure":1.0,"fieldOfView":45.0,)"
      R"("fogDensity":0.0,"gamma":2.200000047683716,"grid":true,"height":1080,"heightCurve":1.0,)"
      R"("heightOffset":0.0,"heightScale":1.0,"heightScaleMode":"linear","heightStep":0.0,"lod":0,)"
      R"("materialColor":"#d5d2c9","materialOpacity":100.0,"maxBounces":8,"outputBitDepth":8,)"
      R"("outputContrast":0.0,"outputHighlights":0.0,"outputSaturation":0.0,"outputShadows":0.0,)"
      R"("outputTemperature":0.0,"projection":"perspective","rampColors":["#26523b","#6e9152",)"
      R"("#b3a36e","#9c856e","#f0ede3"],"rampInterpolation":"continuous","samples":256,)"
      R"("sceneBrightness":0.0,"sceneContrast":0.0,"sceneExposure":0.0,"sceneGamma":2.200000047683716,)"
      R"("sceneHighlights":0.0,"sceneSaturation":0.0,"sceneShadows":0.0,"sceneTemperature":0.0,)"
      R"("shadowPadding":20.0,"skyColor":"#a9c9e8","skyIntensity":45.0,"skyModel":"atmosphere",)"
      R"("stretchDeviations":2.0,"stretchHigh":2.0,"stretchLow":2.0,"stretchType":"none",)"
      R"("sunAltitude":45.0,"sunAzimuth":135.0,"sunColor":"#fff1db","sunIntensity":100.0,)"
      R"("sunSize":1.0,"surface":"bilinear","textureContrast":0.0,"textureExposure":0.0,)"
      R"("textureHighlights":0.0,"textureOpacity":100.0,"textureSaturation":0.0,"textureShadows":0.0,)"
      R"("width":1920})");
}

TEST(RenderParamsTest, NonFiniteFloatsAreWrittenAsNull) {
  RenderParams p;
  p.sunAltitude = std::nanf("");
  p.cameraPan[1] = std::numeric_limits<float>::infinity();
  const json written = serialize_render_params(p);
  // Null is refused when read back as a float, so parameters with such values do not survive a
  // round trip.
  EXPECT_TRUE(written["sunAltitude"].is_null());
  EXPECT_EQ(written["cameraPan"].dump(), "[0.0,null,0.0]");
}

TEST(RenderParamsTest, WrittenFormReadsBack) {
  RenderParams p;
  p.sunAltitude = 0.1f;
  p.lod = -7;
  p.outputBitDepth = 16;
  // Above 2147483647, so it would not survive a signed 32-bit step.
  p.samples = 4000000000u;
  p.cameraPan = {1e-30f, -3.5f, 1e30f};
  p.rampColors[2] = "中文";
  p.grid = false;
  auto back = render_params_from_value(parse_json(serialize_render_params(p).dump()).value());
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, p);
}

TEST(RenderParamsTest, EqualityComparesFloatsAsNumbers) {
  RenderParams a, b;
  // -0.0f and 0.0f differ in their bits but compare equal, and NaN is unequal even to itself;
  // comparing the memory would get both wrong.
  a.heightOffset = -0.0f;
  EXPECT_EQ(a, b);
  a.sunAltitude = b.sunAltitude = std::nanf("");
  EXPECT_NE(a, b);
  RenderParams c, d;
  // Differs from the default #f0ede3 in letter case only.
  d.rampColors[4] = "#F0EDE3";
  EXPECT_NE(c, d);
}

}  // namespace
}  // namespace brelmanto
