// The path-tracing program rendered headless on small grids: the surface-information pass against
// CPU values, determinism and tiling, analytic means, shadows and the sun disk.
#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <cmath>
#include <array>
#include <functional>
#include <memory>
#include <vector>

#include "viewport/trace_fixture.h"

namespace brelmanto {
namespace {

using testing::Grid;

class PathTrace : public testing::TraceFixture {};

RenderParams small(std::uint32_t w, std::uint32_t h) {
  RenderParams p = render_params_default();
  p.width = w;
  p.height = h;
  p.samples = 64;
  p.maxBounces = 1;
  return p;
}

// Ramp on the left, plateau on the right, a 3 x 3 hole and a single no-data sample.
float oracle_grid(int x, int y) {
  if (x >= 12 && x <= 14 && y >= 4 && y <= 6) return 0.0f;
  if (x == 3 && y == 9) return 0.0f;
  return x < 9 ? 0.1f + 0.07f * static_cast<float>(x) : 0.8f;
}

// A top view in geo mode puts pixel (x, row) exactly over grid sample (x, row), so every surface
// passes through the sample's height there; a pixel misses when the cell it falls into holds no data.
TEST_F(PathTrace, SurfaceInformationMatchesTheGrid) {
  constexpr int W = 20, H = 16;
  load(W, H, oracle_grid);
  auto stored = [](int x, int y) {
    const float v = oracle_grid(std::clamp(x, 0, W - 1), std::clamp(y, 0, H - 1));
    return v == 0.0f ? 0.0f : v * 0.999999f + 1e-6f;
  };
  for (const std::string surface : {"bilinear", "poly", "cube"}) {
    RenderParams p = small(W, H);
    p.surface = surface;
    apply(p, true);
    const std::vector<float> info = surface_info();
    int misses = 0;
    for (int py = 0; py < H; ++py) {
      for (int x = 0; x < W; ++x) {
        const int row = H - 1 - py;
        const float* px = &info[(static_cast<std::size_t>(py) * W + x) * 4];
        bool hit = stored(x, row) > 0.0f;
        if (surface != "cube")
          hit = hit || stored(x + 1, row) > 0.0f || stored(x, row - 1) > 0.0f || stored(x + 1, row - 1) > 0.0f;
        misses += hit ? 0 : 1;
        SCOPED_TRACE(surface + " x=" + std::to_string(x) + " row=" + std::to_string(row));
        if (!hit) {
          EXPECT_EQ(px[1], 0.0f);
          continue;
        }
        EXPECT_EQ(px[1], 1.0f);
        EXPECT_NEAR(px[0], stored(x, row), 1e-3);
        EXPECT_NEAR(px[2], x / float(W - 1), 1e-3);
        EXPECT_NEAR(px[3], py / float(H - 1), 1e-3);
      }
    }
    EXPECT_GT(misses, 0) << surface;
  }
}

// Geo tiles of an output show the same surface as the whole output.
TEST_F(PathTrace, GeoTilesJoin) {
  load(20, 16, oracle_grid);
  r_->ortho_window = SourceWindow{0, 0, 40, 32};
  apply(small(40, 32), true);
  const std::vector<float> whole = surface_info();
  for (std::uint32_t ty = 0; ty < 2; ++ty) {
    for (std::uint32_t tx = 0; tx < 2; ++tx) {
      r_->geo_window = SourceWindow{tx * 20.0, ty * 16.0, 20, 16};
      apply(small(20, 16), true);
      const std::vector<float> tile = surface_info();
      for (std::uint32_t y = 0; y < 16; ++y) {
        const std::uint32_t gl_row = 32 - (ty * 16 + 16) + y;
        for (std::uint32_t x = 0; x < 20; ++x)
          for (int c = 0; c < 4; ++c)
            ASSERT_NEAR(tile[(y * 20 + x) * 4 + c], whole[(gl_row * 40 + tx * 20 + x) * 4 + c], 1e-5)
                << tx << "," << ty << " pixel " << x << "," << y;
      }
    }
  }
}

// A source window with margins: the terrain covers exactly the window, not the clamped border cells
// beyond it, with and without the shadow option.
TEST_F(PathTrace, GeoTerrainCoversExactlyTheSourceWindow) {
  load(24, 16, [](int, int) { return 0.5f; });
  for (const bool shadow : {false, true}) {
    RenderParams p = small(48, 32);
    p.exportShadow = shadow;
    r_->ortho_window = SourceWindow{4, 4, 40, 24};
    apply(p, true);
    const std::vector<float> info = surface_info();
    for (int py = 0; py < 32; ++py)
      for (int x = 0; x < 48; ++x) {
        const int row = 31 - py;
        const bool inside = x >= 4 && x < 44 && row >= 4 && row < 28;
        EXPECT_EQ(info[(static_cast<std::size_t>(py) * 48 + x) * 4 + 1], inside ? 1.0f : 0.0f)
            << "shadow " << shadow << " x=" << x << " row=" << row;
      }
  }
}

float bumps(int x, int y) {
  return 0.15f + 0.35f * (0.5f + 0.5f * std::sin(x * 0.45f) * std::cos(y * 0.37f)) + (x == 20 && y == 14 ? 0.4f : 0.f);
}

TEST_F(PathTrace, FixedSeedsRepeatAndTilesJoin) {
  load(40, 30, bumps);
  RenderParams p = small(64, 36);
  p.maxBounces = 2;
  p.cameraDistance = 8;
  apply(p, false);
  const std::vector<float> a = render(4);
  const std::vector<float> b = render(4);
  ASSERT_EQ(a, b);
  float lo = 1e9f, hi = -1e9f;
  for (std::size_t i = 0; i < a.size(); i += 4) {
    lo = std::min(lo, a[i]);
    hi = std::max(hi, a[i]);
  }
  EXPECT_GT(hi - lo, 0.02f) << "the view shows terrain, not only sky";

  // The same output as 2 x 2 camera tiles, each from a reseeded generator.
  std::vector<float> tiled(a.size());
  for (std::uint32_t ty = 0; ty < 2; ++ty) {
    for (std::uint32_t tx = 0; tx < 2; ++tx) {
      RenderParams tp = p;
      tp.width = 32;
      tp.height = 18;
      r_->camera_tile = CameraTile{tx * 32, ty * 18, 32, 18, 64, 36};
      apply(tp, false);
      const std::vector<float> t = render(4);
      for (std::uint32_t y = 0; y < 18; ++y) {
        const std::uint32_t gl_row = 36 - (ty * 18 + 18) + y;
        for (std::uint32_t x = 0; x < 32; ++x)
          for (int c = 0; c < 4; ++c) tiled[(gl_row * 64 + tx * 32 + x) * 4 + c] = t[(y * 32 + x) * 4 + c];
      }
    }
  }
  r_->camera_tile.reset();
  int different = 0;
  double worst = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const double d = std::abs(a[i] - tiled[i]);
    worst = std::max(worst, d);
    different += d > 1e-4 ? 1 : 0;
  }
  // Screen coordinates agree up to rounding; at most a pixel or two may take another path.
  EXPECT_LE(different, 8) << "worst " << worst;
}

// Flat plateau, one bounce, constant sky: the mean is the albedo times (sky + sun disk irradiance / pi).
TEST_F(PathTrace, FlatPlateauConvergesToTheAnalyticMean) {
  load(24, 24, [](int, int) { return 0.5f; });
  // A sun at the zenith sends its shadow rays straight up from the plateau: no self-shadowing.
  for (float altitude : {60.0f, 90.0f}) {
    for (const std::string surface : {"bilinear", "poly", "cube"}) {
      RenderParams p = small(64, 64);
      p.surface = surface;
      p.skyModel = "constant";
      p.skyColor = "#ffffff";
      p.skyIntensity = 100;
      p.sunColor = "#ffffff";
      p.sunIntensity = 100;
      p.sunAltitude = altitude;
      p.sunSize = 1;
      r_->ortho_window = SourceWindow{0, 0, 64, 64};  // the grid fills the whole output
      apply(p, true);
      const std::vector<float> img = render(16);
      double sum[3] = {0, 0, 0};
      for (std::size_t i = 0; i < img.size(); i += 4)
        for (int c = 0; c < 3; ++c) sum[c] += img[i + c];
      const double kd[3] = {0xd5 / 255.0, 0xd2 / 255.0, 0xc9 / 255.0};
      const double sine = std::sin(altitude * M_PI / 180) * (1 + std::cos(0.5 * M_PI / 180)) / 2;
      for (int c = 0; c < 3; ++c) {
        const double expected = kd[c] * (0.1 + 0.4 * sine / M_PI);
        EXPECT_NEAR(sum[c] / (64 * 64), expected, 0.03 * expected) << surface << " " << altitude << " channel " << c;
      }
    }
  }
}

// Seen by the perspective camera from afar the plateau shades the same: hit points far from the
// eye still start their shadow and bounce rays above the surface.
TEST_F(PathTrace, PlateauInACameraView) {
  load(64, 64, [](int, int) { return 0.5f; });
  RenderParams p = small(64, 36);
  p.grid = false;
  p.skyModel = "constant";
  p.skyColor = "#ffffff";
  p.skyIntensity = 100;
  p.sunColor = "#ffffff";
  p.sunAltitude = 60;
  p.cameraPitch = 40;
  p.fieldOfView = 20;
  apply(p, false);
  const std::vector<float> info = surface_info();
  const std::vector<float> img = render(16);
  double sum = 0;
  int n = 0;
  for (std::size_t i = 0; i < img.size(); i += 4) {
    if (info[i + 1] != 1.0f) continue;
    sum += img[i];
    ++n;
  }
  ASSERT_GT(n, 64 * 36 / 2);
  const double expected = 0xd5 / 255.0 * (0.1 + 0.4 * std::sin(60 * M_PI / 180) * (1 + std::cos(0.5 * M_PI / 180)) / 2 / M_PI);
  EXPECT_NEAR(sum / n, expected, 0.03 * expected);
}

// The same plateau with each appearance: the mean is the albedo times the same irradiance.
TEST_F(PathTrace, AppearanceSetsTheAlbedo) {
  load(24, 24, [](int, int) { return 0.5f; });
  const double material[3] = {0xd5 / 255.0, 0xd2 / 255.0, 0xc9 / 255.0};
  const double grey = std::pow((0.5 + 0.055) / 1.055, 2.4);  // the grey ramp at half height, linearised
  struct Case {
    std::string mode, blend, scaling;
    std::string color;
    float opacity;
    std::array<double, 3> albedo;
  };
  const Case cases[] = {
      {"material", "color", "linear", "#d5d2c9", 100, {material[0], material[1], material[2]}},
      {"material", "color", "linear", "#ff0000", 50, {0.5 + material[0] / 2, material[1] / 2, material[2] / 2}},
      {"elevation", "normal", "linear", "#d5d2c9", 100, {grey, grey, grey}},
      {"elevation", "normal", "nonlinear", "#d5d2c9", 100, {grey, grey, grey}},
      {"elevation", "color", "linear", "#d5d2c9", 100, {material[0], material[1], material[2]}},
  };
  for (const Case& c : cases) {
    RenderParams p = small(64, 64);
    p.skyModel = "constant";
    p.skyColor = "#ffffff";
    p.skyIntensity = 100;
    p.sunColor = "#ffffff";
    p.sunAltitude = 60;
    p.appearanceMode = c.mode;
    p.elevationBlend = c.blend;
    p.colorRamp = "grayscale";
    p.heightScaleMode = c.scaling;
    p.heightCurve = c.scaling == "nonlinear" ? 3.0f : 1.0f;
    p.materialColor = c.color;
    p.materialOpacity = c.opacity;
    r_->ortho_window = SourceWindow{0, 0, 64, 64};
    apply(p, true);
    const std::vector<float> img = render(8);
    const double irradiance = 0.1 + 0.4 * std::sin(60 * M_PI / 180) * (1 + std::cos(0.5 * M_PI / 180)) / 2 / M_PI;
    for (int ch = 0; ch < 3; ++ch) {
      double sum = 0;
      for (std::size_t i = ch; i < img.size(); i += 4) sum += img[i];
      const double expected = c.albedo[ch] * irradiance;
      EXPECT_NEAR(sum / (64 * 64), expected, 0.03 * expected) << c.mode << " " << c.blend << " " << c.scaling << " " << ch;
    }
  }
}

// A wall lit from +x at a low sun casts its shadow toward -x; the sky is black.
TEST_F(PathTrace, AWallShadowsTheSun) {
  load(24, 16, [](int x, int) { return x == 12 ? 1.0f : 0.1f; });
  RenderParams p = small(24, 16);
  p.skyModel = "constant";
  p.skyIntensity = 0;
  p.sunAltitude = 20;
  p.sunAzimuth = 0;
  p.sunSize = 1;
  for (const std::string surface : {"bilinear", "poly", "cube"}) {
    p.surface = surface;
    apply(p, true);
    const std::vector<float> img = render(4);
    auto at = [&](int x, int row) { return img[(static_cast<std::size_t>(15 - row) * 24 + x) * 4]; };
    const float lit = 0xd5 / 255.0f * 0.4f * std::sin(20 * float(M_PI) / 180) * (1 + std::cos(0.5f * float(M_PI) / 180)) /
                      2 / float(M_PI);
    for (int row = 3; row < 13; ++row) {
      EXPECT_LT(at(7, row), 1e-4) << surface << " behind the wall";
      EXPECT_NEAR(at(18, row), lit, 0.03 * lit) << surface << " in front of the wall";
    }
  }
}

// Looking straight at a large, bright sun over the horizon: primary rays see only the constant sky.
TEST_F(PathTrace, PrimaryRaysNeverSeeTheSunDisk) {
  load(16, 16, [](int, int) { return 0.05f; });
  RenderParams p = small(64, 36);
  p.grid = false;
  p.skyModel = "constant";
  p.skyColor = "#ffffff";
  p.skyIntensity = 100;
  p.sunIntensity = 1000;
  p.sunSize = 20;
  p.sunAltitude = 8;
  p.cameraPitch = 0;
  p.cameraYaw = 0;
  p.sunAzimuth = 180;               // the camera looks along -x, the sun is in the middle of the view
  p.cameraPan = {0.0f, 0.0f, 3.0f};  // high above the terrain, which stays below the view
  apply(p, false);
  const std::vector<float> img = render(2);
  for (int py = 0; py < 36; ++py)
    for (int x = 0; x < 64; ++x) ASSERT_NEAR(img[(py * 64 + x) * 4], 0.1f, 1e-6) << x << "," << py;
}

// Geo mode with the shadow option: outside the source the image is a black matte whose alpha is the
// share of sun and sky light that the terrain blocks there.
TEST_F(PathTrace, ShadowMatteOutsideTheSource) {
  load(16, 8, [](int, int) { return 1.0f; });
  RenderParams p = small(32, 24);
  p.exportShadow = true;
  p.sunAltitude = 20;
  p.sunAzimuth = 0;  // light from +x, shadows fall toward -x
  r_->ortho_window = SourceWindow{8, 8, 16, 8};
  apply(p, true);
  const std::vector<float> img = render(16);
  auto px = [&](int x, int row) { return &img[(static_cast<std::size_t>(23 - row) * 32 + x) * 4]; };
  for (int row = 10; row < 14; ++row) {
    const float* west = px(6, row);   // 1.5 cells west of the terrain, in its shadow
    const float* east = px(31, row);  // 7.5 cells east, open ground
    EXPECT_EQ(west[0] + west[1] + west[2], 0.0f);
    EXPECT_GT(west[3], 0.3f) << row;
    EXPECT_EQ(east[0] + east[1] + east[2], 0.0f);
    EXPECT_LT(east[3], 0.08f) << row;
    EXPECT_EQ(px(16, row)[3], 1.0f) << "inside the source the terrain is drawn";
    EXPECT_GT(px(16, row)[0], 0.0f);
  }
}

// The renderer's fast paths (heights by texelFetch, the geo atlas, the last segment as a visibility
// test) leave every value of the main program's general path as it was: rough odd-sized terrain with
// holes, camera views and geo windows reaching past the source, lit and unlit last segments.
TEST_F(PathTrace, ViewportProgramRendersTheMainProgramBitForBit) {
  load(37, 23, [](int x, int y) {
    if (x >= 30 && y >= 3 && y <= 6) return 0.0f;
    return bumps(x, y) + 0.3f * float((x * 7 + y * 13) % 5 == 0);
  });
  struct Case {
    std::string surface;
    bool geo;
    float sky;  // 0: no sky, the last segment sees only the (large) sun
    std::uint32_t bounces;
    float step;
    std::int32_t lod;
  };
  const Case cases[] = {
      {"bilinear", true, 0, 1, 0, 0},      {"bilinear", true, 45, 3, 0, 0}, {"bilinear", false, 0, 2, 0, 0},
      {"bilinear", false, 45, 1, 0.7f, 2}, {"poly", true, 0, 2, 0.7f, 0},   {"cube", false, 0, 3, 0, 1},
  };
  for (const Case& c : cases) {
    RenderParams p = small(40, 24);
    p.sunSize = c.sky == 0 ? 50.0f : 1.0f;  // without sky, many last segments reach the sun
    p.surface = c.surface;
    p.skyIntensity = c.sky;
    p.maxBounces = c.bounces;
    p.heightStep = c.step;
    p.lod = c.lod;
    p.sunAltitude = 25;
    p.cameraDistance = 6;
    r_->ortho_window = SourceWindow{-3, -2, 44, 28};
    set_params(p, c.geo);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(install_trace(build_main_shader(p, c.geo)));
    const std::vector<float> general = render(3);
    const std::vector<float> info = surface_info();
    ASSERT_TRUE(install_trace(build_viewport_shader(p, c.geo)));
    const std::vector<float> fast = render(3);
    EXPECT_EQ(fast, general) << c.surface << " geo=" << c.geo << " sky=" << c.sky << " bounces=" << c.bounces;
    EXPECT_EQ(surface_info(), info) << c.surface << " geo=" << c.geo;
    float lo = 1e9f, hi = -1e9f;
    for (std::size_t i = 0; i < fast.size(); i += 4) {
      lo = std::min(lo, fast[i]);
      hi = std::max(hi, fast[i]);
    }
    EXPECT_GT(hi - lo, 0.02f) << "the image shows shaded terrain";
  }
  r_->ortho_window.reset();
}

TEST_F(PathTrace, LeafLevelOfTheWalk) {
  load(64, 64, [](int, int) { return 0.3f; });  // 6 levels above level 0
  struct Case {
    int lod;
    std::string surface;
    bool geo;
    float leaf;
  };
  const Case cases[] = {{3, "bilinear", false, 3}, {9, "bilinear", false, 6}, {-2, "poly", false, 0},
                        {3, "bicubic", false, 0},  {3, "bilinear", true, 0}};
  for (const Case& c : cases) {
    RenderParams p = small(64, 36);
    p.lod = c.lod;
    p.surface = c.surface;
    apply(p, c.geo);
    ASSERT_TRUE(set_frame_uniforms(*r_).ok());
    float lod[2];
    glGetUniformfv(r_->programs.trace, glGetUniformLocation(r_->programs.trace, "mipmap_lod"), lod);
    EXPECT_EQ(lod[0], c.leaf) << c.lod << " " << c.surface;
    EXPECT_EQ(lod[1], 6.0f);
  }
}

}  // namespace
}  // namespace brelmanto
