// End-to-end export timing: an orthographic plain-shading 4096 × 4096 export of a synthetic DEM at
// one sample (sky off, one bounce), written as a 16-bit TIFF and as a 16-bit PNG, against
// `gdaldem hillshade -compute_edges` of the same DEM in the same run. Prints wall times, the ratio
// to gdaldem and the throughput of each output in MB/s (file bytes and raw RGBA bytes per second).
// Usage: export_job_bench [side]   (default 4096)
//
// With "paged" first it times exports at the source's precision instead: one sample of a 512 x 512
// PNG with the default parameters, orthographic over the whole DEM (or the default perspective
// view). The DEMs are Float32 in 256 x 256 Deflate tiles, the same fractal landscape at each size
// (100 km square in UTM, heights of about -300 to 3300 m), written raw and converted by
// gdal_translate in a temporary folder. For each export it prints the wall time and, from the
// export's performance report, the page slots, uploads per distinct page, page-fault rounds and
// where the time went; then the time ratio of the largest DEM to the smallest, and the third DEM
// with a page cache of a quarter of its pages and of 64 MiB.
// Usage: export_job_bench paged [orthographic|perspective] [small large quarter]
//        (defaults: orthographic 1024 16384 8192); with PAGED_BENCH_FIXTURES=DIR the DEMs are kept
//        in DIR and taken from there on later runs.
#include <tiffio.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "export/export_job.h"
#include "import/raster.h"
#include "platform/egl_context.h"
#include "viewport/gl_renderer.h"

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

// Heights of one landscape at any resolution: octaves of rotated sine products down to a
// wavelength of four samples of the grid, so a larger grid shows the same land with finer detail.
void write_fractal_raw(const std::filesystem::path& path, std::uint32_t side) {
  std::vector<float> grid(std::size_t{side} * side);
  struct Octave {
    double f, a, c, s, p, q;
  };
  std::vector<Octave> octaves;
  for (int k = 0;; ++k) {
    const double f = 1.7 * std::pow(2.0, k);
    if (f * 4.0 > side) break;
    const double theta = 0.9 * k + 0.3;
    octaves.push_back({f * 2.0 * M_PI, std::pow(0.5, k), std::cos(theta), std::sin(theta), 1.3 * k, 0.7 * k + 0.4});
  }
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (std::uint32_t y = t; y < side; y += threads) {
        const double v = (y + 0.5) / side;
        for (std::uint32_t x = 0; x < side; ++x) {
          const double u = (x + 0.5) / side;
          double h = 0.0;
          for (const Octave& o : octaves) {
            h += o.a * std::sin(o.f * (u * o.c + v * o.s) + o.p) * std::sin(o.f * (v * o.c - u * o.s) + o.q);
          }
          grid[std::size_t{y} * side + x] = static_cast<float>(1500.0 + 900.0 * h);
        }
      }
    });
  }
  for (auto& th : pool) th.join();
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(grid.data()), std::streamsize(grid.size() * sizeof(float)));
}

std::optional<std::filesystem::path> make_paged_dem(const std::filesystem::path& dir, std::uint32_t side) {
  if (const char* keep = std::getenv("PAGED_BENCH_FIXTURES")) {
    const auto kept = std::filesystem::path(keep) / ("dem" + std::to_string(side) + ".tif");
    if (std::filesystem::exists(kept)) return kept;
  }
  const auto raw = dir / ("dem" + std::to_string(side) + ".bin");
  write_fractal_raw(raw, side);
  std::ofstream(dir / ("dem" + std::to_string(side) + ".hdr"))
      << "ENVI\nsamples = " << side << "\nlines = " << side
      << "\nbands = 1\nheader offset = 0\nfile type = ENVI Standard\ndata type = 4\ninterleave = bsq\nbyte order = 0\n";
  const auto tif = dir / ("dem" + std::to_string(side) + ".tif");
  const std::string command = "gdal_translate -q -of GTiff -co TILED=YES -co BLOCKXSIZE=256 -co BLOCKYSIZE=256 "
                              "-co COMPRESS=DEFLATE -co NUM_THREADS=ALL_CPUS -co BIGTIFF=IF_SAFER "
                              "-a_srs EPSG:32633 -a_ullr 500000 4600000 600000 4500000 '" +
                              raw.string() + "' '" + tif.string() + "' >/dev/null 2>&1";
  const bool ok = std::system(command.c_str()) == 0;
  std::filesystem::remove(raw);
  if (!ok) return std::nullopt;
  if (const char* keep = std::getenv("PAGED_BENCH_FIXTURES")) {
    const auto kept = std::filesystem::path(keep) / tif.filename();
    std::filesystem::create_directories(keep);
    std::filesystem::copy_file(tif, kept);
    return kept;
  }
  return tif;
}

struct PagedRun {
  double seconds = 0.0;
  nlohmann::json report;
};

// One export at the source's precision; the performance report lands in `dir` (the temporary
// folder while it runs).
std::optional<PagedRun> paged_export(GlRenderer& renderer, const ElevationSource& source,
                                     const std::filesystem::path& dir, bool orthographic,
                                     std::optional<std::uint64_t> cache_mib) {
  RenderParams p = render_params_default();
  p.width = p.height = 512;
  p.samples = 1;
  p.exportTerrainScale = "source";
  p.exportOrthographic = orthographic;
  if (cache_mib) {
    ::setenv("BRELMANTO_PAGE_CACHE_MIB", std::to_string(*cache_mib).c_str(), 1);
  } else {
    ::unsetenv("BRELMANTO_PAGE_CACHE_MIB");
  }
  const std::string old_tmp = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
  const auto reports = dir / "reports";
  std::filesystem::remove_all(reports);
  std::filesystem::create_directories(reports);
  ::setenv("TMPDIR", reports.c_str(), 1);
  SharedStatus status;
  std::atomic<bool> cancel{false};
  const auto start = Clock::now();
  auto r = run_export_job(renderer, source, p, dir / "paged.png", status, cancel, kExportFormatPng, {});
  const double seconds = seconds_since(start);
  if (old_tmp.empty()) {
    ::unsetenv("TMPDIR");
  } else {
    ::setenv("TMPDIR", old_tmp.c_str(), 1);
  }
  ::unsetenv("BRELMANTO_PAGE_CACHE_MIB");
  if (!r) {
    std::fprintf(stderr, "export failed: %s\n", r.error().c_str());
    return std::nullopt;
  }
  PagedRun run{seconds, nullptr};
  for (const auto& entry : std::filesystem::directory_iterator(reports)) {
    if (entry.path().filename().string().starts_with("Brelmanto-export-performance-")) {
      std::ifstream in(entry.path());
      run.report = nlohmann::json::parse(in, nullptr, false);
    }
  }
  return run;
}

void print_paged(const char* label, const PagedRun& run) {
  const nlohmann::json& r = run.report;
  auto u64 = [&](const char* key) { return r.contains(key) && r[key].is_number() ? r[key].get<double>() : 0.0; };
  const double unique = u64("unique_gpu_page_uploads");
  std::printf("%-34s %7.2f s (preparation %.2f s); slots %4.0f; uploads %6.0f of %5.0f pages: %.2f per page; "
              "page rounds %.0f\n",
              label, run.seconds, u64("preparation_seconds"), u64("gpu_page_slots"), u64("gpu_page_uploads"), unique,
              unique > 0 ? u64("gpu_page_uploads") / unique : 0.0, u64("page_fault_rounds"));
  std::printf("%-34s page builds %.2f s (%.0f), uploads %.2f s, feedback waits %.2f s, draws %.0f\n", "",
              u64("source_page_read_seconds"), u64("source_page_reads"), u64("page_upload_submission_seconds"),
              u64("feedback_wait_seconds"), u64("state_draws"));
}

int paged_main(int argc, char** argv) {
  int next = 2;
  bool orthographic = true;
  if (argc > next && (std::string(argv[next]) == "orthographic" || std::string(argv[next]) == "perspective")) {
    orthographic = std::string(argv[next++]) == "orthographic";
  }
  auto side_arg = [&](std::uint32_t fallback) {
    return argc > next ? static_cast<std::uint32_t>(std::atoi(argv[next++])) : fallback;
  };
  const std::uint32_t small = side_arg(1024);
  const std::uint32_t large = side_arg(16384);
  const std::uint32_t quarter = side_arg(8192);
  const auto dir = std::filesystem::temp_directory_path() / ("brelmanto-paged-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  struct Cleanup {
    std::filesystem::path dir;
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } cleanup{dir};

  auto context = EglContext::create();
  if (!context) {
    std::fprintf(stderr, "no GL context: %s\n", context.error().c_str());
    return 1;
  }
  auto renderer = create_gl_renderer();
  if (!renderer) {
    std::fprintf(stderr, "renderer: %s\n", renderer.error().c_str());
    return 1;
  }
  std::printf("paged exports, %s, one sample, 512 x 512; %s\n", orthographic ? "orthographic" : "perspective",
              EglContext::gl_renderer().c_str());

  // Imports and exports one DEM; the fixture is removed afterwards.
  auto run_dem = [&](std::uint32_t side, const std::vector<std::optional<std::uint64_t>>& caches,
                     std::vector<PagedRun>& runs) -> bool {
    const auto made = Clock::now();
    const auto tif = make_paged_dem(dir, side);
    if (!tif) {
      std::fprintf(stderr, "cannot make the %u² DEM\n", side);
      return false;
    }
    const double make_seconds = seconds_since(made);
    auto source = import_source(*tif);
    if (!source) {
      std::fprintf(stderr, "import failed: %s\n", source.error().c_str());
      return false;
    }
    if (Status s = upload_heightmap(**renderer, *source); !s) {
      std::fprintf(stderr, "upload failed: %s\n", s.error().c_str());
      return false;
    }
    std::printf("%u² DEM made in %.1f s\n", side, make_seconds);
    for (const auto& cache : caches) {
      auto run = paged_export(**renderer, *source, dir, orthographic, cache);
      if (!run) return false;
      char label[64];
      if (cache) {
        std::snprintf(label, sizeof label, "%u² DEM, page cache %llu MiB", side,
                      static_cast<unsigned long long>(*cache));
      } else {
        std::snprintf(label, sizeof label, "%u² DEM", side);
      }
      print_paged(label, *run);
      runs.push_back(std::move(*run));
    }
    if (!std::getenv("PAGED_BENCH_FIXTURES")) std::filesystem::remove(*tif);
    return true;
  };

  std::vector<PagedRun> small_runs, large_runs, quarter_runs;
  if (!run_dem(small, {std::nullopt}, small_runs) || !run_dem(large, {std::nullopt}, large_runs)) return 1;
  std::printf("time %u² / %u²: %.2fx (goal: at most 3x)\n", large, small,
              large_runs[0].seconds / small_runs[0].seconds);

  // A quarter of the pages: slots of 2,182,400 bytes each (page-cache switch in MiB, rounded up).
  const std::uint64_t pages = std::uint64_t{(quarter + 511) / 512} * ((quarter + 511) / 512);
  const std::uint64_t quarter_mib = (pages / 4 * 2182400 + (1 << 20) - 1) >> 20;
  if (!run_dem(quarter, {quarter_mib, 64}, quarter_runs)) return 1;
  const double per_page = quarter_runs[0].report.value("gpu_page_uploads", 0.0) /
                          std::max(1.0, quarter_runs[0].report.value("unique_gpu_page_uploads", 0.0));
  std::printf("uploads per page with a quarter of the pages resident: %.2f (goal: at most 2)\n", per_page);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "paged") return paged_main(argc, argv);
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
