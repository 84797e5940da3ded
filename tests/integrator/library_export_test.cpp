// A source-precision export of a GeoTIFF compressed with ZSTD (decoded by the library) writes the
// very bytes that the export of the same DEM compressed with Deflate (our stream reader) writes.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <set>
#include <sstream>

#include "export/export_job.h"
#include "export/export_test_util.h"
#include "import/raster.h"
#include "support/gl_test_context.h"
#include "viewport/gl_renderer.h"

namespace brelmanto {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kWidth = 700, kHeight = 600;

// Heights are whole numbers between about 100 and 780, so the later conversion to Int16 loses
// nothing. The 30 by 25 block in the top left corner holds the nodata value, which sends missing
// samples through both decoders too.
fs::path write_asc(const test::ScratchDir& dir) {
  std::ostringstream out;
  out << "ncols " << kWidth << "\nnrows " << kHeight
      << "\nxllcorner 5.0\nyllcorner 45.0\ncellsize 0.001\nNODATA_value -9999\n";
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      if (x < 30 && y < 25) out << "-9999 ";
      else out << static_cast<int>(300 + 200 * std::sin(x / 50.0) * std::cos(y / 40.0) + 0.4 * x) << ' ';
    }
    out << '\n';
  }
  const fs::path path = dir / "dem.asc";
  test::write_file(path, out.str());
  return path;
}

TEST(LibraryCompressedExport, ZstdSourceExportEqualsTheDeflateOne) {
  test::ScratchDir dir;
  // The DEMs and exports go straight into dir, so a subfolder for TMPDIR keeps them out of the
  // listing that is counted at the end.
  const fs::path temp = dir / "tmp";
  fs::create_directory(temp);
  ::setenv("TMPDIR", temp.c_str(), 1);
  const fs::path asc = write_asc(dir);
  ASSERT_EQ(testing::ensure_gl_context(), "");
  auto made = create_gl_renderer();
  ASSERT_TRUE(made.ok()) << made.error();
  std::unique_ptr<GlRenderer> renderer = std::move(*made);

  RenderParams p = render_params_default();
  p.width = 64;
  p.height = 40;
  // One sample and one bounce keep the two renders cheap; the test compares bytes, not image
  // quality.
  p.samples = 1;
  p.maxBounces = 1;
  p.exportTerrainScale = "source";
  p.exportOrthographic = p.exportGeoreference = true;

  std::vector<std::string> written;
  // Only the codec differs between the passes: the grid, tiling, parameters and renderer are the
  // same. A difference in the output therefore comes from decoding, or from state the first export
  // left in the renderer.
  for (const std::string codec : {"DEFLATE", "ZSTD"}) {
    const fs::path dem = dir / (codec + ".tif");
    ASSERT_TRUE(test::run_command("gdal_translate -q -ot Int16 -a_srs EPSG:4326 -co TILED=YES -co COMPRESS=" + codec +
                                  " " + test::shell_quote(asc.string()) + " " + test::shell_quote(dem.string())));
    auto source = import_source(dem);
    ASSERT_TRUE(source.ok()) << source.error();
    ASSERT_TRUE(upload_heightmap(*renderer, *source).ok());
    SharedStatus status;
    std::atomic<bool> cancel{false};
    const fs::path out = dir / (codec + "-export.tif");
    auto result = run_export_job(*renderer, *source, p, out, status, cancel, kExportFormatTiff, ExportJobOptions{});
    ASSERT_TRUE(result.ok()) << codec << ": " << result.error();
    written.push_back(test::read_file(out));
  }
  ::unsetenv("TMPDIR");
  // Both went through a paged session: each wrote its performance report.
  std::size_t reports = 0;
  for (const auto& e : fs::directory_iterator(temp)) {
    reports += e.path().filename().string().starts_with("Brelmanto-export-performance-");
  }
  EXPECT_EQ(reports, 2u);
  // Two empty strings would also compare equal, so this must come before the comparison.
  ASSERT_FALSE(written[0].empty());
  // A plain bool, because EXPECT_EQ would print both binary files on a mismatch.
  EXPECT_TRUE(written[0] == written[1]);

  // Not two blank images: the relief shows.
  const fs::path raw = dir / "pixels.raw";
  // ENVI output is raw samples with the header in a separate file. The count below thus sees pixel
  // bytes and not compressed data, which could look varied even for a blank image.
  ASSERT_TRUE(test::run_command("gdal_translate -q -of ENVI " + test::shell_quote((dir / "ZSTD-export.tif").string()) +
                                " " + test::shell_quote(raw.string())));
  const std::string pixels = test::read_file(raw);
  EXPECT_GT(std::set<char>(pixels.begin(), pixels.end()).size(), 8u);
}

}  // namespace
}  // namespace brelmanto
