// Write throughput of the export's PNG and TIFF writers on a 4096 × 4096 image, with the region
// renderer replaced by copies from a precomputed image so that only encoding and file output count.
// Bytes processed are the image's raw RGBA bytes.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <vector>

#include "export/geotiff.h"
#include "export/png_output.h"

namespace brelmanto {
namespace {

constexpr std::uint32_t kSide = 4096;

// A shaded-relief-like image: smooth light over ridges plus a little grain, opaque.
const std::vector<std::uint8_t>& source_image(std::uint32_t bit_depth) {
  // One image per depth, filled on the first request and then reused. Static storage keeps the
  // returned reference valid for the rest of the run.
  static std::vector<std::uint8_t> images[2];
  std::vector<std::uint8_t>& image = images[bit_depth == 16 ? 1 : 0];
  if (!image.empty()) return image;
  const std::size_t bpp = bit_depth == 16 ? 8 : 4;
  image.resize(std::size_t{kSide} * kSide * bpp);
  std::size_t i = 0;
  for (std::uint32_t y = 0; y < kSide; ++y) {
    for (std::uint32_t x = 0; x < kSide; ++x) {
      // Shade stays within 0.15 to 0.85 and grain adds at most 0.02, so the clamp below is only a
      // guard.
      const double shade = 0.5 + 0.35 * std::sin(x * 0.011 + std::sin(y * 0.007) * 3.0) * std::cos(y * 0.013);
      // Hashes the pixel position to 0 to 1023, so the grain is the same on every run. At 8 bits
      // it amounts to about 5 levels.
      const double grain = static_cast<double>((x * 2654435761u ^ y * 40503u) & 1023u) / 1023.0 * 0.02;
      const double v = std::clamp(shade + grain, 0.0, 1.0);
      const std::uint16_t s16 = static_cast<std::uint16_t>(v * 65535.0);
      const std::uint16_t rgb[3] = {s16, static_cast<std::uint16_t>(s16 * 0.95), static_cast<std::uint16_t>(s16 * 0.9)};
      for (int c = 0; c < 4; ++c) {
        const std::uint16_t s = c < 3 ? rgb[c] : 0xFFFF;
        // 16-bit samples are stored low byte first; 8-bit images keep just the high byte. For v =
        // 0.5, s16 is 32767 (0x7FFF), stored as FF 7F or as 7F alone.
        if (bpp == 8) {
          image[i++] = static_cast<std::uint8_t>(s);
          image[i++] = static_cast<std::uint8_t>(s >> 8);
        } else {
          image[i++] = static_cast<std::uint8_t>(s >> 8);
        }
      }
    }
  }
  return image;
}

// Builds the image here, before any timing starts. The returned function holds only a pointer to
// that static image, so copying it is cheap.
ExportRegionRenderer copy_renderer(std::uint32_t bit_depth) {
  const std::vector<std::uint8_t>* image = &source_image(bit_depth);
  const std::size_t bpp = bit_depth == 16 ? 8 : 4;
  return [image, bpp](std::uint32_t x, std::uint32_t y, std::uint32_t w,
                      std::uint32_t h) -> Result<std::vector<std::uint8_t>> {
    std::vector<std::uint8_t> block(std::size_t{w} * h * bpp);
    for (std::uint32_t r = 0; r < h; ++r) {
      // The block is tightly packed while the source has full rows of kSide pixels. At 16 bits, x
      // = 256, y = 10, r = 0 starts at pixel 41216, byte 329728. Nothing checks bounds: the region
      // must lie inside the image.
      std::memcpy(block.data() + std::size_t{r} * w * bpp, image->data() + (std::size_t{y + r} * kSide + x) * bpp,
                  std::size_t{w} * bpp);
    }
    return block;
  };
}

// The process id keeps runs at the same time from writing to each other's files.
std::filesystem::path output_path(const char* name) {
  return std::filesystem::temp_directory_path() / (std::string("brelmanto-bench-") + std::to_string(::getpid()) + name);
}

void BM_WritePng(benchmark::State& state) {
  const auto depth = static_cast<std::uint32_t>(state.range(0));
  const ExportRegionRenderer render = copy_renderer(depth);
  const auto path = output_path(".png");
  for (auto _ : state) {
    const Status s = write_png_image(kSide, kSide, depth, path, render);
    if (!s) state.SkipWithError(s.error().c_str());
  }
  // Must come before the remove below, since it reads the size of the last file written.
  state.counters["file_MB"] = static_cast<double>(std::filesystem::file_size(path)) / 1e6;
  std::filesystem::remove(path);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kSide * kSide * (depth == 16 ? 8 : 4));
}

void BM_WriteTiff(benchmark::State& state) {
  const auto depth = static_cast<std::uint32_t>(state.range(0));
  const ExportRegionRenderer render = copy_renderer(depth);
  const auto path = output_path(".tif");
  GeoReference geo;
  // Rows of four numbers: a header whose last value counts the keys, then the three keys. Adding a
  // key means raising that count too.
  geo.keys = {1, 1, 0, 3, 1024, 0, 1, 2, 1025, 0, 1, 1, 2048, 0, 1, 4326};
  geo.transform = {0, 0.001, 0, 0, 0, -0.001};
  for (auto _ : state) {
    const Status s = write_tiff_image(kSide, kSide, depth, path, &geo, render);
    if (!s) state.SkipWithError(s.error().c_str());
  }
  std::filesystem::remove(path);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kSide * kSide * (depth == 16 ? 8 : 4));
}

// Wall time is used because CPU time would miss waits for file output. Two fixed iterations bound
// the run, each covering 134,217,728 raw bytes at 16 bits and half that at 8.
BENCHMARK(BM_WritePng)->Arg(8)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_WriteTiff)->Arg(8)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace
}  // namespace brelmanto
