// Sun and sky tables and the camera and sun frames of the frame uniforms.
#include "viewport/atmosphere.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "viewport/frame_uniforms.h"

namespace brelmanto {
namespace {

constexpr float kDeg = float(M_PI) / 180.0f;

TEST(SunDisk, MeanSineOverTheDisk) {
  EXPECT_NEAR(sun_disk_mean_sine(90 * kDeg, sun_angular_radius(1)), 0.99998f, 2e-6f);
  // At the horizon only the upper half of the disk counts: a small positive mean.
  const float theta = sun_angular_radius(4);
  const float horizon = sun_disk_mean_sine(0.0f, theta);
  EXPECT_GT(horizon, 0.0f);
  EXPECT_LT(horizon, std::sin(theta));
  // The ring average joins the closed form where the disk just clears the horizon.
  EXPECT_NEAR(sun_disk_mean_sine(theta * 0.999f, theta), sun_disk_mean_sine(theta, theta), 2e-3f);
}

TEST(SunDisk, SizeIsClamped) {
  EXPECT_FLOAT_EQ(sun_angular_radius(0), 0.005f * kDeg);
  EXPECT_FLOAT_EQ(sun_angular_radius(-3), 0.005f * kDeg);
  EXPECT_FLOAT_EQ(sun_angular_radius(200), 45.0f * kDeg);
  EXPECT_FLOAT_EQ(sun_angular_radius(1), 0.5f * kDeg);
}

TEST(Atmosphere, TransmittanceReddensTowardTheHorizon) {
  const auto high = sun_transmittance(90), low = sun_transmittance(5);
  for (int c = 0; c < 3; ++c) {
    EXPECT_GT(high[c], low[c]);
    EXPECT_LT(high[c], 1.0f);
    EXPECT_GT(low[c], 0.0f);
  }
  EXPECT_GT(low[0], low[2]) << "blue is scattered out first";
  EXPECT_EQ(sun_transmittance(std::numeric_limits<float>::quiet_NaN()), sun_transmittance(45));
  EXPECT_EQ(sun_transmittance(120), sun_transmittance(90));
  EXPECT_EQ(sun_transmittance(-10), sun_transmittance(0));
}

TEST(Atmosphere, SkyMapIsDarkBelowTheHorizonAndNormalised) {
  for (float altitude : {0.0f, 30.0f, 90.0f}) {
    const SkyMap map = precompute_sky_map(altitude);
    ASSERT_EQ(map.rgb.size(), 128u * 64u * 3u);
    for (std::size_t i = 0; i < 32u * 128u * 3u; ++i) ASSERT_EQ(map.rgb[i], 0.0f) << altitude;
    double w = 0, lum = 0;
    for (int i = 32; i < 64; ++i) {
      const double theta = M_PI * (1.0 - (i + 0.5) / 64.0);
      for (int j = 0; j < 128; ++j) {
        const float* t = &map.rgb[(i * 128 + j) * 3];
        const double weight = std::cos(theta) * std::sin(theta);
        w += weight;
        lum += weight * (0.2126 * t[0] + 0.7152 * t[1] + 0.0722 * t[2]);
      }
    }
    EXPECT_NEAR(lum / w, 1.0, 1e-4) << altitude;
    const auto& m = map.mean_color;
    EXPECT_NEAR(0.2126 * m[0] + 0.7152 * m[1] + 0.0722 * m[2], 1.0, 1e-4);
    if (altitude >= 30) {
      EXPECT_GT(m[2], m[0]) << "a clear sky is blue";
    }
  }
  // Column 64 faces the sun: brighter there than opposite, near the horizon.
  const SkyMap low = precompute_sky_map(10);
  const int row = 34;
  EXPECT_GT(low.rgb[(row * 128 + 64) * 3], low.rgb[(row * 128 + 0) * 3]);
}

TEST(FrameCamera, IsometricIgnoresPitchAndOrthographicUsesIt) {
  RenderParams p = render_params_default();
  p.cameraPitch = 70;
  p.projection = "isometric";
  const ViewCamera iso = view_camera(p, 100, 50);
  p.cameraPitch = 10;
  EXPECT_EQ(view_camera(p, 100, 50).origin, iso.origin);
  EXPECT_NEAR(iso.rot[8], std::sin(0.6154797f), 1e-6f);  // backward axis z = sin(pitch)
  p.projection = "orthographic";
  EXPECT_NEAR(view_camera(p, 100, 50).rot[8], std::sin(10 * kDeg), 1e-6f);
  // Orthographic views take the half-height of the view, perspective views the tangent.
  const float dist = 1.4f * 100 * p.cameraDistance / 10;
  EXPECT_NEAR(view_camera(p, 100, 50).fov, dist * std::tan(p.fieldOfView * kDeg / 2), 1e-3f);
  p.projection = "perspective";
  EXPECT_NEAR(view_camera(p, 100, 50).fov, std::tan(p.fieldOfView * kDeg / 2), 1e-6f);
}

TEST(FrameCamera, SunFrameIsOrthonormalAndPointsAtTheSun) {
  for (float alt : {0.0f, 45.0f, 90.0f}) {
    const auto m = sun_rotation(alt, 135);
    const float d[3] = {m[6], m[7], m[8]};
    EXPECT_NEAR(d[2], std::sin(alt * kDeg), 1e-6f);
    for (int a = 0; a < 3; ++a)
      for (int b = 0; b < 3; ++b) {
        float dot = 0;
        for (int k = 0; k < 3; ++k) dot += m[a * 3 + k] * m[b * 3 + k];
        EXPECT_NEAR(dot, a == b ? 1.0f : 0.0f, 1e-5f) << alt << " " << a << b;
      }
  }
}

TEST(FrameCamera, GeoTileMapping) {
  // A 100 x 50 grid filling a 200 x 100 output with a 10-pixel margin; the tile is the top-left quarter.
  const TileMapping t = tile_mapping({100, 50}, {200, 100, 10, 10}, {0, 0, 110, 60}, {110, 60}, 7.0f);
  EXPECT_FLOAT_EQ(t.centre_x, (0 - 10 + 55) * 0.5f + 0.5f);
  EXPECT_FLOAT_EQ(t.centre_y, 50.5f - (0 - 10 + 30) * 0.5f);
  EXPECT_FLOAT_EQ(t.scale_x, 0.5f);
  EXPECT_FLOAT_EQ(t.scale_y, 0.5f);
  EXPECT_FLOAT_EQ(t.z, 7.0f);
}

}  // namespace
}  // namespace brelmanto
