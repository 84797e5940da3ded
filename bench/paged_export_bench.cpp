// The users' most common export: default settings (8 bounces, atmosphere sky, grid) at the source's
// precision, which renders through the paged integrator. Writes a synthetic DEM, imports it and runs
// the export job a few times, printing the export call's process CPU seconds and wall seconds for each
// run (the first includes the program compile). Compare builds by running two binaries in turn.
// Usage: paged_export_bench [--dem SIDE] [--size W H] [--samples N] [--ortho] [--bicubic] [--runs K]
//                           [--preview] [--out PATH]   (defaults: 2048, 512 512, 1, perspective, bilinear,
//                           3 runs; --preview renders at the preview precision for comparison)
#include <tiffio.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "export/export_job.h"
#include "import/raster.h"
#include "platform/egl_context.h"

using namespace brelmanto;
using Clock = std::chrono::steady_clock;

namespace {

double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// A single-band Int16 TIFF of ridges and valleys with detail at several scales, written uncompressed.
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
  const double k = 4096.0 / side;
  bool ok = true;
  for (std::uint32_t y = 0; y < side && ok; ++y) {
    for (std::uint32_t x = 0; x < side; ++x) {
      const double u = x * k, v = y * k;
      const double h = 800.0 + 400.0 * std::sin(u * 0.004 + std::sin(v * 0.003) * 2.0) * std::cos(v * 0.005) +
                       60.0 * std::sin(u * 0.05) * std::sin(v * 0.04) + 8.0 * std::sin(u * 0.31 + v * 0.17);
      row[x] = static_cast<std::int16_t>(h);
    }
    ok = TIFFWriteScanline(tif, row.data(), y, 0) >= 0;
  }
  TIFFClose(tif);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint32_t side = 2048, width = 512, height = 512, samples = 1, runs = 3;
  bool ortho = false, bicubic = false, preview = false;
  std::filesystem::path keep;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool more = i + 1 < argc;
    if (a == "--dem" && more) {
      side = static_cast<std::uint32_t>(std::atoi(argv[++i]));
    } else if (a == "--size" && i + 2 < argc) {
      width = static_cast<std::uint32_t>(std::atoi(argv[++i]));
      height = static_cast<std::uint32_t>(std::atoi(argv[++i]));
    } else if (a == "--samples" && more) {
      samples = static_cast<std::uint32_t>(std::atoi(argv[++i]));
    } else if (a == "--runs" && more) {
      runs = static_cast<std::uint32_t>(std::atoi(argv[++i]));
    } else if (a == "--out" && more) {
      keep = argv[++i];
    } else if (a == "--ortho") {
      ortho = true;
    } else if (a == "--bicubic") {
      bicubic = true;
    } else if (a == "--preview") {
      preview = true;
    } else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  const auto dir = std::filesystem::temp_directory_path() / ("brelmanto-paged-bench-" + std::to_string(::getpid()));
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
  p.width = width;
  p.height = height;
  p.samples = samples;
  p.exportOrthographic = ortho;
  if (bicubic) p.surface = "bicubic";
  if (preview) p.exportTerrainScale = "preview";
  p.outputBitDepth = 16;
  std::printf("default export at terrain precision %s: %s %s, %u x %u, %u sample(s), DEM %u², %s\n",
              p.exportTerrainScale.c_str(), ortho ? "orthographic" : "perspective", p.surface.c_str(), width, height,
              samples, side, EglContext::gl_renderer().c_str());

  SharedStatus status;
  std::atomic<bool> cancel{false};
  const auto out = keep.empty() ? dir / "out.tif" : keep;
  for (std::uint32_t run = 0; run < runs; ++run) {
    const double cpu = cpu_seconds();
    const auto start = Clock::now();
    auto r = run_export_job(**renderer, *source, p, out, status, cancel, kExportFormatTiff);
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    if (!r) {
      std::fprintf(stderr, "export failed: %s\n", r.error().c_str());
      return 1;
    }
    std::printf("run %u: %.3f CPU s, %.3f s wall\n", run, cpu_seconds() - cpu, wall);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
