// Import wall time and peak resident memory against gdal_translate -of ENVI of the same file.
//
//   import_bench [folder] [--huge]
//
// Generates 8192 x 8192 Float32 GeoTIFFs (Deflate with predictor 3 and LZW, tiled and stripped) in
// the folder (a temporary one by default); --huge adds a 20000 x 20000 single-strip Deflate file.
// Each import and each gdal_translate runs in a child process so that its peak memory is its own.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "import/raster.h"

namespace {

struct Measure {
  double seconds = 0;
  double peak_mib = 0;
  bool ok = false;
};

template <typename F>
Measure in_child(F&& body) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) _exit(body() ? 0 : 1);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  Measure m;
  m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  m.peak_mib = double(usage.ru_maxrss) / 1024.0;
  m.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return m;
}

void write_terrain(const std::filesystem::path& base, std::uint32_t w, std::uint32_t h) {
  std::ofstream raw(base.string() + ".bin", std::ios::binary);
  std::vector<float> row(w);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const double u = x * 0.0031, v = y * 0.0027;
      row[x] = float(800 + 350 * std::sin(u) * std::cos(v) + 60 * std::sin(u * 7.3 + v * 5.1) + ((x * 2654435761u ^ y * 40503u) % 97) * 0.05);
    }
    raw.write(reinterpret_cast<const char*>(row.data()), std::streamsize(row.size() * 4));
  }
  std::ofstream hdr(base.string() + ".hdr");
  hdr << "ENVI\nsamples = " << w << "\nlines = " << h << "\nbands = 1\nheader offset = 0\nfile type = ENVI Standard\n"
      << "data type = 4\ninterleave = bsq\nbyte order = 0\n";
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path dir;
  bool huge = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--huge") huge = true;
    else dir = a;
  }
  const bool temporary = dir.empty();
  if (temporary) {
    std::string pattern = (std::filesystem::temp_directory_path() / "brelmanto-bench-XXXXXX").string();
    dir = mkdtemp(pattern.data());
  }
  std::filesystem::create_directories(dir);

  struct File {
    std::string name, options;
    std::uint32_t side;
  };
  std::vector<File> files = {
      {"deflate3_tiled.tif", "-co COMPRESS=DEFLATE -co PREDICTOR=3 -co TILED=YES", 8192},
      {"deflate3_strips.tif", "-co COMPRESS=DEFLATE -co PREDICTOR=3", 8192},
      {"lzw_tiled.tif", "-co COMPRESS=LZW -co TILED=YES", 8192},
      {"lzw_strips.tif", "-co COMPRESS=LZW", 8192},
  };
  if (huge) files.push_back({"deflate_single_strip_20000.tif", "-co COMPRESS=DEFLATE -co BLOCKYSIZE=20000 -co BIGTIFF=YES", 20000});

  const std::string srs = "-a_srs EPSG:32633 -a_ullr 500000 5000000 745760 4754240";
  for (const File& f : files) {
    const auto target = dir / f.name;
    if (!std::filesystem::exists(target)) {
      const auto base = dir / ("terrain" + std::to_string(f.side));
      if (!std::filesystem::exists(base.string() + ".bin")) write_terrain(base, f.side, f.side);
      const std::string cmd = "gdal_translate -q " + f.options + " " + srs + " " + base.string() + ".bin " + target.string();
      if (std::system(cmd.c_str()) != 0) {
        std::fprintf(stderr, "could not create %s\n", f.name.c_str());
        return 1;
      }
    }
  }

  std::printf("%-32s %10s %10s %7s %11s %11s %11s\n", "file", "ours s", "gdal s", "ratio", "ours MiB", "gdal MiB", "budget MiB");
  bool all_ok = true;
  for (const File& f : files) {
    const auto path = dir / f.name;
    std::uint64_t grid_bytes = 0;
    const Measure ours = in_child([&] {
      auto s = brelmanto::import_source(path);
      if (!s) std::fprintf(stderr, "%s: %s\n", f.name.c_str(), s.error().c_str());
      return s.ok();
    });
    {
      const auto side = brelmanto::resident_target_side(f.side);
      grid_bytes = std::uint64_t(side) * side * 4;
    }
    const auto envi = dir / (f.name + ".envi");
    const Measure gdal = in_child([&] {
      const std::string cmd = "exec gdal_translate -q -of ENVI " + path.string() + " " + envi.string();
      return std::system(cmd.c_str()) == 0;
    });
    std::filesystem::remove(envi);
    std::filesystem::remove(envi.string() + ".aux.xml");
    std::filesystem::remove(dir / (f.name + ".hdr"));
    const double budget = double(grid_bytes) / 1048576.0 + 64;
    std::printf("%-32s %10.3f %10.3f %7.2f %11.1f %11.1f %11.1f%s\n", f.name.c_str(), ours.seconds, gdal.seconds,
                ours.seconds / gdal.seconds, ours.peak_mib, gdal.peak_mib, budget, ours.ok ? "" : "  FAILED");
    all_ok = all_ok && ours.ok;
  }
  if (temporary) std::filesystem::remove_all(dir);
  return all_ok ? 0 : 1;
}
