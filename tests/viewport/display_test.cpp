/*
 * Feeds made-up accumulated radiance and surface data through the display programs and compares
 * the pixels read back with values computed on the CPU. The DisplayTest cases follow one order:
 * apply the parameters, write the accumulation and, where needed, the surface information, run
 * display_pass, then read. Parameters come first because the fixture sizes both writes from them.
 * Two further tests check the contour helpers and the shader text without a renderer, and the last
 * one runs the path tracer through a stretched viewport and a tiled export.
 */
#include "viewport/display.h"

#include <gtest/gtest.h>

#include <bit>

#include "display_fixture.h"
#include "support/gl_test_context.h"
#include "viewport/main_shader.h"

namespace brelmanto {
namespace {

using testing::display_curve;
using testing::Rgba;

struct DisplayTest : testing::DisplayFixture {};

// Means per channel at a few GL positions; alpha carries the mean alpha.
Rgba known_mean(std::uint32_t x, std::uint32_t y) {
  // Red 0.2 sits exactly where the curve reaches 1, and blue 0 checks the bottom end.
  if (x == 0 && y == 0) return {0.2f, 0.01f, 0.0f, 1.0f};
  // Green 0.5 gives 5 * 0.5 = 2.5 and has to clamp to 1; alpha 0.6 shows that alpha bypasses the
  // curve, which would have clamped it to 1.
  if (x == 5 && y == 7) return {0.05f, 0.5f, 0.001f, 0.6f};
  return {0.02f, 0.03f, 0.04f, 1.0f};
}

TEST_F(DisplayTest, NeutralDisplayShowsTheCurveAtBothBitDepths) {
  // Compared as bits: this is the float nearest to 1/2.2, and a tolerance would hide a slightly
  // different constant.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(kDisplayGamma), 0x3EE8BA2Eu);
  for (unsigned bits : {8u, 16u}) {
    SCOPED_TRACE(bits);
    RenderParams p = testing::small_params();
    p.outputBitDepth = static_cast<std::uint8_t>(bits);
    p.materialOpacity = 30;  // variant 0 has no display mix: no effect
    apply(p);
    set_accumulation(known_mean);
    display_pass(*r, false);
    EXPECT_FALSE(r->capture_needed);
    GLfloat gamma = 0;
    glGetUniformfv(r->programs.display[0], glGetUniformLocation(r->programs.display[0], "gamma"), &gamma);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(gamma), 0x3EE8BA2Eu);

    const auto img = read(bits);
    ASSERT_EQ(img.size(), std::size_t{64} * 36 * 4 * (bits / 8));
    // (0, 0) is the bottom row in GL order but row 35 of the capture, and its colour differs from
    // the background, so a missing vertical flip would show.
    for (auto [x, y] : {std::pair{0u, 0u}, std::pair{5u, 7u}, std::pair{63u, 35u}}) {
      const Rgba m = known_mean(x, y);
      for (int c = 0; c < 3; ++c) {
        EXPECT_NEAR(gl_sample(img, bits, x, y, c), display_curve(m[c]), testing::code_tolerance(bits))
            << x << "," << y << " channel " << c;
      }
      EXPECT_NEAR(gl_sample(img, bits, x, y, 3), m[3], testing::code_tolerance(bits));
    }
    // (5 * 0.2)^(1/2.2) is exactly 1.
    EXPECT_EQ(gl_sample(img, bits, 0, 0, 0), 1.0);
  }
}

TEST_F(DisplayTest, ReliefVariantMixesThePlainAndThePeakNormalisedCurve) {
  const Rgba mean{0.3f, 0.1f, 0.02f, 1.0f};
  const double g = kDisplayGamma;
  for (float opacity : {0.0f, 50.0f, 100.0f}) {
    SCOPED_TRACE(opacity);
    RenderParams p = testing::small_params();
    p.outputBitDepth = 16;
    p.appearanceMode = "elevation";
    p.elevationBlend = "normal";
    p.elevationOpacity = opacity;
    apply(p);
    set_accumulation([&](std::uint32_t, std::uint32_t) { return mean; });
    display_pass(*r, false);
    const auto img = read(16);
    // Red is the largest channel, so the peak is 5 * 0.3 = 1.5. The plain curve clamps red to 1,
    // while the normalised one gives (1.5 / 2.5)^(1/2.2), about 0.793; at opacity 50 the expected
    // red is about 0.896.
    const double peak = 5.0 * mean[0], t = opacity / 100.0;
    for (int c = 0; c < 3; ++c) {
      const double linear = 5.0 * mean[c];
      const double want = (1 - t) * display_curve(mean[c]) + t * std::pow(linear / (1 + peak), g);
      EXPECT_NEAR(gl_sample(img, 16, 3, 3, c), want, testing::code_tolerance(16)) << c;
    }
  }
}

TEST_F(DisplayTest, ElevationColourBlendUsesTheAlbedoProgramOnTerrainOnly) {
  RenderParams p = testing::small_params();
  p.outputBitDepth = 16;
  p.appearanceMode = "elevation";
  p.elevationBlend = "color";
  apply(p);
  set_accumulation([](std::uint32_t, std::uint32_t) { return Rgba{0.02f, 0.02f, 0.02f, 1.0f}; });
  // The second component is the map hit, so terrain covers columns 0 to 31 and the probes at x =
  // 40 and x = 10 fall on either side of its edge.
  set_surface([](std::uint32_t x, std::uint32_t) { return Rgba{0.1f, x < 32 ? 1.0f : 0.0f, 0.5f, 0.5f}; });
  display_pass(*r, false);
  const auto img = read(16);
  const double grey = display_curve(0.02);
  EXPECT_NEAR(gl_sample(img, 16, 40, 3, 1), grey, testing::code_tolerance(16));  // off the terrain
  // On the terrain the ramp's hue replaces the grey (the low end of the default ramp is green).
  EXPECT_GT(gl_sample(img, 16, 10, 3, 1) - gl_sample(img, 16, 10, 3, 0), 0.02);
}

TEST_F(DisplayTest, ExportAdjustmentsAreExactWhenNeutralAndScaleAsConfigured) {
  RenderParams p = testing::small_params();
  p.outputBitDepth = 16;
  apply(p);
  const Rgba mean{0.004f, 0.006f, 0.012f, 1.0f};
  set_accumulation([&](std::uint32_t, std::uint32_t) { return mean; });
  display_pass(*r, false);
  const auto plain = read(16);
  display_pass(*r, true);
  EXPECT_EQ(read(16), plain);  // neutral export adjustments return the exact incoming colour

  struct Case {
    const char* name;
    void (*set)(RenderParams&);
    double (*expect)(double v, int channel);
  };
  // Exposure 2 multiplies by 2 * 2 = 4, so blue, about 0.278 on screen, becomes 1.11 and reaches
  // the clamp, while red 0.169 becomes 0.676. Gamma 1.1 squares the value. Temperature 100 raises
  // red by 15 %, lowers blue by 15 % and leaves green.
  const Case cases[] = {
      {"exposure 2 acts squared", [](RenderParams& q) { q.exposure = 2; }, [](double v, int) { return 4 * v; }},
      {"gamma 1.1", [](RenderParams& q) { q.gamma = 1.1f; }, [](double v, int) { return v * v; }},
      {"temperature 100", [](RenderParams& q) { q.outputTemperature = 100; },
       [](double v, int c) { return c == 0 ? 1.15 * v : c == 2 ? 0.85 * v : v; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RenderParams q = p;
    c.set(q);
    apply(q);
    // Written again for every case, so the result does not rest on what the parameter change did
    // to the earlier accumulation.
    set_accumulation([&](std::uint32_t, std::uint32_t) { return mean; });
    auto captured = capture_image(*r, 16);
    ASSERT_TRUE(captured.ok()) << captured.error();
    for (int ch = 0; ch < 3; ++ch) {
      const double v = display_curve(mean[ch]);
      EXPECT_NEAR(gl_sample(*captured, 16, 1, 1, ch), std::min(c.expect(v, ch), 1.0), 4.0 / 65535) << ch;
      // The screen keeps the unadjusted view.
      EXPECT_NEAR(gl_sample(read(16), 16, 1, 1, ch), v, testing::code_tolerance(16)) << ch;
    }
  }
}

TEST_F(DisplayTest, SceneGradingIsAnIdentityWhenNeutralAndGradesOtherwise) {
  RenderParams p = testing::small_params();
  p.outputBitDepth = 16;
  apply(p);
  const Rgba mean{0.004f, 0.006f, 0.012f, 1.0f};
  set_accumulation([&](std::uint32_t, std::uint32_t) { return mean; });
  display_pass(*r, false);
  const auto neutral = read(16);
  // Scene exposure 1 doubles the display value, where export exposure 2 quadruples it. With the
  // temperature, red is expected at 2 * 0.169 * 1.15, about 0.389.
  p.sceneExposure = 1;
  p.sceneTemperature = 100;
  apply(p);
  // The accumulation is not written again: a grading change has to redraw from the samples already
  // there.
  display_pass(*r, false);
  const auto graded = read(16);
  for (int c = 0; c < 3; ++c) {
    const double v = display_curve(mean[c]);
    EXPECT_NEAR(gl_sample(neutral, 16, 2, 2, c), v, testing::code_tolerance(16));
    const double want = std::min(2 * v * (c == 0 ? 1.15 : c == 2 ? 0.85 : 1.0), 1.0);
    EXPECT_NEAR(gl_sample(graded, 16, 2, 2, c), want, 4.0 / 65535) << c;
  }
}

TEST_F(DisplayTest, TextureOverlaySkipsMissedPixelsAndTransparentTexels) {
  // Texel 0 opaque red, texel 1 transparent red.
  const std::vector<std::uint8_t> texture{255, 0, 0, 255, 255, 0, 0, 0};
  ASSERT_TRUE(upload_texture(*r, 2, 1, texture).ok());
  RenderParams p = testing::small_params();
  p.outputBitDepth = 16;
  p.appearanceMode = "texture";
  apply(p);
  set_accumulation([](std::uint32_t, std::uint32_t) { return Rgba{0.01f, 0.01f, 0.01f, 1.0f}; });
  // Column 0: hit on texel 0; column 1: hit on texel 1; column 2: no map hit.
  set_surface([](std::uint32_t x, std::uint32_t) {
    // Column 2 points at the opaque red texel too, so nothing but the hit flag keeps the overlay
    // off it.
    return Rgba{0.5f, x == 2 ? 0.0f : 1.0f, x == 1 ? 1.0f : 0.0f, 0.0f};
  });
  display_pass(*r, false);
  const auto img = read(16);
  // About 0.256, below one half, so overlay takes its dark branch: red 2 * 0.256 * 1 = 0.512,
  // green 2 * 0.256 * 0 = 0.
  const double base = display_curve(0.01);
  EXPECT_NEAR(gl_sample(img, 16, 0, 0, 0), 2 * base, 4.0 / 65535);  // overlay with red: 2 * base * 1
  EXPECT_NEAR(gl_sample(img, 16, 0, 0, 1), 0.0, 4.0 / 65535);
  for (std::uint32_t x : {1u, 2u}) {
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(gl_sample(img, 16, x, 0, c), base, testing::code_tolerance(16)) << x;
  }
}

// Rises from 0.001 at x = 0 to 0.999 at x = 63. It stays above 0 because contour_source_image
// flags a height of 0 as not valid.
float ramp_terrain(std::uint32_t x, std::uint32_t) { return 0.001f + 0.998f * static_cast<float>(x) / 63.0f; }

// Tally of one pixel row: pixels whose red moved away from the base, and those among them that
// moved towards the red contour colour.
struct ContourRun {
  int changed = 0;
  int toward_colour = 0;
};

TEST_F(DisplayTest, ContoursFollowTheSourceHeightsAndNeedASourceOfTheCurrentGrid) {
  ASSERT_TRUE(upload_heightmap(*r, testing::make_source(64, 4, ramp_terrain)).ok());
  RenderParams p = testing::small_params();
  p.contourEnabled = true;
  p.contourOpacity = 100;
  p.contourColor = "#ff0000";
  p.contourSmoothing = 0;
  apply(p);
  // Draws and scans row 10. Both inputs are rewritten on each call, so the second run differs from
  // the first by the source state set in between.
  auto run = [&]() {
    set_accumulation([](std::uint32_t, std::uint32_t) { return Rgba{0.01f, 0.01f, 0.01f, 1.0f}; });
    set_surface([](std::uint32_t x, std::uint32_t) {
      return Rgba{0.5f, 1.0f, static_cast<float>(x) / 63.0f, 0.5f};
    });
    display_pass(*r, false);
    const auto img = read(8);
    ContourRun out;
    const double base = display_curve(0.01);
    for (std::uint32_t x = 0; x < 64; ++x) {
      const double red = gl_sample(img, 8, x, 10, 0), green = gl_sample(img, 8, x, 10, 1);
      // Above the 8-bit rounding error, so an unchanged pixel is not counted.
      if (std::abs(red - base) > 2.0 / 255) {
        ++out.changed;
        if (red > base && green <= base + 1.0 / 255) ++out.toward_colour;
      }
    }
    return out;
  };
  // Elevation 0..100 in intervals of 5: twenty lines across 64 pixels.
  const ContourRun drawn = run();
  EXPECT_TRUE(r->contour_source_valid);
  EXPECT_GT(drawn.changed, 10);
  EXPECT_LT(drawn.changed, 64);
  EXPECT_EQ(drawn.toward_colour, drawn.changed);

  // A paged source has replaced the height texture: the resident grid no longer matches the grid
  // size and must not be read with it.
  r->contour_source_valid = false;
  r->paged_height = true;
  r->grid_width = r->grid_height = 3000;
  r->height_texture_size = 4096;
  // No lines may appear, and the pass must not mark the 64 x 4 grid valid again.
  EXPECT_EQ(run().changed, 0);
  EXPECT_FALSE(r->contour_source_valid);
}

TEST(ContourSource, ImageStepAndElevationLevels) {
  // 3 x 2 grid inside a resident grid of row stride 4.
  const std::vector<float> grid{0.0f, 1e-6f, 1.0f, 9.0f, 0.5f, 0.25f, 0.0f, 9.0f};
  // The image holds a pair per cell: normalised height and a valid flag. Heights are scaled
  // between the smallest and largest non-zero cell, here 1e-6 and 1, and a cell of 0 yields 0, 0.
  // The 9.0 in the stride's spare column must be skipped: taken as the maximum, it would push 1.0
  // down to about 0.11.
  const std::vector<float> img = contour_source_image(grid, 4, 3, 2);
  const std::vector<float> want{0, 0, 0, 1, 1, 1, (0.5f - 1e-6f) / 0.999999f, 1, (0.25f - 1e-6f) / 0.999999f, 1,
                                0, 0};
  ASSERT_EQ(img.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_FLOAT_EQ(img[i], want[i]) << i;
  EXPECT_TRUE(contour_source_image(grid, 4, 5, 2).empty());  // wider than the stride
  EXPECT_TRUE(contour_source_image(grid, 4, 3, 3).empty());  // more rows than the grid holds

  EXPECT_EQ(contour_source_step(101, 51), (std::array<float, 2>{0.01f, 0.02f}));
  // A side of one pixel has no interval; the step is 1 instead of a division by zero.
  EXPECT_EQ(contour_source_step(1, 1), (std::array<float, 2>{1.0f, 1.0f}));
  const auto wide = contour_source_step(4095, 2048);  // one step widened to 2 source pixels
  EXPECT_FLOAT_EQ(wide[0], static_cast<float>(4094.0 / 2047.0 / 4094.0));
  EXPECT_FLOAT_EQ(wide[1], static_cast<float>(4094.0 / 2047.0 / 2047.0));

  // -123 / 10 is -12.3, wrapped into 0..5 by adding 15: 2.7. The wrap is floored, so the result is
  // not negative, where std::fmod would give -2.3. For +123 it is 12.3 - 10 = 2.3.
  const auto levels = contour_elevation(-123.0, 50.0, 10.0, 5.0);
  EXPECT_NEAR(levels[0], 2.7f, 1e-6f);
  EXPECT_FLOAT_EQ(levels[1], 5.0f);
  EXPECT_NEAR(contour_elevation(123.0, 0.0, 10.0, 5.0)[0], 2.3f, 1e-6f);
}

TEST(DisplayShaderText, AnchorsOccurOnceInEveryVariant) {
  for (int variant : {0, 1}) {
    const std::string text = build_display_shader(variant);
    auto count = [&](std::string_view needle) {
      std::size_t n = 0;
      for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
      return n;
    };
    EXPECT_EQ(text.rfind("#version 330 compatibility\n", 0), 0u);
    EXPECT_EQ(count("void main(){"), 1u);
    EXPECT_EQ(count("dst=clamp(dst,0.0,1.0);"), 1u);
    // The nesting fixes the order: texture overlay, then contours, then scene_filter, which
    // therefore also acts on overlay and lines.
    EXPECT_EQ(count("gl_FragColor.rgb=scene_filter(contour_display(texture_display_overlay(gl_FragColor.rgb,uv),uv));"),
              1u);
    EXPECT_EQ(count("dst.xyz=pow(post(dst.xyz),vec3(gamma));"), variant == 0 ? 1u : 0u);
    EXPECT_EQ(count("dst.xyz=relief_display(dst.xyz);"), variant == 1 ? 1u : 0u);
  }
}

}  // namespace
}  // namespace brelmanto

namespace brelmanto {
namespace {

float bumps(std::uint32_t x, std::uint32_t y) { return 0.05f + 0.1f * static_cast<float>((x * 3 + y * 5) % 9); }

// The whole pipeline with the path tracer: viewport samples draw the surface information and a
// stretched display; a geo export primes and freezes the table and captures tiles with it.
TEST(DisplayPathTracerTest, ViewportStretchAndGeoExportTiles) {
  ASSERT_EQ(testing::ensure_gl_context(), "");
  auto made = create_gl_renderer();
  ASSERT_TRUE(made.ok()) << made.error();
  GlRenderer& r = **made;
  ASSERT_TRUE(upload_heightmap(r, testing::make_source(32, 32, bumps)).ok());
  RenderParams p = testing::small_params();
  p.samples = 2;
  p.maxBounces = 1;
  p.stretchType = "minmax";
  p.contourEnabled = true;
  ASSERT_TRUE(update_params(r, p).ok());
  for (int i = 0; i < 2; ++i) {
    auto done = run_sample_strip(r, false);
    ASSERT_TRUE(done.ok()) << done.error();
  }
  EXPECT_TRUE(r.surface_pass_done);
  EXPECT_TRUE(r.contour_source_valid);
  EXPECT_FALSE(r.capture_needed);

  std::vector<float> info(64 * 36 * 4);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, r.framebuffers.surface_info);
  glReadPixels(0, 0, 64, 36, GL_RGBA, GL_FLOAT, info.data());
  auto img = capture_image(r, 8);
  ASSERT_TRUE(img.ok()) << img.error();
  int hits = 0, lo = 255, hi = 0;
  for (std::uint32_t y = 0; y < 36; ++y) {
    for (std::uint32_t x = 0; x < 64; ++x) {
      const float* s = &info[(y * 64 + x) * 4];
      if (s[1] != 1.0f) continue;
      ++hits;
      for (int c : {0, 2, 3}) ASSERT_TRUE(s[c] >= 0.0f && s[c] <= 1.0f);
      // The capture is stored top row first, glReadPixels bottom row first, hence 35 - y.
      const int red = (*img)[((35 - y) * 64 + x) * 4];
      lo = std::min(lo, red);
      hi = std::max(hi, red);
    }
  }
  EXPECT_GT(hits, 100);
  EXPECT_EQ(lo, 0);  // the stretch spreads the terrain's reds over the whole range
  EXPECT_EQ(hi, 255);

  // Geo export of the 32 x 32 grid: prime, then two 16 x 32 tiles that share the frozen table.
  r.ortho_window = SourceWindow{0, 0, 32, 32};
  std::atomic<bool> cancel{false};
  ASSERT_TRUE(prime_export_stretch(r, p, 32, 32, true, cancel, "已取消 PNG 导出").ok());
  // Priming leaves r.params at its own width of 256, so the tile size has to be applied before the
  // tiles begin.
  EXPECT_EQ(r.params.width, 256u);
  ASSERT_TRUE(r.stretch_table_frozen);
  const auto table = *r.stretch_table_cache;
  RenderParams tile = p;
  tile.width = 16;
  tile.height = 32;
  ASSERT_TRUE(update_params(r, tile).ok());
  for (std::uint32_t x : {0u, 16u}) {
    ASSERT_TRUE(begin_tile(r, TileRequest{1, x, 0, 16, 32}).ok());
    // Each tile restarts the accumulation and the random stream, so its samples do not depend on
    // the viewport or the tile before.
    reset_accumulation(r);
    r.rng = kRandomSeeds;
    while (r.sample_count < tile.samples) {
      auto done = run_sample_strip(r, true);
      ASSERT_TRUE(done.ok()) << done.error();
    }
    auto captured = capture_image(r, 16);
    ASSERT_TRUE(captured.ok()) << captured.error();
    EXPECT_EQ(captured->size(), 16u * 32 * 8);
  }
  // A table rebuilt per tile could stretch the two halves differently and leave a visible seam.
  EXPECT_EQ(*r.stretch_table_cache, table);
}

}  // namespace
}  // namespace brelmanto
