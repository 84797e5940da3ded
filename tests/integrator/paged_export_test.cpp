// Exports at the source's precision, end to end: the export job opens a paged session over a real
// GeoTIFF, the region renderer integrates every tile through the work-block integrator with pages
// faulted in on demand, and the written image matches the same frame rendered from the resident grid.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "export/export_job.h"
#include "export/export_test_util.h"
#include "import/georef_services.h"
#include "import/raster.h"
#include "support/gl_test_context.h"

namespace brelmanto {
namespace {

using nlohmann::json;

// An Int16 GeoTIFF in EPSG:4326 of w x h samples: a few smooth hills over a slope.
ElevationSource dem(const test::ScratchDir& dir, const std::string& name, std::uint32_t w, std::uint32_t h) {
  std::string asc = "ncols " + std::to_string(w) + "\nnrows " + std::to_string(h) +
                    "\nxllcorner 5.0\nyllcorner 45.0\ncellsize 0.001\n";
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const double u = static_cast<double>(x) / w, v = static_cast<double>(y) / h;
      const double z = 400.0 + 300.0 * u + 250.0 * std::sin(9.0 * u) * std::cos(7.0 * v) +
                       120.0 * std::exp(-((u - 0.6) * (u - 0.6) + (v - 0.4) * (v - 0.4)) * 40.0);
      asc += std::to_string(static_cast<int>(std::lround(z))) + " ";
    }
    asc += "\n";
  }
  return test::import_int16_geotiff(dir, asc, name);
}

// RGBA bytes of an 8-bit export as GDAL decodes them.
std::vector<std::uint8_t> pixels_of(const std::filesystem::path& image, const test::ScratchDir& dir) {
  const auto raw = dir / "pixels.raw";
  EXPECT_TRUE(test::run_command("gdal_translate -q -of ENVI -co INTERLEAVE=BIP " + test::shell_quote(image.string()) +
                                " " + test::shell_quote(raw.string())));
  const std::string bytes = test::read_file(raw);
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

double mean_abs_difference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  EXPECT_EQ(a.size(), b.size());
  if (a.empty() || a.size() != b.size()) return 1e9;
  double sum = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) sum += std::abs(static_cast<int>(a[i]) - static_cast<int>(b[i]));
  return sum / static_cast<double>(a.size());
}

class PagedExportTest : public ::testing::Test {
 protected:
  void SetUp() override { make_renderer(default_renderer_hooks()); }

  void make_renderer(RendererHooks hooks) {
    ASSERT_EQ(testing::ensure_gl_context(), "");
    auto r = create_gl_renderer(std::move(hooks));
    ASSERT_TRUE(r.ok()) << r.error();
    renderer = std::move(*r);
  }

  Result<PreviewImage> run(const ElevationSource& source, const RenderParams& p, const std::filesystem::path& out,
                           ExportTimings* timings = nullptr) {
    ExportJobOptions options;
    options.timings_out = timings;
    return run_export_job(*renderer, source, p, out, status, cancel, kExportFormatTiff, options);
  }

  static RenderParams params(std::uint32_t w, std::uint32_t h, bool ortho) {
    RenderParams p = render_params_default();
    p.width = w;
    p.height = h;
    p.samples = 2;
    p.maxBounces = 1;
    p.exportOrthographic = ortho;
    p.exportGeoreference = ortho;
    return p;
  }

  std::unique_ptr<GlRenderer> renderer;
  SharedStatus status;
  std::atomic<bool> cancel{false};
  test::ScratchDir dir;
};

TEST_F(PagedExportTest, SourcePrecisionMatchesThePreviewOfTheSameFrame) {
  struct Case {
    const char* name;
    std::uint32_t source_w, source_h;
    std::uint32_t out_w, out_h;
    bool ortho;
    const char* scale;
    const char* stretch;  // not "none": the stretch is primed and the surface image rendered
    double tolerance;     // mean absolute difference of 8-bit samples
  } cases[] = {
      {"small", 300, 300, 64, 64, true, "source", "none", 2.0},
      {"pages", 1100, 700, 110, 70, true, "source", "none", 2.0},
      {"view", 1100, 700, 96, 64, false, "source", "none", 2.0},
      {"stretched", 1100, 700, 110, 70, true, "source", "minmax", 2.0},
      {"half", 1100, 700, 110, 70, true, "half", "none", 6.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ElevationSource source = dem(dir, c.name, c.source_w, c.source_h);
    ASSERT_TRUE(source.georeference);
    ASSERT_TRUE(upload_heightmap(*renderer, source).ok());

    RenderParams preview = params(c.out_w, c.out_h, c.ortho);
    preview.exportTerrainScale = "preview";
    preview.stretchType = c.stretch;
    const auto preview_tif = dir / (std::string(c.name) + "-preview.tif");
    auto a = run(source, preview, preview_tif);
    ASSERT_TRUE(a.ok()) << a.error();

    RenderParams paged = preview;
    paged.exportTerrainScale = c.scale;
    const auto paged_tif = dir / (std::string(c.name) + "-source.tif");
    ExportTimings timings;
    auto b = run(source, paged, paged_tif, &timings);
    ASSERT_TRUE(b.ok()) << b.error();
    EXPECT_EQ(timings.outcome, "completed");
    EXPECT_EQ(snapshot_status(status).exportProgress, 99u);

    const double mad = mean_abs_difference(pixels_of(preview_tif, dir), pixels_of(paged_tif, dir));
    EXPECT_LT(mad, c.tolerance) << "mean absolute difference " << mad;

    const json info = json::parse(*test::run_command("gdalinfo -json " + test::shell_quote(paged_tif.string())));
    EXPECT_EQ(info["size"], json({c.out_w, c.out_h}));
    if (c.ortho) {
      auto expected =
          padded_output_transform(*source.georeference, source.source_width, source.source_height, c.out_w, c.out_h, 0, 0);
      ASSERT_TRUE(expected.ok());
      ASSERT_EQ(info["geoTransform"].size(), 6u);
      for (int i = 0; i < 6; ++i) {
        EXPECT_NEAR(info["geoTransform"][i].get<double>(), expected->transform[i],
                    1e-13 * std::max(1.0, std::abs(expected->transform[i])));
      }
      EXPECT_NE(info["coordinateSystem"]["wkt"].get<std::string>().find("4326"), std::string::npos);
    } else {
      EXPECT_FALSE(info.contains("geoTransform"));
    }
  }
}

// The integrator forms and feedback paths that switches select give the same image.
TEST_F(PagedExportTest, SwitchedFormsAndFeedbackPathsMatchThePreview) {
  const ElevationSource source = dem(dir, "forms", 600, 300);
  ASSERT_TRUE(upload_heightmap(*renderer, source).ok());
  RenderParams preview = params(60, 30, true);
  preview.exportTerrainScale = "preview";
  ASSERT_TRUE(run(source, preview, dir / "preview.tif").ok());
  const auto expected = pixels_of(dir / "preview.tif", dir);

  struct Case {
    const char* name;
    const char* value;
  } cases[] = {
      {"BRELMANTO_SAMPLE_BATCH", "off"},  // every later sample through the work-block integrator
      {"BRELMANTO_FEEDBACK", "legacy"},
      {"BRELMANTO_ACTIVE_QUEUE", "off"},
      {"BRELMANTO_ACTIVE_QUEUE", "on"},
      {"BRELMANTO_RAYSTATE", "fragment"},
      {"BRELMANTO_RAYSTATE", "compute"},
      {"BRELMANTO_INTEGRATOR", "replay"},
      {"BRELMANTO_COMPUTE_STEPS", "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    ::setenv(c.name, c.value, 1);
    RenderParams paged = preview;
    paged.exportTerrainScale = "source";
    auto r = run(source, paged, dir / "paged.tif");
    ::unsetenv(c.name);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_LT(mean_abs_difference(expected, pixels_of(dir / "paged.tif", dir)), 2.0);
  }

  // Once the resident terrain is back, as the render thread restores it, the viewport renderer draws
  // exactly as before: the paged exports left no GL state behind that changes its samples (the last
  // one ends with a surface pass of the image form).
  RenderParams stretched = preview;
  stretched.exportTerrainScale = "source";
  stretched.stretchType = "minmax";
  ASSERT_TRUE(run(source, stretched, dir / "stretched.tif").ok());
  ASSERT_TRUE(upload_heightmap(*renderer, source).ok());
  ASSERT_TRUE(run(source, preview, dir / "again.tif").ok());
  EXPECT_EQ(pixels_of(dir / "again.tif", dir), expected);
}

// Fraction of pixels whose colour differs by more than 24 in some channel.
double fraction_apart(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  EXPECT_EQ(a.size(), b.size());
  if (a.empty() || a.size() != b.size()) return 1.0;
  std::size_t apart = 0;
  for (std::size_t i = 0; i + 3 < a.size(); i += 4) {
    for (int c = 0; c < 3; ++c) {
      if (std::abs(static_cast<int>(a[i + c]) - static_cast<int>(b[i + c])) > 24) {
        ++apart;
        break;
      }
    }
  }
  return static_cast<double>(apart) / static_cast<double>(a.size() / 4);
}

// Contour lines switched on only for the export: at the source's precision they come from the
// heights the export renders and fall where the preview export draws them, whether or not a contour
// source of the resident grid was built before; above 2048 level samples a side the contour heights
// are a reduced grid.
TEST_F(PagedExportTest, SourcePrecisionContoursMatchThePreviewExport) {
  struct Case {
    const char* name;
    std::uint32_t source_w, source_h;
    std::uint32_t out_w, out_h;
    bool ortho;
    const char* scale;
  } cases[] = {
      {"source", 300, 240, 100, 80, true, "source"},
      {"view", 300, 240, 96, 64, false, "source"},
      {"half", 300, 240, 100, 80, true, "half"},
      {"reduced", 2400, 300, 160, 20, true, "source"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ElevationSource source = dem(dir, c.name, c.source_w, c.source_h);
    make_renderer(default_renderer_hooks());

    RenderParams plain = params(c.out_w, c.out_h, c.ortho);
    plain.exportTerrainScale = c.scale;
    RenderParams lines = plain;
    lines.contourEnabled = true;
    lines.contourInterval = 100;
    lines.contourWidth = 1.5;
    lines.contourOpacity = 100;
    lines.contourColor = "#ff0000";
    RenderParams preview = lines;
    preview.exportTerrainScale = "preview";
    RenderParams preview_plain_params = plain;
    preview_plain_params.exportTerrainScale = "preview";

    // The paged export runs first, before any contour source exists, and again right after the
    // preview export has built the resident grid's, as the live view with contours on would have.
    auto export_pixels = [&](const RenderParams& p, const std::string& tag, bool restore = true) {
      const auto out = dir / (std::string(c.name) + "-" + tag + ".tif");
      // The resident terrain comes back after an export, as the render thread restores it.
      if (restore) {
        EXPECT_TRUE(upload_heightmap(*renderer, source).ok());
      }
      auto r = run(source, p, out);
      EXPECT_TRUE(r.ok()) << r.error();
      return pixels_of(out, dir);
    };
    const auto paged_lines = export_pixels(lines, "lines");
    const auto paged_plain = export_pixels(plain, "plain");
    const auto preview_lines = export_pixels(preview, "preview");
    const auto paged_again = export_pixels(lines, "again", false);
    const auto preview_plain = export_pixels(preview_plain_params, "preview-plain");

    // The lines add at most a tenth of their pixels to what already tells the two precisions apart
    // (nothing where the resident grid holds every source sample).
    const double drawn = fraction_apart(paged_lines, paged_plain);
    EXPECT_GT(drawn, 0.05) << "contour pixels " << drawn;
    EXPECT_LT(fraction_apart(paged_lines, preview_lines), fraction_apart(paged_plain, preview_plain) + drawn / 10);
    EXPECT_EQ(paged_again, paged_lines);
  }
}

// An ASCII grid with a flat floor, a cone and a strip below sea level is terrain everywhere, in the
// preview export and at the source's precision alike: no cell turns into a hole.
TEST_F(PagedExportTest, AsciiGridKeepsItsFloorAndSunkenGround) {
  std::string asc = "ncols 64\nnrows 64\ncellsize 10\n";
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 64; ++x) {
      const double cone = 300.0 - 10.0 * std::hypot(x - 40.0, y - 32.0);
      asc += std::to_string(x < 8 ? -20 : static_cast<int>(std::max(100.0, cone))) + " ";
    }
    asc += "\n";
  }
  test::write_file(dir / "floor.asc", asc);
  auto source = import_source(dir / "floor.asc");
  ASSERT_TRUE(source.ok()) << source.error();
  EXPECT_EQ(source->elevation_range, std::make_pair(-20.0, 300.0));
  ASSERT_TRUE(upload_heightmap(*renderer, *source).ok());

  RenderParams preview = params(64, 64, true);
  preview.exportGeoreference = false;
  preview.exportTerrainScale = "preview";
  ASSERT_TRUE(run(*source, preview, dir / "floor-preview.tif").ok());
  RenderParams paged = preview;
  paged.exportTerrainScale = "source";
  auto b = run(*source, paged, dir / "floor-source.tif");
  ASSERT_TRUE(b.ok()) << b.error();

  const auto a_pixels = pixels_of(dir / "floor-preview.tif", dir);
  const auto b_pixels = pixels_of(dir / "floor-source.tif", dir);
  EXPECT_LT(mean_abs_difference(a_pixels, b_pixels), 2.0);
  for (const auto* pixels : {&a_pixels, &b_pixels}) {
    std::size_t empty = 0;
    for (std::size_t i = 0; i + 3 < pixels->size(); i += 4) empty += (*pixels)[i] + (*pixels)[i + 1] + (*pixels)[i + 2] == 0;
    EXPECT_EQ(empty, 0u);
  }
}

TEST_F(PagedExportTest, CancellationBetweenSamplesEndsTheExportAndKeepsTheTarget) {
  // The cancel request arrives while the second sample of the first tile is prepared.
  RendererHooks hooks = default_renderer_hooks();
  auto frames = std::make_shared<int>(0);
  hooks.frame_uniforms = [base = hooks.frame_uniforms, frames, this](GlRenderer& r) {
    if (++*frames == 2) cancel = true;
    return base(r);
  };
  make_renderer(hooks);
  const ElevationSource source = dem(dir, "cancel", 300, 300);
  ASSERT_TRUE(upload_heightmap(*renderer, source).ok());
  test::write_file(dir / "old.tif", "previous export");
  RenderParams p = params(64, 64, true);
  p.exportTerrainScale = "source";
  ExportTimings timings;
  auto r = run(source, p, dir / "old.tif", &timings);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "已取消 TIFF 导出");
  EXPECT_EQ(timings.outcome, "已取消 TIFF 导出");
  EXPECT_EQ(test::read_file(dir / "old.tif"), "previous export");
  EXPECT_EQ(*frames, 2);
}

}  // namespace
}  // namespace brelmanto
