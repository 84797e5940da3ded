// Paged source costs: the one bound scan of an export, page builds from the file (through the chunk
// cache) and from the level grid, at level factors 1 and 4.
//
// The fixture is a 4096 x 4096 Float32 TIFF in 256 x 256 Deflate tiles with varied values, made
// with gdal_translate from a raw grid in a temporary folder.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "paging/source_bounds.h"

namespace brelmanto {
namespace {

constexpr std::uint32_t kSide = 4096;

// Removes the fixture folder at exit.
struct FixtureFolder {
  std::filesystem::path dir;
  ~FixtureFolder() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

const std::filesystem::path& fixture() {
  static FixtureFolder folder;
  static const std::filesystem::path path = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "brelmanto-paging-bench-XXXXXX").string();
    const std::filesystem::path dir = ::mkdtemp(pattern.data());
    folder.dir = dir;
    const auto raw = dir / "grid.bin";
    {
      std::ofstream out(raw, std::ios::binary);
      std::vector<float> row(kSide);
      for (std::uint32_t y = 0; y < kSide; ++y) {
        for (std::uint32_t x = 0; x < kSide; ++x) row[x] = 500.0f + 400.0f * std::sin(x * 0.01f) * std::cos(y * 0.013f);
        out.write(reinterpret_cast<const char*>(row.data()), std::streamsize(row.size() * 4));
      }
    }
    std::ofstream(dir / "grid.hdr") << "ENVI\nsamples = " << kSide << "\nlines = " << kSide
                                    << "\nbands = 1\nheader offset = 0\nfile type = ENVI Standard\ndata type = 4\n"
                                       "interleave = bsq\nbyte order = 0\n";
    const auto tif = dir / "source.tif";
    const std::string command = "gdal_translate -q -of GTiff -co TILED=YES -co BLOCKXSIZE=256 -co BLOCKYSIZE=256 "
                                "-co COMPRESS=DEFLATE '" + raw.string() + "' '" + tif.string() + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) std::abort();
    return tif;
  }();
  return path;
}

PagedSource open(std::uint32_t factor) {
  auto source = open_paged_source(fixture(), {0.0, 1000.0}, factor, 1.0f, 0, kSessionChunkBudget);
  if (!source) std::abort();
  return std::move(*source);
}

void BM_BoundScan(benchmark::State& state) {
  const auto factor = static_cast<std::uint32_t>(state.range(0));
  fixture();
  for (auto _ : state) {
    PagedSource source = open(factor);
    source.level_grid_budget = std::uint64_t{1} << 30;
    std::atomic<bool> cancel{false};
    std::uint32_t last = 0;
    SharedStatus status;
    PreparationProgress progress{cancel, last, status};
    auto coarse = build_source_bounds(source, progress);
    if (!coarse) state.SkipWithError(coarse.error().c_str());
    benchmark::DoNotOptimize(coarse);
  }
  state.SetItemsProcessed(state.iterations() * std::int64_t{kSide} * kSide);
}
BENCHMARK(BM_BoundScan)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);

// Every page of the level once, from the file through the chunk cache (state.range(1) = 0) or from
// the level grid (1).
void BM_PageBuilds(benchmark::State& state) {
  const auto factor = static_cast<std::uint32_t>(state.range(0));
  PagedSource source = open(factor);
  if (state.range(1)) {
    source.level_grid_budget = std::uint64_t{1} << 30;
    std::atomic<bool> cancel{false};
    std::uint32_t last = 0;
    SharedStatus status;
    PreparationProgress progress{cancel, last, status};
    if (!build_source_bounds(source, progress)) std::abort();
  }
  const std::uint32_t pages = (source.level_width + kPageCore - 1) / kPageCore;
  for (auto _ : state) {
    for (std::uint32_t py = 0; py < pages; ++py) {
      for (std::uint32_t px = 0; px < pages; ++px) {
        auto page = build_source_page(source, px, py);
        if (!page) state.SkipWithError(page.error().c_str());
        benchmark::DoNotOptimize(page);
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * pages * pages);
  state.counters["pages"] = pages * pages;
}
BENCHMARK(BM_PageBuilds)->Args({1, 0})->Args({1, 1})->Args({4, 0})->Args({4, 1})->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brelmanto
