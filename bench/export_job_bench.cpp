// End-to-end export timing: an orthographic plain-shading 4096 × 4096 export of a synthetic DEM at
// one sample (sky off, one bounce), written as a 16-bit TIFF and as a 16-bit PNG, against
// `gdaldem hillshade -compute_edges` of the same DEM in the same run. Prints wall times, the ratio
// to gdaldem and the throughput of each output in MB/s (file bytes and raw RGBA bytes per second).
// Usage: export_job_bench [side]   (default 4096)
#include <tiffio.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "export/export_job.h"
#include "import/raster.h"
#include "platform/egl_context.h"

using namespace brelmanto;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// A single-band Int16 TIFF of ridges and valleys, written uncompressed.
bool write_dem(const std::filesystem::path& path, std::uint32_t side) {
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  if (tif == nullptr) return false;
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, side);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, side);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 16);
  TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_INT);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 64);
  std::vector<std::int16_t> row(side);
  bool ok = true;
  for (std::uint32_t y = 0; y < side && ok; ++y) {
    for (std::uint32_t x = 0; x < side; ++x) {
      const double v = 800.0 + 400.0 * std::sin(x * 0.004 + std::sin(y * 0.003) * 2.0) * std::cos(y * 0.005) +
                       60.0 * std::sin(x * 0.05) * std::sin(y * 0.04);
      row[x] = static_cast<std::int16_t>(v);
    }
    ok = TIFFWriteScanline(tif, row.data(), y, 0) >= 0;
  }
  TIFFClose(tif);
  return ok;
}

double file_mb(const std::filesystem::path& p) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(p, ec);
  return ec ? 0.0 : static_cast<double>(size) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint32_t side = argc > 1 ? static_cast<std::uint32_t>(std::atoi(argv[1])) : 4096;
  const auto dir = std::filesystem::temp_directory_path() / ("brelmanto-export-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto dem = dir / "dem.tif";
  if (!write_dem(dem, side)) {
    std::fprintf(stderr, "cannot write the DEM\n");
    return 1;
  }

  auto context = EglContext::create();
  if (!context) {
    std::fprintf(stderr, "no GL context: %s\n", context.error().c_str());
    return 1;
  }
  auto source = import_source(dem);
  auto renderer = create_gl_renderer();
  if (!source || !renderer) {
    std::fprintf(stderr, "set-up failed: %s\n", !source ? source.error().c_str() : renderer.error().c_str());
    return 1;
  }
  if (Status s = upload_heightmap(**renderer, *source); !s) {
    std::fprintf(stderr, "upload failed: %s\n", s.error().c_str());
    return 1;
  }

  RenderParams p = render_params_default();
  p.width = p.height = side;
  p.samples = 1;
  p.maxBounces = 1;
  p.skyIntensity = 0.0f;
  p.exportOrthographic = true;
  p.exportTerrainScale = "preview";
  p.outputBitDepth = 16;

  SharedStatus status;
  std::atomic<bool> cancel{false};
  const double raw_mb = static_cast<double>(side) * side * 8 / 1e6;
  std::printf("export %u x %u, %s\n", side, side, EglContext::gl_renderer().c_str());

  double tiff_seconds = 0.0;
  for (const std::uint8_t format : {kExportFormatTiff, kExportFormatPng}) {
    const auto out = dir / (format == kExportFormatTiff ? "out.tif" : "out.png");
    ExportTimings timings;
    ExportJobOptions options;
    options.timings_out = &timings;
    const auto start = Clock::now();
    auto r = run_export_job(**renderer, *source, p, out, status, cancel, format, options);
    const double seconds = seconds_since(start);
    if (!r) {
      std::fprintf(stderr, "export failed: %s\n", r.error().c_str());
      return 1;
    }
    if (format == kExportFormatTiff) tiff_seconds = seconds;
    const double write_seconds =
        timings.writer_including_callbacks_wall_seconds - timings.render_callbacks_wall_seconds;
    std::printf("%s: %.3f s total, %.3f s rendering, %.3f s read-back, %.3f s writing; file %.1f MB; "
                "write %.1f MB/s of file, %.1f MB/s of RGBA\n",
                format == kExportFormatTiff ? "TIFF 16-bit" : "PNG 16-bit", seconds,
                timings.render_callbacks_wall_seconds, timings.output_readback_wall_seconds, write_seconds,
                file_mb(out), file_mb(out) / write_seconds, raw_mb / write_seconds);
  }

  const auto gdal_out = dir / "gdaldem.tif";
  const std::string command =
      "gdaldem hillshade -q -compute_edges '" + dem.string() + "' '" + gdal_out.string() + "'";
  const auto start = Clock::now();
  const int rc = std::system(command.c_str());
  const double gdal_seconds = seconds_since(start);
  if (rc != 0) {
    std::fprintf(stderr, "gdaldem failed\n");
  } else {
    std::printf("gdaldem hillshade -compute_edges: %.3f s, file %.1f MB\n", gdal_seconds, file_mb(gdal_out));
    std::printf("TIFF export / gdaldem: %.2fx (goal: at most 3x)\n", tiff_seconds / gdal_seconds);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
