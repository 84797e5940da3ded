/*
 * Pins down which render parameters are accepted, which are refused, and the exact message each
 * refusal gives. A table of small edits to the default record drives the main test, and each edit
 * runs against a fresh copy. The other tests cover a JSON number too large for a float, the export
 * check with its own size limits, and the reading of hex colours. Messages are compared in full,
 * so rewording one in the validator fails these tests.
 */
#include "core/validation.h"

#include <cmath>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "core/json_util.h"

namespace brelmanto {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
// Comparisons such as NaN < lo and NaN > hi are both false, so a check that only looks for values
// outside the limits would let NaN through. The cases using it require a refusal.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// One edit to a default record and the outcome it must lead to. An edit may set several fields,
// for rules where one field's limits depend on another.
struct Case {
  const char* name;
  std::function<void(RenderParams&)> change;
  const char* message;  // "" when the record passes
};

// Many limits share this message, so a match does not tell which of them refused the record. Cases
// expecting it should therefore change no more fields than the rule needs.
const char* const kRange = "渲染参数超出有效范围";

// Limits are mostly tested in pairs on either side: 65536 samples pass and 65537 do not; 15
// bounces pass and 16 do not, unless experimentalBounces raises the limit to 100. Some rows fix
// the order of checks: bit depth 12 with colour "red" must report the bit depth, and a NaN fog
// must give the range message, not the fog one. Colour rules differ by field: contourColor may
// omit the #, sunColor may not. A height curve of 2 passes only in nonlinear mode.
const Case kCases[] = {
    {"defaults", [](RenderParams&) {}, ""},
    {"order: bit depth before colour", [](RenderParams& p) { p.outputBitDepth = 12; p.sunColor = "red"; },
     "输出位深仅支持8或16"},
    {"terrain scale is case-sensitive", [](RenderParams& p) { p.exportTerrainScale = "Source"; }, "无效的导出地形精度"},
    {"terrain scale preview", [](RenderParams& p) { p.exportTerrainScale = "preview"; }, ""},
    {"bit depth 16", [](RenderParams& p) { p.outputBitDepth = 16; }, ""},
    {"scene exposure 4", [](RenderParams& p) { p.sceneExposure = 4.0f; }, ""},
    {"scene exposure 4.0001", [](RenderParams& p) { p.sceneExposure = 4.0001f; }, "曝光应在-4至4 EV之间"},
    {"texture exposure NaN", [](RenderParams& p) { p.textureExposure = kNaN; }, "曝光应在-4至4 EV之间"},
    {"scene gamma 0.05", [](RenderParams& p) { p.sceneGamma = 0.05f; }, "场景Gamma应在0.1至4之间"},
    {"scene highlights 101", [](RenderParams& p) { p.sceneHighlights = 101.0f; }, "调色参数应在-100至100之间"},
    {"texture saturation -100", [](RenderParams& p) { p.textureSaturation = -100.0f; }, ""},
    {"stretch low 49", [](RenderParams& p) { p.stretchLow = 49.0f; }, ""},
    {"stretch low 49.5", [](RenderParams& p) { p.stretchLow = 49.5f; }, "无效的拉伸或混合参数"},
    {"stretch deviations 0.05", [](RenderParams& p) { p.stretchDeviations = 0.05f; }, "无效的拉伸或混合参数"},
    {"stretch type unknown", [](RenderParams& p) { p.stretchType = "MinMax"; }, "无效的拉伸或混合参数"},
    {"elevation blend unknown", [](RenderParams& p) { p.elevationBlend = "multiply"; }, "无效的拉伸或混合参数"},
    {"sun altitude infinite", [](RenderParams& p) { p.sunAltitude = kInf; }, kRange},
    {"camera pan infinite", [](RenderParams& p) { p.cameraPan[2] = -kInf; }, kRange},
    {"camera yaw 1000", [](RenderParams& p) { p.cameraYaw = 1000.0f; }, ""},
    {"fog NaN is caught by the finiteness step", [](RenderParams& p) { p.fogDensity = kNaN; }, kRange},
    {"width 15", [](RenderParams& p) { p.width = 15; }, kRange},
    {"height 4097", [](RenderParams& p) { p.height = 4097; }, kRange},
    {"samples 65536", [](RenderParams& p) { p.samples = 65536; }, ""},
    {"samples 65537", [](RenderParams& p) { p.samples = 65537; }, kRange},
    {"samples 0", [](RenderParams& p) { p.samples = 0; }, kRange},
    {"field of view 175", [](RenderParams& p) { p.fieldOfView = 175.0f; }, kRange},
    {"field of view 174.9", [](RenderParams& p) { p.fieldOfView = 174.9f; }, ""},
    {"camera pitch -1", [](RenderParams& p) { p.cameraPitch = -1.0f; }, kRange},
    {"camera distance 0", [](RenderParams& p) { p.cameraDistance = 0.0f; }, kRange},
    {"height scale 0", [](RenderParams& p) { p.heightScale = 0.0f; }, kRange},
    {"height curve 2 linear", [](RenderParams& p) { p.heightCurve = 2.0f; }, kRange},
    {"height curve 2 accelerated",
     [](RenderParams& p) { p.heightCurve = 2.0f; p.heightScaleMode = "accelerated"; }, kRange},
    {"height curve 2 nonlinear", [](RenderParams& p) { p.heightCurve = 2.0f; p.heightScaleMode = "nonlinear"; }, ""},
    {"height curve 0.005 nonlinear",
     [](RenderParams& p) { p.heightCurve = 0.005f; p.heightScaleMode = "nonlinear"; }, kRange},
    {"height scale mode unknown", [](RenderParams& p) { p.heightScaleMode = "log"; }, kRange},
    {"height offset 100", [](RenderParams& p) { p.heightOffset = 100.0f; }, ""},
    {"height offset 100.5", [](RenderParams& p) { p.heightOffset = 100.5f; }, kRange},
    {"sun altitude 90.5", [](RenderParams& p) { p.sunAltitude = 90.5f; }, kRange},
    {"sun size 0", [](RenderParams& p) { p.sunSize = 0.0f; }, kRange},
    {"height step -1", [](RenderParams& p) { p.heightStep = -1.0f; }, kRange},
    {"sky model unknown", [](RenderParams& p) { p.skyModel = "physical"; }, kRange},
    {"exposure -0.1", [](RenderParams& p) { p.exposure = -0.1f; }, kRange},
    {"bounces 15", [](RenderParams& p) { p.maxBounces = 15; }, ""},
    {"bounces 16", [](RenderParams& p) { p.maxBounces = 16; }, kRange},
    {"bounces 100 experimental", [](RenderParams& p) { p.maxBounces = 100; p.experimentalBounces = true; }, ""},
    {"bounces 101 experimental", [](RenderParams& p) { p.maxBounces = 101; p.experimentalBounces = true; }, kRange},
    {"bounces 0 experimental", [](RenderParams& p) { p.maxBounces = 0; p.experimentalBounces = true; }, kRange},
    {"shadow padding 0.5", [](RenderParams& p) { p.shadowPadding = 0.5f; }, kRange},
    {"contour smoothing 5.5", [](RenderParams& p) { p.contourSmoothing = 5.5f; }, "等高线参数超出范围"},
    {"contour major every 0", [](RenderParams& p) { p.contourMajorEvery = 0; }, "主等高线间隔超出范围"},
    {"contour major every 21", [](RenderParams& p) { p.contourMajorEvery = 21; }, "主等高线间隔超出范围"},
    {"contour colour without #", [](RenderParams& p) { p.contourColor = "6b6258"; }, ""},
    {"contour colour short", [](RenderParams& p) { p.contourColor = "#6b625"; }, "颜色必须是 #RRGGBB"},
    {"contour colour not hex", [](RenderParams& p) { p.contourColor = "#6b62zz"; }, "无效颜色"},
    {"output shadows -100.5", [](RenderParams& p) { p.outputShadows = -100.5f; }, "导出后处理参数应在-100至100之间"},
    {"fog 0.001", [](RenderParams& p) { p.fogDensity = 0.001f; }, "当前基线尚未启用雾和泛光"},
    {"bloom negative zero", [](RenderParams& p) { p.bloom = -0.0f; }, ""},
    {"surface unknown", [](RenderParams& p) { p.surface = "Bicubic"; }, "无效的表面或投影类型"},
    {"projection unknown", [](RenderParams& p) { p.projection = "fisheye"; }, "无效的表面或投影类型"},
    {"material opacity 100.1", [](RenderParams& p) { p.materialOpacity = 100.1f; }, "不透明度应在0至100之间"},
    {"upper-case hex colour", [](RenderParams& p) { p.sunColor = "#FFF1DB"; }, ""},
    {"colour without #", [](RenderParams& p) { p.sunColor = "fff1db"; }, "颜色格式无效"},
    {"colour with five digits", [](RenderParams& p) { p.skyColor = "#fff1d"; }, "颜色格式无效"},
    {"last ramp colour", [](RenderParams& p) { p.rampColors[4] = "#f0ede"; }, "颜色格式无效"},
    {"appearance unknown", [](RenderParams& p) { p.appearanceMode = "photo"; }, "无效的外观模式或高程色带"},
    {"ramp interpolation unknown", [](RenderParams& p) { p.rampInterpolation = "smooth"; }, "无效的外观模式或高程色带"},
};

TEST(ValidationTest, RenderParamsCases) {
  for (const Case& c : kCases) {
    // Built anew for each case, so an edit cannot leak into the next one.
    RenderParams p = render_params_default();
    c.change(p);
    const Status s = validate_render_params(p);
    // Looks at the first character, not the pointer: an empty message marks a case that must pass.
    if (*c.message == '\0') {
      EXPECT_TRUE(s.ok()) << c.name << ": " << s.error();
    } else {
      // Must be fatal, because the next line reads the error, which only a refused record has. It
      // also ends the test, so later cases do not run after such a failure.
      ASSERT_FALSE(s.ok()) << c.name;
      EXPECT_EQ(s.error(), c.message) << c.name;
    }
  }
}

TEST(ValidationTest, HugeValueReadsThenFailsValidation) {
  // 1e39 fits a double but exceeds the largest float, about 3.4e38. Reading must still succeed,
  // which leaves the refusal to the validator and its range message.
  auto p = render_params_from_value(*parse_json(R"({"sunAltitude": 1e39})"));
  ASSERT_TRUE(p.ok()) << p.error();
  const Status s = validate_render_params(*p);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "渲染参数超出有效范围");
}

// The first row breaks two rules, a width of 0 and a fog of 0.5, and must report the size. With a
// valid 10000x8000 the same fog gets its own message, which shows that the fog check still runs
// for exports.
TEST(ValidationTest, OutputParamsCheckTheExportSizeFirst) {
  struct OutputCase {
    std::uint32_t width, height;
    float fog;
    const char* message;
  };
  // The limit applies to each side: 243600 passes and 243601 does not, and a zero height is
  // refused just like a zero width.
  const OutputCase cases[] = {
      {0, 100, 0.5f, "导出尺寸应在 1 至 243600 之间"},
      {243601, 100, 0.5f, "导出尺寸应在 1 至 243600 之间"},
      {100, 0, 0.0f, "导出尺寸应在 1 至 243600 之间"},
      {243600, 1, 0.0f, ""},
      {10000, 8000, 0.0f, ""},
      {10000, 8000, 0.5f, "当前基线尚未启用雾和泛光"},
  };
  for (const OutputCase& c : cases) {
    RenderParams p;
    p.width = c.width;
    p.height = c.height;
    p.fogDensity = c.fog;
    const Status s = validate_output_params(p);
    if (*c.message == '\0') {
      EXPECT_TRUE(s.ok()) << c.width << "x" << c.height << ": " << s.error();
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error(), c.message) << c.width << "x" << c.height;
    }
  }
  RenderParams big;
  big.width = 10000;
  EXPECT_FALSE(validate_render_params(big).ok());  // the same size is refused for the live view
}

TEST(ValidationTest, ParseHexColor) {
  auto c = parse_hex_color("#ff8000");
  ASSERT_TRUE(c.ok());
  // Each pair of digits is divided by 255: ff gives 1, 80 is 128 and gives 128/255, 00 gives 0.
  // The comparison is exact, so a parser that rounds differently fails here.
  EXPECT_EQ(*c, (std::array<float, 3>{1.0f, 128.0f / 255.0f, 0.0f}));
  // The # is optional and the case of the digits makes no difference.
  EXPECT_EQ(*parse_hex_color("6B6258"), *parse_hex_color("#6b6258"));
  struct Bad {
    const char* text;
    const char* message;
  };
  // Two messages are told apart. Wrong lengths get the first, counted in bytes after one leading
  // #: "#éééf" has 7. "#ééé" has exactly 6 bytes and splits cleanly into pairs, so it gets the
  // second, for bad digits. The last three have six characters too, with a sign, a space or 0x,
  // which general number parsers such as strtol tolerate and this one must not.
  for (const Bad& b : {Bad{"", "颜色必须是 #RRGGBB"}, Bad{"#", "颜色必须是 #RRGGBB"},
                       Bad{"##ff8000", "颜色必须是 #RRGGBB"}, Bad{"#ff80000", "颜色必须是 #RRGGBB"},
                       Bad{"#中abc", "颜色必须是 #RRGGBB"},  // 6 bytes, but a piece splits a character
                       Bad{"#éééf", "颜色必须是 #RRGGBB"}, Bad{"#ééé", "无效颜色"}, Bad{"#+f+f+f", "无效颜色"},
                       Bad{"# fffff", "无效颜色"}, Bad{"#0x1234", "无效颜色"}}) {
    auto r = parse_hex_color(b.text);
    ASSERT_FALSE(r.ok()) << b.text;
    EXPECT_EQ(r.error(), b.message) << b.text;
  }
}

}  // namespace
}  // namespace brelmanto
