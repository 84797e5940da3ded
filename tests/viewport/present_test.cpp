#include "viewport/present.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "support/renderer_fixture.h"
#include "viewport/render_loop.h"

namespace brelmanto {
namespace {

TEST(Present, PlacementCoversTheAreaCentred) {
  ImagePlacement p = place_image(1920, 1080, 1000, 1000);
  EXPECT_NEAR(p.width, 1777.78f, 0.01f);
  EXPECT_FLOAT_EQ(p.height, 1000.0f);
  EXPECT_NEAR(p.x, -388.89f, 0.01f);
  EXPECT_FLOAT_EQ(p.y, 0.0f);
  // The reduced interactive image scales up the same way.
  ImagePlacement q = place_image(960, 540, 1000, 1000);
  EXPECT_NEAR(q.width, 1777.78f, 0.01f);
  EXPECT_NEAR(q.x, -388.89f, 0.01f);
}

TEST(Present, OverlayRectanglesKeepOnlyThoseOverlappingTheClientArea) {
  const int32_t big = std::numeric_limits<int32_t>::max(), small = std::numeric_limits<int32_t>::min();
  std::vector<OverlayRect> list = {
      {10, 20, 30, 40},    // kept, moved by the origin
      {-50, 0, 55, 10},    // wholly left of the viewport (x' + width <= 0)
      {-50, 0, 56, 10},    // one pixel inside
      {105, 0, 10, 10},    // starts at the right edge
      {0, 55, 10, 10},     // starts at the bottom edge
      {0, 0, 0, 10},       // empty
      {small, 0, 10, 10},  // saturates instead of wrapping
      {big, big, 10, 10},
  };
  std::vector<float> out = build_overlay_rects(list, 5, 5, 100, 50);
  EXPECT_EQ(out, (std::vector<float>{5, 15, 30, 40, -55, -5, 56, 10}));
}

// The present program evaluated on the CPU for one pixel (GL coordinates, origin bottom-left), on
// an image of the client's size with clamp-to-edge bilinear sampling.
struct CpuImage {
  int w, h;
  std::vector<float> v;  // one channel, rows bottom first
  float at(int x, int y) const { return v[std::clamp(y, 0, h - 1) * w + std::clamp(x, 0, w - 1)]; }
  float sample(float u, float t) const {
    float x = u * w - 0.5f, y = t * h - 0.5f;
    int x0 = static_cast<int>(std::floor(x)), y0 = static_cast<int>(std::floor(y));
    float fx = x - x0, fy = y - y0;
    return (at(x0, y0) * (1 - fx) + at(x0 + 1, y0) * fx) * (1 - fy) + (at(x0, y0 + 1) * (1 - fx) + at(x0 + 1, y0 + 1) * fx) * fy;
  }
};

float smoothstep(float a, float b, float x) {
  float t = std::clamp((x - a) / (b - a), 0.0f, 1.0f);
  return t * t * (3 - 2 * t);
}

float reference(const CpuImage& img, const std::vector<float>& rects, int px, int py) {
  const float fx = px + 0.5f, fy = py + 0.5f, W = img.w, H = img.h;
  const float u = fx / W, t = fy / H;
  const float sharp = img.sample(u, t);
  const float pyd = H - fy;
  float mask = 1 - smoothstep(0, std::min(180.0f, 0.25f * H), pyd);
  for (std::size_t i = 0; i < std::min<std::size_t>(rects.size() / 4, 16); ++i) {
    const float* r = &rects[i * 4];
    float radius = std::min(14.0f, 0.5f * std::min(r[2], r[3]));
    float qx = std::abs(fx - (r[0] + r[2] / 2)) - (r[2] / 2 - radius);
    float qy = std::abs(pyd - (r[1] + r[3] / 2)) - (r[3] / 2 - radius);
    float d = std::hypot(std::max(qx, 0.0f), std::max(qy, 0.0f)) + std::min(std::max(qx, qy), 0.0f) - radius;
    float k = 1 - smoothstep(-3, 0, d);
    mask = mask * (1 - k) + 0.65f * k;
  }
  if (mask <= 0) return sharp;
  const float sx = 16 * mask / W, sy = 16 * mask / H;
  float blurred = 4 * sharp + 2 * (img.sample(u + sx, t) + img.sample(u - sx, t) + img.sample(u, t + sy) + img.sample(u, t - sy)) +
                  img.sample(u + sx, t + sy) + img.sample(u - sx, t - sy) + img.sample(u + sx, t - sy) + img.sample(u - sx, t + sy);
  blurred /= 16;
  return sharp * (1 - mask) + blurred * mask;
}

class PresentGl : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing::make_probe_renderer(std::make_shared<testing::ProbeState>()));
    auto r = create_gl_renderer(render_thread_hooks(testing::probe_hooks(std::make_shared<testing::ProbeState>())));
    ASSERT_TRUE(r.ok()) << r.error();
    renderer = std::move(*r);
    RenderParams p = testing::small_params();
    p.width = kW;
    p.height = kH;
    ASSERT_TRUE(update_params(*renderer, p).ok());
    // A display image with detail at every scale, so any blur shows.
    img = CpuImage{kW, kH, std::vector<float>(kW * kH)};
    std::vector<uint8_t> rgba(kW * kH * 4);
    for (int y = 0; y < kH; ++y) {
      for (int x = 0; x < kW; ++x) {
        uint8_t v = static_cast<uint8_t>((x * 37 + y * 91 + (x * y) % 7 * 29) % 256);
        img.v[y * kW + x] = v / 255.0f;
        for (int c = 0; c < 3; ++c) rgba[(y * kW + x) * 4 + c] = v;
        rgba[(y * kW + x) * 4 + 3] = 255;
      }
    }
    glBindTexture(GL_TEXTURE_2D, renderer->textures.display);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, kW, kH, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
  }
  void TearDown() override {
    target.release();
    renderer.reset();
  }

  // The frame's grey value at GL pixel (x, y), bottom-left origin.
  float frame_at(const Frame& f, int x, int y) const {
    return f.pixels[static_cast<std::size_t>(f.height - 1 - y) * f.stride + x * 4 + 1] / 255.0f;
  }

  void expect_matches(const Frame& f, const std::vector<float>& rects) {
    int mismatches = 0;
    for (int y = 0; y < kH; ++y) {
      for (int x = 0; x < kW; ++x) {
        const float want = reference(img, rects, x, y);
        if (std::abs(frame_at(f, x, y) - want) > 3.0f / 255) {
          if (++mismatches < 5) ADD_FAILURE() << "pixel " << x << "," << y << ": " << frame_at(f, x, y) << " vs " << want;
        }
      }
    }
    EXPECT_EQ(mismatches, 0);
  }

  static constexpr int kW = 128, kH = 96;
  std::unique_ptr<GlRenderer> renderer;
  PresentTarget target;
  CpuImage img;
};

TEST_F(PresentGl, FrostsUnderOverlaysAndTheTopBandLikeTheReference) {
  // A window 96 high has a 24-pixel band; a 20 x 10 rectangle has radius 5, a 60 x 40 one 14.
  ViewportRect rect{7, 3, kW, kH, true, {{17, 43, 20, 10}, {57, 33, 60, 40}}};
  auto frame = draw_present_frame(*renderer, target, rect, rect.overlays, kW, kH);
  ASSERT_TRUE(frame.ok()) << frame.error();
  EXPECT_EQ(frame->width, kW);
  EXPECT_EQ(frame->stride, kW * 4);
  EXPECT_EQ(frame->pixels[3], 255);  // alpha always 1
  std::vector<float> rects = build_overlay_rects(rect.overlays, 7, 3, kW, kH);
  expect_matches(*frame, rects);
  // Below the band and away from the rectangles the image is untouched; inside, it is not.
  EXPECT_NEAR(frame_at(*frame, 5, 5), img.v[5 * kW + 5], 1.0f / 255);
  EXPECT_GT(std::abs(frame_at(*frame, 80, kH - 1 - 50) - img.v[(kH - 1 - 50) * kW + 80]), 4.0f / 255);
}

TEST_F(PresentGl, OnlyTheFirstSixteenOfTwentyRectanglesAreFrosted) {
  ViewportRect rect{0, 0, kW, kH, true, {}};
  for (int i = 0; i < 16; ++i) rect.overlays.push_back({2 + 7 * i, 40, 6, 6});
  for (int i = 0; i < 4; ++i) rect.overlays.push_back({10 + 25 * i, 70, 20, 20});
  auto frame = draw_present_frame(*renderer, target, rect, rect.overlays, kW, kH);
  ASSERT_TRUE(frame.ok()) << frame.error();
  std::vector<float> rects = build_overlay_rects(rect.overlays, 0, 0, kW, kH);
  ASSERT_EQ(rects.size(), 80u);
  expect_matches(*frame, rects);
  // The centre of the 17th rectangle (page y 80, GL y 15) shows the sharp image.
  EXPECT_NEAR(frame_at(*frame, 20, kH - 80), img.v[(kH - 80) * kW + 20], 1.0f / 255);
}

}  // namespace
}  // namespace brelmanto
