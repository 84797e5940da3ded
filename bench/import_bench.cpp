// Import wall time and peak resident memory against gdal_translate -of ENVI of the same file.
//
//   import_bench [folder] [--huge] [--only NAME] [--runs N] [--file PATH]
//
// Generates 8192 x 8192 Float32 GeoTIFFs (Deflate with predictor 3 and LZW, tiled and stripped) in
// the folder (a temporary one by default); --huge adds a 20000 x 20000 Int16 BigTIFF in Deflate
// tiles with horizontal differencing and a 20000 x 20000 single-strip Float32 Deflate file. --only
// limits the run to the files whose name contains NAME. Files already in the folder are reused.
// Every measurement is repeated N times (3 by default), interleaved; the fastest time is shown.
// --file measures an existing TIFF instead (square, for the memory budget), for sizes too large to
// make here.
//
// Each measurement runs in a child process of its own:
//   import   import_source alone;
//   program  what the program does when the user imports the file: a GL context and renderer with
//            the start terrain uploaded (the start-up footprint), then import_source and the upload
//            of the resident grid to the renderer, finished with glFinish. With a software GL the
//            height texture (the grid squared up to a power of two, with its maximum pyramid) is
//            process memory too: "texture MiB";
//   gdal     gdal_translate -of ENVI of the same file.
// The ratios are ours / gdal. Peak memory is the child's high-water mark; "MiB above" is that minus
// the footprint before the import (the program's start-up footprint for "prog"), and the budget is
// the resident grid + 256 MiB above the program's start-up footprint.
#include <epoxy/gl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/start_terrain.h"
#include "import/raster.h"
#include "import/tiff_stream.h"
#include "platform/egl_context.h"
#include "viewport/gl_renderer.h"

namespace {

struct Measure {
  double seconds = 0;
  double peak_mib = 0;
  double start_mib = 0;  // footprint before the timed work (program children only)
  bool ok = false;
};

// Resident size or its high-water mark of this process in MiB, from /proc/self/status.
double status_mib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(key) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) return std::strtod(line.c_str() + prefix.size(), nullptr) / 1024.0;
  }
  return 0;
}

// Runs `body` in a child. The body may time its own work and note its footprint before it; without
// its own time the wall time of the whole child counts.
template <typename F>
Measure in_child(F&& body) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    Measure m;
    m.ok = body(m);
    m.peak_mib = status_mib("VmHWM");
    (void)!write(fds[1], &m, sizeof m);
    _exit(m.ok ? 0 : 1);
  }
  close(fds[1]);
  Measure m;
  const bool reported = read(fds[0], &m, sizeof m) == static_cast<ssize_t>(sizeof m);
  close(fds[0]);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  if (!reported) m = Measure{};
  if (m.seconds == 0) m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  m.peak_mib = std::max(m.peak_mib, double(usage.ru_maxrss) / 1024.0);
  m.ok = m.ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return m;
}

double terrain_value(std::uint32_t x, std::uint32_t y) {
  const double u = x * 0.0031, v = y * 0.0027;
  return 800 + 350 * std::sin(u) * std::cos(v) + 60 * std::sin(u * 7.3 + v * 5.1) + ((x * 2654435761u ^ y * 40503u) % 97) * 0.05;
}

// A raw ENVI grid of the test terrain: Float32, or Int16 at a tenth of a unit.
void write_terrain(const std::filesystem::path& base, std::uint32_t w, std::uint32_t h, bool int16) {
  std::ofstream raw(base.string() + ".bin", std::ios::binary);
  std::vector<float> row(w);
  std::vector<std::int16_t> row16(w);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const double value = terrain_value(x, y);
      row[x] = float(value);
      row16[x] = static_cast<std::int16_t>(std::lround(value * 10));
    }
    if (int16) raw.write(reinterpret_cast<const char*>(row16.data()), std::streamsize(row16.size() * 2));
    else raw.write(reinterpret_cast<const char*>(row.data()), std::streamsize(row.size() * 4));
  }
  std::ofstream hdr(base.string() + ".hdr");
  hdr << "ENVI\nsamples = " << w << "\nlines = " << h << "\nbands = 1\nheader offset = 0\nfile type = ENVI Standard\n"
      << "data type = " << (int16 ? 2 : 4) << "\ninterleave = bsq\nbyte order = 0\n";
}

// The program's side of an import: import_source, then the upload to a renderer that already shows
// the start terrain. The footprint is taken once the renderer is ready.
bool program_import(const std::filesystem::path& path, Measure& m) {
  using namespace brelmanto;
  auto context = EglContext::create();
  if (!context) {
    std::fprintf(stderr, "no GL context: %s\n", context.error().c_str());
    return false;
  }
  auto renderer = create_gl_renderer();
  if (!renderer) {
    std::fprintf(stderr, "no renderer: %s\n", renderer.error().c_str());
    return false;
  }
  GlRenderer& r = **renderer;
  if (!update_params(r, render_params_default()).ok() || !upload_heightmap(r, start_terrain_source()).ok()) return false;
  glFinish();
  m.start_mib = status_mib("VmRSS");
  const auto start = std::chrono::steady_clock::now();
  auto source = import_source(path);
  if (!source) {
    std::fprintf(stderr, "%s: %s\n", path.filename().c_str(), source.error().c_str());
    return false;
  }
  // The program hands the imported source to the renderer; a copy here would count its grid twice.
  const Status uploaded = upload_heightmap(r, std::move(*source));
  glFinish();
  m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!uploaded) std::fprintf(stderr, "upload: %s\n", uploaded.error().c_str());
  return uploaded.ok();
}

// Keeps the fastest time and the highest peak of the runs of one kind.
void keep(Measure& best, const Measure& m, int run) {
  if (run == 0) {
    best = m;
    return;
  }
  best.ok = best.ok && m.ok;
  best.seconds = std::min(best.seconds, m.seconds);
  if (m.peak_mib - m.start_mib > best.peak_mib - best.start_mib) {
    best.peak_mib = m.peak_mib;
    best.start_mib = m.start_mib;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path dir;
  bool huge = false;
  std::string only;
  std::filesystem::path given;
  int runs = 3;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--huge") huge = true;
    else if (a == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
    else if (a == "--only" && i + 1 < argc) only = argv[++i];
    else if (a == "--file" && i + 1 < argc) given = argv[++i];
    else dir = a;
  }
  if (!given.empty()) dir = std::filesystem::absolute(given).parent_path();
  const bool temporary = dir.empty();
  if (temporary) {
    std::string pattern = (std::filesystem::temp_directory_path() / "brelmanto-bench-XXXXXX").string();
    dir = mkdtemp(pattern.data());
  }
  std::filesystem::create_directories(dir);

  struct File {
    std::string name, options;
    std::uint32_t side;
    bool int16;
  };
  std::vector<File> files = {
      {"deflate3_tiled.tif", "-co COMPRESS=DEFLATE -co PREDICTOR=3 -co TILED=YES", 8192, false},
      {"deflate3_strips.tif", "-co COMPRESS=DEFLATE -co PREDICTOR=3", 8192, false},
      {"lzw_tiled.tif", "-co COMPRESS=LZW -co TILED=YES", 8192, false},
      {"lzw_strips.tif", "-co COMPRESS=LZW", 8192, false},
  };
  if (huge) {
    files.push_back({"int16_deflate2_tiled_20000.tif", "-co COMPRESS=DEFLATE -co PREDICTOR=2 -co TILED=YES -co BIGTIFF=YES", 20000, true});
    files.push_back({"deflate_single_strip_20000.tif", "-co COMPRESS=DEFLATE -co BLOCKYSIZE=20000 -co BIGTIFF=YES", 20000, false});
  }
  if (!only.empty()) std::erase_if(files, [&](const File& f) { return f.name.find(only) == std::string::npos; });
  if (!given.empty()) {
    auto tiff = brelmanto::TiffFile::open(given);
    if (!tiff) {
      std::fprintf(stderr, "%s: %s\n", given.c_str(), tiff.error().c_str());
      return 1;
    }
    files = {{given.filename().string(), "", std::max(tiff->width(), tiff->height()), false}};
  }

  const std::string srs = "-a_srs EPSG:32633 -a_ullr 500000 5000000 745760 4754240";
  for (const File& f : files) {
    const auto target = dir / f.name;
    if (std::filesystem::exists(target)) continue;
    const auto base = dir / ("terrain" + std::to_string(f.side) + (f.int16 ? "_int16" : ""));
    if (!std::filesystem::exists(base.string() + ".bin")) write_terrain(base, f.side, f.side, f.int16);
    const std::string cmd = "gdal_translate -q " + f.options + " " + srs + " " + base.string() + ".bin " + target.string();
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "could not create %s\n", f.name.c_str());
      return 1;
    }
  }
  // The raw grids are only needed to make the TIFFs.
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (given.empty() && name.rfind("terrain", 0) == 0) std::filesystem::remove(entry.path());
  }

  std::printf("%-31s %8s %8s %8s %7s %7s %9s %9s %9s %9s %9s %9s\n", "file", "import s", "prog s", "gdal s", "import", "prog",
              "gdal MiB", "start MiB", "import", "prog", "budget", "texture");
  std::printf("%-31s %8s %8s %8s %7s %7s %9s %9s %9s %9s %9s %9s\n", "", "", "", "", "/gdal", "/gdal", "peak", "", "MiB above", "MiB above",
              "MiB", "MiB");
  bool all_ok = true;
  for (const File& f : files) {
    const auto path = dir / f.name;
    const auto envi = dir / (f.name + ".envi");
    Measure import, program, gdal;
    // Interleaved runs; the fastest time and the highest peak of each kind are kept.
    for (int run = 0; run < runs; ++run) {
      keep(import, in_child([&](Measure& m) {
        m.start_mib = status_mib("VmRSS");
        const auto start = std::chrono::steady_clock::now();
        auto s = brelmanto::import_source(path);
        m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!s) std::fprintf(stderr, "%s: %s\n", f.name.c_str(), s.error().c_str());
        return s.ok();
      }), run);
      keep(program, in_child([&](Measure& m) { return program_import(path, m); }), run);
      keep(gdal, in_child([&](Measure&) {
        const std::string cmd = "exec gdal_translate -q -of ENVI " + path.string() + " " + envi.string();
        return std::system(cmd.c_str()) == 0;
      }), run);
      std::filesystem::remove(envi);
      std::filesystem::remove(envi.string() + ".aux.xml");
      std::filesystem::remove(dir / (f.name + ".hdr"));
    }
    const auto [gw, gh] = brelmanto::resident_grid_size(f.side, f.side, brelmanto::resident_target_side(f.side));
    const double budget = double(gw) * gh * 4 / 1048576.0 + 256;
    const double above = program.peak_mib - program.start_mib;
    // The renderer's height texture: the grid's longer side rounded up to a power of two, squared,
    // with its pyramid a third more.
    std::uint64_t side = 1;
    while (side < std::max(gw, gh)) side *= 2;
    const double texture = double(side) * side * 4 * 4 / 3 / 1048576.0;
    std::printf("%-31s %8.3f %8.3f %8.3f %7.2f %7.2f %9.1f %9.1f %9.1f %9.1f %9.1f %9.1f%s%s\n", f.name.c_str(),
                import.seconds, program.seconds, gdal.seconds, import.seconds / gdal.seconds,
                program.seconds / gdal.seconds, gdal.peak_mib, program.start_mib, import.peak_mib - import.start_mib,
                above, budget, texture, above > budget ? "  OVER" : "", import.ok && program.ok ? "" : "  FAILED");
    all_ok = all_ok && import.ok && program.ok;
  }
  if (temporary) std::filesystem::remove_all(dir);
  return all_ok ? 0 : 1;
}
