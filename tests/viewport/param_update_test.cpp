/*
 * Exercises how a live renderer takes a new set of parameters: what is refused, what each kind of
 * change costs, and what survives a failure. Tests build their own Fixture, change a copy of the
 * renderer's current parameters and pass it to update_params or params_display_update, then
 * compare the renderer with what it held before. GL objects are read back directly, while the
 * shared ProbeState counts display passes and frames. The last two tests need no renderer and
 * check the height curve and the maximum pyramid on small arrays.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "core/validation.h"
#include "support/renderer_fixture.h"
#include "viewport/gl_renderer.h"
#include "viewport/sample_job.h"

namespace brelmanto {
namespace {

using testing::ProbeState;
using Mutation = std::function<void(RenderParams&)>;

// Heights depend on the column alone: a grid 4 wide gets 0.1, 0.3, 0.5 and 0.7 in each row, with
// no zero that would count as no data.
float ramp(std::uint32_t x, std::uint32_t) { return 0.1f + 0.2f * static_cast<float>(x); }

// The same ProbeState is held here and given to the hooks, so a test can read the counters after
// the renderer has run. r stays null if creation fails, which is why tests assert f.r before using
// it.
struct Fixture {
  Fixture() {
    state = std::make_shared<ProbeState>();
    RendererHooks hooks = testing::probe_hooks(state);
    // "cube" stands for a program text that does not compile.
    hooks.main_shader = [](const RenderParams& p, std::uint32_t) -> Result<std::string> {
      if (p.surface == "cube") return std::string("#version 330 compatibility\nvoid main(){ broken }");
      return std::string(testing::kProbeTraceShader);
    };
    r = testing::make_probe_renderer(state);
    // The failing shader hook goes in after creation, so it serves later program builds and not
    // the first one.
    if (r) r->hooks = hooks;
  }
  std::shared_ptr<ProbeState> state;
  std::unique_ptr<GlRenderer> r;
};

// The checks run in a fixed order and the first failure supplies the message. Some cases break
// several rules at once to pin that order: fog 0.0001 with surface "x" and width 0 must report the
// fog, and "fisheye" with width 0 must report the projection.
TEST(ParamUpdateTest, OrderedChecksRefuseWithTheirMessagesAndChangeNothing) {
  Fixture f;
  ASSERT_TRUE(f.r);
  const RenderParams before = f.r->params;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    Mutation mutate;
    // An empty message means that the expected text is taken from check_contour_params at run
    // time.
    std::string message;
  } cases[] = {
      {"fog before everything", [](RenderParams& p) { p.fogDensity = 0.0001f; p.surface = "x"; p.width = 0; },
       "OpenGL 基线尚未启用雾和 Bloom"},
      {"bloom NaN", [nan](RenderParams& p) { p.bloom = nan; }, "OpenGL 基线尚未启用雾和 Bloom"},
      {"surface case", [](RenderParams& p) { p.surface = "Bicubic"; }, "未知表面类型"},
      {"projection", [](RenderParams& p) { p.projection = "fisheye"; p.width = 0; }, "未知投影类型"},
      {"curve without nonlinear", [](RenderParams& p) { p.heightCurve = 1.5f; }, "渲染参数超出有效范围"},
      {"curve too small", [](RenderParams& p) { p.heightScaleMode = "nonlinear"; p.heightCurve = 0.001f; },
       "渲染参数超出有效范围"},
      {"bounces", [](RenderParams& p) { p.maxBounces = 16; }, "渲染参数超出有效范围"},
      {"bounces experimental", [](RenderParams& p) { p.experimentalBounces = true; p.maxBounces = 101; },
       "渲染参数超出有效范围"},
      {"sun altitude NaN", [nan](RenderParams& p) { p.sunAltitude = nan; }, "渲染参数超出有效范围"},
      {"pan infinite", [](RenderParams& p) { p.cameraPan[2] = INFINITY; }, "渲染参数超出有效范围"},
      {"field of view", [](RenderParams& p) { p.fieldOfView = 175; }, "渲染参数超出有效范围"},
      {"bit depth", [](RenderParams& p) { p.outputBitDepth = 12; }, "渲染参数超出有效范围"},
      {"shadow padding", [](RenderParams& p) { p.shadowPadding = 0.5f; }, "渲染参数超出有效范围"},
      {"sun colour short", [](RenderParams& p) { p.sunColor = "#fff1d"; }, "颜色必须是 #RRGGBB"},
      {"sky colour digit", [](RenderParams& p) { p.skyColor = "#a9c9eg"; }, "无效颜色"},
      {"ramp colour", [](RenderParams& p) { p.rampColors[4] = "#f0ede"; }, "颜色必须是 #RRGGBB"},
      {"output adjustment", [](RenderParams& p) { p.outputShadows = 100.5f; }, "导出后处理参数超出范围"},
      {"grading gamma", [](RenderParams& p) { p.sceneGamma = 0.05f; }, "调色参数超出范围"},
      {"grading texture", [](RenderParams& p) { p.textureHighlights = -101; }, "调色参数超出范围"},
      {"contour", [](RenderParams& p) { p.contourMajorEvery = 0; }, ""},
      {"larger than a texture", [](RenderParams& p) { p.width = 100000; }, "输出尺寸超过 GPU 限制"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting again from the original parameters keeps one case's bad value out of the next.
    RenderParams p = before;
    c.mutate(p);
    std::string expected = c.message;
    if (expected.empty()) expected = check_contour_params(p).error();
    auto s = update_params(*f.r, p);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), expected);
    EXPECT_TRUE(f.r->params == before);
  }
  // The accepted side of the limit: 100 bounces pass with experimentalBounces set, while 101 is
  // refused in the table above.
  RenderParams p = before;
  p.experimentalBounces = true;
  p.maxBounces = 100;
  EXPECT_TRUE(update_params(*f.r, p).ok());
}

// What a change does: keeps the accumulation and redraws the display (display), builds a new trace
// program, reallocates the targets, rebuilds the height texture with the curve, or only restarts.
struct ChangeCase {
  const char* name;
  // May be an empty function, in which case the change starts from the fixture's own parameters.
  Mutation base;  // applied (and made current) before the change
  Mutation change;
  // With all four false the change must still set the sample count back to 0, but keep the
  // program, the targets and the height texture.
  bool display_only, program, targets, curve;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

class ChangeClassTest : public ::testing::TestWithParam<ChangeCase> {};

// Checks the three classifying functions first, then applies the change and looks for the matching
// side effects. The base is applied in an update of its own, so everything measured afterwards
// comes from the step between base and next.
TEST_P(ChangeClassTest, AppliesTheChangeByItsClass) {
  const ChangeCase& c = GetParam();
  Fixture f;
  ASSERT_TRUE(f.r);
  GlRenderer& r = *f.r;
  ASSERT_TRUE(upload_heightmap(r, testing::make_source(4, 3, ramp)).ok());
  RenderParams base = r.params;
  if (c.base) c.base(base);
  ASSERT_TRUE(update_params(r, base).ok());
  RenderParams next = base;
  c.change(next);

  EXPECT_EQ(differs_only_in_display(base, next), c.display_only);
  EXPECT_EQ(program_shape_differs(base, next), c.program);
  EXPECT_EQ(targets_differ(base, next), c.targets);

  // Accumulates a non-zero count, so that keeping it (3) and restarting (0) can be told apart.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(run_sample_strip(r, true).ok());
  ASSERT_EQ(r.sample_count, 3u);
  const GLuint program = r.programs.trace;
  const int passes = f.state->display_passes;
  // Mark the display image: a reallocation clears it to (0, 0, 0, 1).
  glBindFramebuffer(GL_FRAMEBUFFER, r.framebuffers.display);
  glClearColor(1, 1, 1, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  float height_before = 0;
  glBindTexture(GL_TEXTURE_2D, r.textures.height);
  // glGetTexImage writes the whole level, so the buffer must be large enough for all of level 0;
  // 16 floats hold 4 x 4 texels.
  std::vector<float> level(16);
  glGetTexImage(GL_TEXTURE_2D, 0, GL_RED, GL_FLOAT, level.data());
  // An inner height is compared because the curve leaves no-data, the 1e-6 floor and 1.0 where
  // they are.
  height_before = level[1];

  auto s = update_params(r, next);
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_TRUE(r.params == next);
  EXPECT_EQ(r.sample_count, c.display_only ? 3u : 0u);
  // A display change costs exactly one display pass, and equal parameters cost none.
  EXPECT_EQ(f.state->display_passes - passes, c.display_only && !(next == base) ? 1 : 0);
  // Comparing names works as long as the old program still exists when the new one is created,
  // since GL may reuse the name of a deleted program.
  EXPECT_EQ(r.programs.trace != program, c.program);
  std::uint8_t px[4] = {};
  glBindFramebuffer(GL_READ_FRAMEBUFFER, r.framebuffers.display);
  glReadPixels(0, 0, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, px);
  // Red was cleared to 1, so a 0 here means that the display image was reallocated.
  EXPECT_EQ(px[0] == 0, c.targets);
  glBindTexture(GL_TEXTURE_2D, r.textures.height);
  glGetTexImage(GL_TEXTURE_2D, 0, GL_RED, GL_FLOAT, level.data());
  EXPECT_EQ(level[1] != height_before, c.curve);
}

// An empty std::function; calling it would throw, so the test checks base before the call.
const Mutation none;
// Pairs of rows separate switching a feature on from changing it. Going to heightStep 5 needs a
// new program, but 5 to 6 only restarts. Turning contours on allocates targets, yet not when a
// stretch is already on.
INSTANTIATE_TEST_SUITE_P(
    Table, ChangeClassTest,
    ::testing::Values(
        ChangeCase{"equal", none, [](RenderParams&) {}, true, false, false, false},
        ChangeCase{"exposure", none, [](RenderParams& p) { p.exposure = 2; }, true, false, false, false},
        ChangeCase{"contour colour", none, [](RenderParams& p) { p.contourColor = "#000000"; }, true, false, false,
                   false},
        ChangeCase{"output grading", none, [](RenderParams& p) { p.outputHighlights = -30; }, true, false, false,
                   false},
        ChangeCase{"sun altitude", none, [](RenderParams& p) { p.sunAltitude = 30; }, false, false, false, false},
        ChangeCase{"material opacity", none, [](RenderParams& p) { p.materialOpacity = 50; }, false, false, false,
                   false},
        ChangeCase{"surface", none, [](RenderParams& p) { p.surface = "bicubic"; }, false, true, false, false},
        ChangeCase{"grid", none, [](RenderParams& p) { p.grid = false; }, false, true, false, false},
        ChangeCase{"height step on", none, [](RenderParams& p) { p.heightStep = 5; }, false, true, false, false},
        ChangeCase{"height step size", [](RenderParams& p) { p.heightStep = 5; },
                   [](RenderParams& p) { p.heightStep = 6; }, false, false, false, false},
        ChangeCase{"projection", none, [](RenderParams& p) { p.projection = "isometric"; }, false, true, false,
                   false},
        ChangeCase{"width", none, [](RenderParams& p) { p.width = 80; }, false, false, true, false},
        ChangeCase{"bit depth", none, [](RenderParams& p) { p.outputBitDepth = 16; }, false, false, true, false},
        ChangeCase{"stretch on", none, [](RenderParams& p) { p.stretchType = "minmax"; }, false, false, true,
                   false},
        ChangeCase{"stretch kind", [](RenderParams& p) { p.stretchType = "minmax"; },
                   [](RenderParams& p) { p.stretchType = "percentclip"; }, false, false, false, false},
        ChangeCase{"contours on", none, [](RenderParams& p) { p.contourEnabled = true; }, false, false, true, false},
        ChangeCase{"contours on beside a stretch", [](RenderParams& p) { p.stretchType = "stddev"; },
                   [](RenderParams& p) { p.contourEnabled = true; }, false, false, false, false},
        ChangeCase{"texture appearance", none, [](RenderParams& p) { p.appearanceMode = "texture"; }, false, false,
                   true, false},
        ChangeCase{"nonlinear curve", none,
                   [](RenderParams& p) {
                     // Both fields are needed: a curve of 1.5 without the nonlinear mode is
                     // refused by the range check.
                     p.heightScaleMode = "nonlinear";
                     p.heightCurve = 1.5f;
                   },
                   false, false, false, true},
        ChangeCase{"nonlinear without a curve", none, [](RenderParams& p) { p.heightScaleMode = "nonlinear"; },
                   false, false, false, false}),
    [](const ::testing::TestParamInfo<ChangeCase>& info) {
      // GoogleTest accepts only letters, digits and underscores in these names, and they must be
      // unique within the suite; "bit depth" becomes "bit_depth".
      std::string name = info.param.name;
      for (char& ch : name) {
        // The cast matters because std::isalnum is undefined for negative char values.
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

TEST(ParamUpdateTest, FailedProgramBuildKeepsTheOldProgramAndParameters) {
  Fixture f;
  ASSERT_TRUE(f.r);
  const RenderParams before = f.r->params;
  const GLuint program = f.r->programs.trace;
  RenderParams p = before;
  p.surface = "cube";
  // This change alone would need no new program; it shows that a failed build holds back the other
  // fields too.
  p.sunAltitude = 10;
  auto s = update_params(*f.r, p);
  ASSERT_FALSE(s.ok());
  // rfind with position 0 is a prefix test, as the compiler log that follows depends on the
  // driver.
  EXPECT_EQ(s.error().rfind("GLSL 编译失败: ", 0), 0u);
  EXPECT_EQ(f.r->programs.trace, program);
  EXPECT_TRUE(glIsProgram(program));
  EXPECT_TRUE(f.r->params == before);
}

// A failed allocation leaves targets_stale set. While it is set, a strip succeeds but reports
// false and no frame is counted; the next update with the same parameters must allocate instead of
// returning early.
TEST(ParamUpdateTest, FailedReallocationIsRetriedAndNothingIsDrawnMeanwhile) {
  Fixture f;
  ASSERT_TRUE(f.r);
  GlRenderer& r = *f.r;
  ASSERT_TRUE(upload_heightmap(r, testing::make_source(4, 3, ramp)).ok());
  RenderParams p = r.params;
  p.width = 80;
  // A GL error pending when the new targets are checked makes the allocation fail.
  glBindTexture(GL_TEXTURE_2D, 0);
  // 12345 is no valid filter, so GL records GL_INVALID_ENUM, the 0x0500 in the message below, and
  // keeps it until glGetError is called.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, 12345);
  auto failed = update_params(r, p);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "OpenGL 分配渲染缓冲: 0x0500");
  EXPECT_TRUE(r.targets_stale);
  auto drawn = run_sample_strip(r, true);
  ASSERT_TRUE(drawn.ok());
  EXPECT_FALSE(*drawn);
  EXPECT_EQ(f.state->frames, 0);

  // The same parameters again are not "unchanged": the targets are allocated this time.
  ASSERT_TRUE(update_params(r, p).ok());
  EXPECT_FALSE(r.targets_stale);
  ASSERT_TRUE(*run_sample_strip(r, true));
  // Four floats per pixel at 80 x 36 prove that the accumulation has the new width.
  EXPECT_EQ(testing::read_accumulation(r).size(), 80u * 36 * 4);
}

// Width 1920 and sun altitude 12 must be ignored, while exposure and contour colour are taken;
// reduced is then edited by hand into the expected result.
TEST(ParamUpdateTest, DisplayUpdateTakesOnlyTheDisplayFields) {
  Fixture f;
  ASSERT_TRUE(f.r);
  RenderParams reduced = f.r->params;  // e.g. a reduced interactive size stays
  RenderParams p = reduced;
  p.width = 1920;
  p.sunAltitude = 12;
  p.exposure = 3;
  p.contourColor = "#101010";
  ASSERT_TRUE(params_display_update(*f.r, p).ok());
  reduced.exposure = 3;
  reduced.contourColor = "#101010";
  EXPECT_TRUE(f.r->params == reduced);
}

// Exactly 0 means no data and stays 0, while 1e-6 is the lowest valid height and must not fall to
// 0. Exponents below 1 raise the middle heights and those above 1 lower them; both ends stay
// fixed.
TEST(HeightCurveTest, CurveKeepsNoDataAndTheValidFloor) {
  const std::vector<float> grid{0.0f, 1e-6f, 0.5f, 1.0f};
  EXPECT_EQ(apply_height_curve(grid, 1.0f), grid);
  auto raised = apply_height_curve(grid, 0.5f);
  auto lowered = apply_height_curve(grid, 2.0f);
  EXPECT_EQ(raised[0], 0.0f);
  EXPECT_FLOAT_EQ(raised[1], 1e-6f);
  EXPECT_FLOAT_EQ(raised[3], 1.0f);
  EXPECT_GT(raised[2], 0.5f);
  EXPECT_LT(lowered[2], 0.5f);
  // Height rescaled to 0..1 above the floor. Here s is about 0.5, so exponent 2 gives 0.5 / (0.5 *
  // 2 + 0.5), about 0.333, before scaling back.
  const float s = (0.5f - 1e-6f) / 0.999999f;
  EXPECT_FLOAT_EQ(lowered[2], s / ((1 - s) * 2 + s) * 0.999999f + 1e-6f);
  // A curve value counts only in the nonlinear mode; here 3 is ignored and the exponent is 1.
  EXPECT_FLOAT_EQ(height_curve_exponent(RenderParams{.heightScaleMode = "accelerated", .heightCurve = 3}), 1.0f);
}

// Neighbouring texels overlap by one row and column, so the 0.4 at row 2, column 2 reaches all
// four results, and only the top right one finds the larger 0.9.
TEST(HeightCurveTest, MaximumPyramidCoversItsNeighboursAndSkipsNan) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // 4 x 4, row-major; the next level's texel (0, 0) covers rows/columns 0..2, texel (1, 1) rows 2..3.
  const std::vector<float> level{
      0.1f, 0.2f, 0.0f, 0.9f,  //
      0.3f, nan,  0.0f, 0.0f,  //
      0.0f, 0.0f, 0.4f, 0.0f,  //
      0.0f, 0.0f, 0.0f, 0.05f,
  };
  auto next = max_pyramid_level(level, 4);
  EXPECT_EQ(next, (std::vector<float>{0.4f, 0.9f, 0.4f, 0.4f}));
  // With nothing but NaN to compare, the maximum is 0 and NaN does not spread upwards.
  EXPECT_EQ(max_pyramid_level(std::vector<float>{nan, nan, nan, nan}, 2), std::vector<float>{0.0f});
}

}  // namespace
}  // namespace brelmanto
