// Builds the fuzz targets of the TIFF stream reader, the ASCII grid reader and the whole import with
// sanitizers and runs each for a bounded time over a small seed corpus made here. Skipped without
// clang's fuzzer.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "import/fixtures.h"
#include "paging/paging_fixtures.h"

namespace brelmanto {
namespace {

using testing::CraftedTiff;
using testing::TempDir;

constexpr int kSeconds = 25;

// The library sources a fuzz target over the import readers is built from.
const std::vector<std::string> kReaderSources = {
    "src/import/tiff_stream.cpp", "src/import/source_files.cpp", "src/import/heightmap.cpp",
    "src/import/georef_text.cpp", "src/platform/os_error.cpp",   "src/platform/regular_file.cpp",
    "src/platform/atomic_file.cpp"};
// And those of the whole import.
std::vector<std::string> import_sources() {
  std::vector<std::string> all = kReaderSources;
  for (const char* name : {"raster", "area_accumulator", "tiff_batches", "libtiff_file", "georef", "georef_sidecar", "georef_wkt"}) {
    all.push_back(std::string("src/import/") + name + ".cpp");
  }
  all.push_back("src/platform/worker_pool.cpp");
  return all;
}

bool have_fuzzer() {
  static const bool ok = testing::run_quiet("echo 'extern \"C\" int LLVMFuzzerTestOneInput(const char*, unsigned long){return 0;}' | "
                                            "clang++ -x c++ -fsanitize=fuzzer -o /dev/null -") == 0;
  return ok;
}

std::string tail_of(const std::filesystem::path& log) {
  std::ifstream in(log);
  std::stringstream all;
  all << in.rdbuf();
  const std::string text = all.str();
  return text.size() > 4000 ? text.substr(text.size() - 4000) : text;
}

// Compiles `target` with the given library sources and runs it over `seeds`; `limits` are the
// fuzzer's memory options. The run lasts kSeconds; one input has no time limit of its own (0), so a
// busy machine cannot turn a slow input into a finding: an input that never ends is left to the test
// runner's limit.
void build_and_run(const TempDir& dir, const std::string& target, const std::vector<std::string>& sources,
                   const std::filesystem::path& seeds, const std::string& limits = "-rss_limit_mb=3072") {
  const std::string root = BRELMANTO_SOURCE_DIR;
  std::string command = "clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -I" +
                        root + "/src " + root + "/tests/import/fuzz/" + target + ".cpp";
  for (const auto& s : sources) command += " " + root + "/" + s;
  const auto binary = dir / target;
  command += " -o " + binary.string() + " -lpng -ljpeg -ltiff -lz > " + (dir / "build.log").string() + " 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << tail_of(dir / "build.log");
  std::filesystem::create_directories(dir / "corpus");
  const auto log = dir / (target + ".log");
  const std::string run = "ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 " + binary.string() +
                          " -max_total_time=" + std::to_string(kSeconds) + " -timeout=0 " + limits +
                          " -print_final_stats=1 -artifact_prefix=" + (dir / "").string() + " " +
                          (dir / "corpus").string() + " " + seeds.string() + " > " + log.string() + " 2>&1";
  EXPECT_EQ(std::system(run.c_str()), 0) << tail_of(log);
}

// Small TIFFs of the layouts the stream reader takes: compressions, tiles, byte orders, BigTIFF.
void write_tiff_seeds(const TempDir& dir, const std::filesystem::path& seeds) {
  std::vector<double> values;
  for (int i = 0; i < 20 * 10; ++i) values.push_back((i * 37) % 300 - 50);
  const auto src = testing::write_envi(dir / "src", "Int16", 20, 10, values);
  const char* variants[] = {"-co COMPRESS=LZW", "-co COMPRESS=DEFLATE -co PREDICTOR=2", "-co COMPRESS=PACKBITS",
                            "-co TILED=YES -co BLOCKXSIZE=16 -co BLOCKYSIZE=16 -co ENDIANNESS=BIG -co BIGTIFF=YES",
                            "-ot Float32 -co COMPRESS=DEFLATE -co PREDICTOR=3 -co BLOCKYSIZE=3"};
  int n = 0;
  for (const char* v : variants) testing::translate(src, seeds / ("seed" + std::to_string(n++) + ".tif"), v);
  CraftedTiff rgb = CraftedTiff::grey(2, 2);
  rgb.set(262, 3, {2});
  rgb.set(277, 3, {3});
  rgb.set(258, 3, {8, 8, 8});
  rgb.chunks = {std::vector<std::uint8_t>(12, 200)};
  rgb.write(seeds / "rgb.tif");
}

TEST(Fuzz, TiffStreamReader) {
  if (!have_fuzzer()) GTEST_SKIP() << "clang++ with libFuzzer is not available";
  TempDir dir;
  const auto seeds = dir / "seeds";
  std::filesystem::create_directories(seeds);
  write_tiff_seeds(dir, seeds);
  build_and_run(dir, "tiff_stream_fuzz", kReaderSources, seeds);
}

// The function the import command calls, over all four kinds. An allocation beyond the program's
// own largest buffer (a 256 MiB TIFF chunk) fails the run: a header alone must never obtain one.
TEST(Fuzz, ImportOfAllFourKinds) {
  if (!have_fuzzer()) GTEST_SKIP() << "clang++ with libFuzzer is not available";
  TempDir dir;
  const auto seeds = dir / "seeds";
  std::filesystem::create_directories(seeds);
  write_tiff_seeds(dir, seeds);
  // Layouts the library decodes: 4-bit samples, half floats, ZSTD tiles.
  CraftedTiff nibbles = CraftedTiff::grey(4, 2, 4);
  nibbles.chunks = {{0x01, 0x23, 0x45, 0x6F}};
  nibbles.write(seeds / "nibbles.tif");
  CraftedTiff half = CraftedTiff::grey(2, 2, 16);
  half.set(339, 3, {3});
  half.chunks = {{0x00, 0x3C, 0x01, 0x00, 0x00, 0xC0, 0x00, 0x7C}};
  half.write(seeds / "half.tif");
  std::vector<double> values;
  for (int i = 0; i < 24 * 20; ++i) values.push_back((i * 13) % 500 - 40);
  testing::translate(testing::write_envi(dir / "zstd", "Int16", 24, 20, values), seeds / "zstd.tif",
                     "-co COMPRESS=ZSTD -co TILED=YES -co BLOCKXSIZE=16 -co BLOCKYSIZE=16");
  std::vector<std::uint8_t> grey(12 * 10);
  for (std::size_t i = 0; i < grey.size(); ++i) grey[i] = std::uint8_t(i * 11);
  testing::write_png(seeds / "grey.png", 12, 10, 8, PNG_COLOR_TYPE_GRAY, grey);
  std::vector<std::uint8_t> rgb16(9 * 7 * 6);
  for (std::size_t i = 0; i < rgb16.size(); ++i) rgb16[i] = std::uint8_t(i * 29);
  testing::write_png(seeds / "adam7.png", 9, 7, 16, PNG_COLOR_TYPE_RGB, rgb16, true);
  testing::write_jpeg(seeds / "grey.jpg", 16, 16, 1, std::vector<std::uint8_t>(16 * 16, 120));
  std::vector<std::uint8_t> colour(16 * 8 * 3);
  for (std::size_t i = 0; i < colour.size(); ++i) colour[i] = std::uint8_t(i * 7);
  testing::write_jpeg(seeds / "colour.jpg", 16, 8, 3, colour);
  testing::write_text(seeds / "grid.asc", "ncols 3\nnrows 2\ncellsize 10\nNODATA_value -9999\n-20 2 -9999\n4.5e2 5 6\n");
  build_and_run(dir, "import_source_fuzz", import_sources(), seeds, "-rss_limit_mb=2048 -malloc_limit_mb=512");
}

TEST(Fuzz, AscGridReader) {
  if (!have_fuzzer()) GTEST_SKIP() << "clang++ with libFuzzer is not available";
  TempDir dir;
  const auto seeds = dir / "seeds";
  std::filesystem::create_directories(seeds);
  testing::write_text(seeds / "a.asc", "ncols 3\nnrows 2\nxllcorner 0\ncellsize 10\nNODATA_value -9999\n1 2 -9999\n4.5e2 5 6\n");
  testing::write_text(seeds / "b.asc", "NCOLS +2\r\nNROWS 2\r\n\r\n1 inf\r\nnan -3\r\n");
  build_and_run(dir, "asc_grid_fuzz", kReaderSources, seeds);
}

}  // namespace
}  // namespace brelmanto
