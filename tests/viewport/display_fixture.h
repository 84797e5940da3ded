#pragma once
// A probe renderer with the real display programs and a synthetic accumulation: tests write the
// accumulated radiance and the surface information directly and read the displayed result back.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "support/renderer_fixture.h"
#include "viewport/display.h"
#include "viewport/output_tiles.h"
#include "viewport/sample_job.h"

namespace brelmanto::testing {

using Rgba = std::array<float, 4>;
// (x, y) in GL order: y = 0 is the bottom row.
using PixelFn = std::function<Rgba(std::uint32_t x, std::uint32_t y)>;

inline float flat_terrain(std::uint32_t, std::uint32_t) { return 0.5f; }

// The plain display curve of display variant 0: clamp((5 m)^(1/2.2), 0, 1).
inline double display_curve(double mean) {
  return std::clamp(std::pow(5.0 * mean, static_cast<double>(kDisplayGamma)), 0.0, 1.0);
}

struct DisplayFixture : ::testing::Test {
  void SetUp() override {
    state = std::make_shared<ProbeState>();
    r = make_probe_renderer(state);
    ASSERT_TRUE(r);
  }

  void apply(const RenderParams& p) {
    auto s = update_params(*r, p);
    ASSERT_TRUE(s.ok()) << s.error();
  }
  void load_terrain() { ASSERT_TRUE(upload_heightmap(*r, make_source(4, 4, flat_terrain)).ok()); }

  static std::vector<float> image(std::uint32_t w, std::uint32_t h, const PixelFn& f) {
    std::vector<float> px(std::size_t{w} * h * 4);
    for (std::uint32_t y = 0; y < h; ++y) {
      for (std::uint32_t x = 0; x < w; ++x) {
        const Rgba v = f(x, y);
        std::memcpy(&px[(std::size_t{y} * w + x) * 4], v.data(), sizeof v);
      }
    }
    return px;
  }

  // Writes the accumulation as if `samples` samples had produced it.
  void set_accumulation(const PixelFn& f, std::uint32_t samples = 1) {
    const auto px = image(r->params.width, r->params.height, f);
    glBindTexture(GL_TEXTURE_2D, r->textures.accumulation);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, static_cast<GLsizei>(r->params.width),
                    static_cast<GLsizei>(r->params.height), GL_RGBA, GL_FLOAT, px.data());
    r->sample_count = samples;
    r->capture_needed = true;
  }
  // Writes the surface information (height, map hit, texture u, v) in place of the surface pass.
  void set_surface(const PixelFn& f) {
    glBindTexture(GL_TEXTURE_2D, r->textures.surface_info);
    GLint w = 0;
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &w);
    ASSERT_EQ(static_cast<std::uint32_t>(w), r->params.width) << "the parameters need no surface pass";
    const auto px = image(r->params.width, r->params.height, f);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, static_cast<GLsizei>(r->params.width),
                    static_cast<GLsizei>(r->params.height), GL_RGBA, GL_FLOAT, px.data());
    r->surface_pass_done = true;
  }

  CapturedImage read(unsigned bits) {
    auto img = read_back_image(*r, bits);
    EXPECT_TRUE(img.ok()) << img.error();
    return img.ok() ? *img : CapturedImage{};
  }
  // Sample c of pixel (x, y) of a captured image (rows top first), scaled to 0..1.
  double sample(const CapturedImage& img, unsigned bits, std::uint32_t x, std::uint32_t y_top, int c) const {
    const std::size_t bytes = bits / 8;
    const std::size_t at = ((std::size_t{y_top} * r->params.width + x) * 4 + static_cast<std::size_t>(c)) * bytes;
    if (bytes == 1) return img.at(at) / 255.0;
    return (img.at(at) | (img.at(at + 1) << 8)) / 65535.0;
  }
  // Sample c of the pixel at GL position (x, y).
  double gl_sample(const CapturedImage& img, unsigned bits, std::uint32_t x, std::uint32_t y, int c) const {
    return sample(img, bits, x, r->params.height - 1 - y, c);
  }

  std::shared_ptr<ProbeState> state;
  std::unique_ptr<GlRenderer> r;
};

// One output code of tolerance (two at 16 bits, for the driver's pow).
inline double code_tolerance(unsigned bits) { return bits == 16 ? 2.5 / 65535.0 : 1.01 / 255.0; }

}  // namespace brelmanto::testing
