// Exports at the source's precision with each acceleration pre-pass switched on: the export
// completes and its image matches the one made without the switch.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>

#include "app/texture_decode.h"
#include "export/export_job.h"
#include "export/export_test_util.h"
#include "import/raster.h"
#include "support/env_guard.h"
#include "support/gl_test_context.h"
#include "support/renderer_fixture.h"

namespace brelmanto {
namespace {

using testing::EnvGuard;

class PrepassExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(testing::ensure_gl_context(), "");
    auto r = create_gl_renderer(default_renderer_hooks());
    ASSERT_TRUE(r.ok()) << r.error();
    renderer_ = std::move(*r);

    // A 72 x 56 Int16 GeoTIFF with ridges and a pit: one page, padded size 128 (coarse levels 5..7).
    std::string asc = "ncols 72\nnrows 56\nxllcorner 5.0\nyllcorner 49.0\ncellsize 0.01\n";
    for (int y = 0; y < 56; ++y) {
      for (int x = 0; x < 72; ++x) {
        const double h = 300.0 + 180.0 * std::sin(x * 0.21) * std::cos(y * 0.17) + 2.0 * ((x * 13 + y * 7) % 11);
        asc += std::to_string(static_cast<int>(h)) + " ";
      }
      asc += "\n";
    }
    source_ = test::import_int16_geotiff(dir_, asc);
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(upload_heightmap(*renderer_, source_).ok());
  }

  RenderParams params() const {
    RenderParams p = render_params_default();
    p.width = 64;
    p.height = 48;
    p.samples = 2;
    p.maxBounces = 1;
    p.surface = "bilinear";
    p.exportTerrainScale = "source";
    p.exportOrthographic = true;
    return p;
  }

  // The exported 8-bit image, decoded.
  Result<TextureImage> export_image(const std::string& name) {
    const auto out = dir_ / (name + ".png");
    auto r = run_export_job(*renderer_, source_, params(), out, status_, cancel_, kExportFormatPng);
    if (!r.ok()) return fail(r.error());
    return decode_texture(out);
  }

  std::unique_ptr<GlRenderer> renderer_;
  ElevationSource source_;
  SharedStatus status_;
  std::atomic<bool> cancel_{false};
  test::ScratchDir dir_;
};

TEST_F(PrepassExportTest, EachPrePassGivesTheImageOfTheExportWithoutIt) {
  auto reference = export_image("off");
  ASSERT_TRUE(reference.ok()) << reference.error();
  ASSERT_EQ(reference->width, 64u);
  ASSERT_EQ(reference->height, 48u);

  for (const char* name : {"BRELMANTO_GEO_MERGED", "BRELMANTO_ANCESTOR_SEED", "BRELMANTO_DIRECTIONAL_SKIP"}) {
    SCOPED_TRACE(name);
    EnvGuard on(name, "on");
    auto image = export_image(name);
    ASSERT_TRUE(image.ok()) << image.error();
    ASSERT_EQ(image->pixels.size(), reference->pixels.size());
    // The pre-passes only bound or shorten the walk: the same image, up to rounding at bound tests.
    std::size_t differing = 0;
    int worst = 0;
    for (std::size_t i = 0; i < image->pixels.size(); ++i) {
      const int d = std::abs(int(image->pixels[i]) - int(reference->pixels[i]));
      worst = std::max(worst, d);
      differing += d > 2 ? 1 : 0;
    }
    EXPECT_LE(differing, image->pixels.size() / 100) << "worst difference " << worst;
  }
}

}  // namespace
}  // namespace brelmanto
