// Builds the fuzz targets of the TIFF stream reader and the ASCII grid reader with sanitizers and
// runs each for a bounded time over a small seed corpus made here. Skipped without clang's fuzzer.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "import/fixtures.h"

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

// Compiles `target` with the given library sources and runs it over `seeds`.
void build_and_run(const TempDir& dir, const std::string& target, const std::vector<std::string>& sources,
                   const std::filesystem::path& seeds) {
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
                          " -max_total_time=" + std::to_string(kSeconds) + " -timeout=10 -rss_limit_mb=3072 -print_final_stats=1 " +
                          (dir / "corpus").string() + " " + seeds.string() + " > " + log.string() + " 2>&1";
  EXPECT_EQ(std::system(run.c_str()), 0) << tail_of(log);
}

TEST(Fuzz, TiffStreamReader) {
  if (!have_fuzzer()) GTEST_SKIP() << "clang++ with libFuzzer is not available";
  TempDir dir;
  const auto seeds = dir / "seeds";
  std::filesystem::create_directories(seeds);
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
  build_and_run(dir, "tiff_stream_fuzz", kReaderSources, seeds);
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
