// TIFF sources whose compression our stream reader lacks (ZSTD, LZMA) are paged through the library
// decoder and give exactly what the same DEM compressed with Deflate gives through the stream reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <sstream>

#include "export/export_test_util.h"
#include "import/raster.h"
#include "paging/source_bounds.h"
#include "paging/source_worker.h"
#include "support/env_guard.h"

namespace brelmanto {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The tests write one synthetic ASC height grid to a scratch directory, have gdal_translate turn
// it into TIFFs that differ in codec, sample type and block layout, and compare what the paging
// code makes of them. A Deflate file is the usual reference, so the expected heights come from a
// second decoder instead of a formula. open and expect_same_page carry the page comparisons; Scan
// carries the state of one bound scan, which runs after pages have been built from the same
// sources. gdal_translate has to be callable from the shell with ZSTD, LZMA, JPEG and Deflate
// support, or the file creation checks fail.
constexpr std::uint32_t kWidth = 700, kHeight = 600;  // 2 x 2 pages at full precision

using ScopedEnv = testing::EnvGuard;

// Rolling heights with fractions (kept by Float32 only) and a no-data corner.
fs::path write_asc(const test::ScratchDir& dir) {
  // The grid is built in memory and written once. By the formula below a height cannot leave -25.8
  // to 758.7, so the range -100..800 passed to open holds them all without touching an end.
  std::ostringstream out;
  out << "ncols " << kWidth << "\nnrows " << kHeight
      << "\nxllcorner 5.0\nyllcorner 45.0\ncellsize 0.001\nNODATA_value -9999\n";
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      // The marked corner is 30 columns by 25 rows at the top left, as ASC rows run from the top
      // down. It is smaller than one tile, so valid and no-data samples are mixed inside a single
      // chunk.
      if (x < 30 && y < 25) out << "-9999 ";
      else out << 300.0 + 200.0 * std::sin(x / 50.0) * std::cos(y / 40.0) + 0.37 * x - 0.21 * y << ' ';
    }
    out << '\n';
  }
  const fs::path path = dir / "dem.asc";
  test::write_file(path, out.str());
  return path;
}

// One combination of sample type and block layout. The strings go into the command line and the
// file name, and translate also compares them by value to choose its options.
struct Variant {
  const char* type;    // Int16 or Float32
  const char* blocks;  // tiles or strips
};

// Converts the grid with one codec and returns the path of the result. The checks here are EXPECT
// because an ASSERT needs a function returning void; after a failed conversion the path is still
// returned and the later open reports it.
fs::path translate(const test::ScratchDir& dir, const fs::path& asc, const Variant& v, const std::string& codec) {
  const bool tiled = std::string(v.blocks) == "tiles";
  // Neither layout divides the grid evenly. Tiles of 256 x 128 need 3 columns and 5 rows with
  // partly filled edges; strips of 37 rows give 17, the last holding 600 - 16 x 37 = 8 rows. As 37
  // is odd, factor 2 also averages pairs such as rows 36 and 37 across two strips.
  std::string options = tiled ? "-co TILED=YES -co BLOCKXSIZE=256 -co BLOCKYSIZE=128" : "-co BLOCKYSIZE=37";
  options += " -co COMPRESS=" + codec;
  // Predictor 3 is the floating-point one and does not apply to integers, which use horizontal
  // differencing, 2. Deflate and LZMA files get no predictor, so the ZSTD files also test that it
  // is undone.
  if (codec == "ZSTD") options += std::string(" -co PREDICTOR=") + (std::string(v.type) == "Float32" ? "3" : "2");
  // Type, layout and codec are all in the name, as in Int16-tiles-ZSTD.tif, so variants in one
  // directory do not overwrite each other.
  const fs::path out = dir / (std::string(v.type) + "-" + v.blocks + "-" + codec + ".tif");
  EXPECT_TRUE(test::run_command("gdal_translate -q -ot " + std::string(v.type) + " -a_srs EPSG:4326 " + options + " " +
                                test::shell_quote(asc.string()) + " " + test::shell_quote(out.string())));
  return out;
}

// Opens with the settings shared by most tests here: range -100..800, curve 1 and offset 0. A
// failure is recorded and gives a default PagedSource, so callers that need the TIFF check tiff()
// themselves.
PagedSource open(const fs::path& path, std::uint32_t factor) {
  auto source = open_paged_source(path, {-100.0, 800.0}, factor, 1.0f, 0, kSessionChunkBudget);
  EXPECT_TRUE(source.ok()) << path << ": " << (source.ok() ? "" : source.error());
  return source.ok() ? std::move(*source) : PagedSource{};
}

// Builds the same page from both sources and compares every level for exact float equality, with
// no tolerance. An ASSERT here leaves only this helper, so the calling test goes on with its next
// page.
void expect_same_page(PagedSource& library, PagedSource& stream, std::uint32_t px, std::uint32_t py,
                      const std::string& what) {
  auto a = build_source_page(library, px, py);
  auto b = build_source_page(stream, px, py);
  ASSERT_TRUE(a.ok()) << what << ": " << a.error();
  ASSERT_TRUE(b.ok()) << what << ": " << b.error();
  // The loop indexes both lists with one counter, so their lengths must agree first.
  ASSERT_EQ(a->levels.size(), b->levels.size());
  for (std::size_t l = 0; l < a->levels.size(); ++l) {
    EXPECT_EQ(a->levels[l].samples, b->levels[l].samples) << what << " page " << px << "," << py << " level " << l;
  }
}

// State of one bound scan. Members are initialised in declaration order, so progress has to stay
// below the three it is built from.
struct Scan {
  std::atomic<bool> cancel{false};
  std::uint32_t last = 0;
  SharedStatus status;
  PreparationProgress progress{cancel, last, status};
};

TEST(LibraryCompressedSource, PagesAndBoundsMatchTheDeflateFile) {
  // The tight and visibility layers are compared further down only where the reference has them,
  // so both switches are set before the first source is opened.
  ScopedEnv tight("BRELMANTO_TIGHT_BOUNDS", "on");
  ScopedEnv probe("BRELMANTO_VISIBILITY_PROBE", "on");
  test::ScratchDir dir;
  const fs::path asc = write_asc(dir);
  for (const Variant v : {Variant{"Int16", "tiles"}, Variant{"Int16", "strips"}, Variant{"Float32", "tiles"},
                          Variant{"Float32", "strips"}}) {
    // One reference per variant serves both codecs; only the compressed file under test is made
    // again.
    const fs::path reference = translate(dir, asc, v, "DEFLATE");
    for (const std::string codec : {"ZSTD", "LZMA"}) {
      const fs::path path = translate(dir, asc, v, codec);
      const std::string what = path.filename().string();
      // Sources are opened afresh for each factor, so layers left by the scan at factor 1 do not
      // reach factor 2.
      for (const std::uint32_t factor : {1u, 2u}) {
        PagedSource library = open(path, factor);
        PagedSource stream = open(reference, factor);
        ASSERT_NE(library.tiff(), nullptr) << what;
        ASSERT_NE(stream.tiff(), nullptr) << what;
        EXPECT_TRUE(library.tiff()->library) << what;  // the library really decodes this one
        EXPECT_FALSE(stream.tiff()->library) << what;
        EXPECT_EQ(library.no_data, stream.no_data) << what;
        EXPECT_EQ(library.level_width, stream.level_width) << what;
        EXPECT_EQ(library.level_height, stream.level_height) << what;

        // Pages built straight from the files, before any scan: every page of each.
        for (std::uint32_t py = 0; py * kPageCore < stream.level_height; ++py) {
          for (std::uint32_t px = 0; px * kPageCore < stream.level_width; ++px) {
            expect_same_page(library, stream, px, py, what);
          }
        }

        // The bound scan: coarse levels, tight pyramid, visibility layer and level grid.
        Scan a, b;
        // Each source has its own Scan, so progress and status of the two runs stay apart. The
        // coarse levels are the returned value, while the other layers are read from the source
        // afterwards.
        auto coarse_library = build_source_bounds(library, a.progress);
        auto coarse_stream = build_source_bounds(stream, b.progress);
        ASSERT_TRUE(coarse_library.ok()) << what << ": " << coarse_library.error();
        ASSERT_TRUE(coarse_stream.ok()) << what << ": " << coarse_stream.error();
        ASSERT_EQ(coarse_library->size(), coarse_stream->size());
        for (std::size_t l = 0; l < coarse_stream->size(); ++l) {
          EXPECT_EQ((*coarse_library)[l].samples, (*coarse_stream)[l].samples) << what << " coarse " << l;
        }
        // Equal presence is asserted first, so testing the stream's optional alone is enough
        // before both are dereferenced.
        ASSERT_EQ(library.tight_levels.has_value(), stream.tight_levels.has_value());
        if (stream.tight_levels) {
          for (std::size_t l = 0; l < stream.tight_levels->size(); ++l) {
            EXPECT_EQ((*library.tight_levels)[l].samples, (*stream.tight_levels)[l].samples) << what << " tight " << l;
          }
        }
        ASSERT_EQ(library.visibility_levels.has_value(), stream.visibility_levels.has_value());
        if (stream.visibility_levels) {
          for (std::size_t l = 0; l < stream.visibility_levels->size(); ++l) {
            EXPECT_EQ((*library.visibility_levels)[l].samples, (*stream.visibility_levels)[l].samples) << what;
          }
        }
        ASSERT_EQ(bool(library.level_grid), bool(stream.level_grid)) << what;
        if (stream.level_grid) {
          // The grids are dereferenced to compare their contents, as each source holds its own.
          EXPECT_EQ(*library.level_grid, *stream.level_grid) << what;
        }
      }
    }
  }
}

TEST(LibraryCompressedSource, TheWorkerReadsThroughItsOwnHandle) {
  test::ScratchDir dir;
  const fs::path asc = write_asc(dir);
  const Variant v{"Float32", "tiles"};
  const fs::path reference = translate(dir, asc, v, "DEFLATE");
  const fs::path path = translate(dir, asc, v, "ZSTD");
  auto spawned = spawn_source_worker(path, {-100.0, 800.0}, 1, 1.0f, 0, nullptr);
  // The result wraps an optional, so both layers are tested before the double dereference below.
  ASSERT_TRUE(spawned.ok() && spawned->has_value());
  SourceWorker worker = std::move(**spawned);
  // The render thread builds from its own handle meanwhile.
  PagedSource own = open(path, 1);
  // The worker gets three of the four pages and page (0, 0) is left to the local handle, so both
  // read the same file during the test. No reply is taken in between: the queue must accept all
  // three requests at once.
  for (PageKey key : {make_page_key(1, 0), make_page_key(0, 1), make_page_key(1, 1)}) {
    ASSERT_EQ(worker.requests.try_send(PageKey{key}), SendStatus::kSent);
  }
  auto own_page = build_source_page(own, 0, 0);
  ASSERT_TRUE(own_page.ok()) << own_page.error();
  PagedSource stream = open(reference, 1);
  auto expected = build_source_page(stream, 0, 0);
  ASSERT_TRUE(expected.ok());
  EXPECT_EQ(own_page->levels[0].samples, expected->levels[0].samples);
  // One receive for each request sent.
  for (int i = 0; i < 3; ++i) {
    auto reply = worker.replies.recv();
    ASSERT_TRUE(reply);
    ASSERT_TRUE(reply->result.ok()) << reply->result.error();
    // The expected page is chosen by the key in the reply, so the replies may come in any order.
    auto page = build_source_page(stream, page_key_x(reply->key), page_key_y(reply->key));
    ASSERT_TRUE(page.ok());
    EXPECT_EQ(reply->result->levels[0].samples, page->levels[0].samples);
  }
}

TEST(LibraryCompressedSource, DamagedChunksJpegAndRefusedLayouts) {
  test::ScratchDir dir;
  const fs::path asc = write_asc(dir);
  const fs::path path = translate(dir, asc, {"Int16", "tiles"}, "ZSTD");
  // Overwrite the middle of the file (chunk data, past the directory) with garbage.
  std::string bytes = test::read_file(path);
  // With more than 4096 bytes, the 512 overwritten from the middle on end before the end of the
  // file.
  ASSERT_GT(bytes.size(), 4096u);
  for (std::size_t i = bytes.size() / 2; i < bytes.size() / 2 + 512; ++i) bytes[i] = char(0xA5);
  const fs::path damaged = dir / "damaged.tif";
  test::write_file(damaged, bytes);
  PagedSource source = open(damaged, 1);
  std::string failure;
  // Which page the damaged chunk belongs to depends on the compressed sizes, so all four are tried
  // until one fails. If none did, failure would stay empty and the search below would find
  // nothing.
  for (std::uint32_t py = 0; py < 2 && failure.empty(); ++py) {
    for (std::uint32_t px = 0; px < 2 && failure.empty(); ++px) {
      auto page = build_source_page(source, px, py);
      if (!page.ok()) failure = page.error();
    }
  }
  EXPECT_NE(failure.find("解码失败"), std::string::npos) << failure;

  // A file cut short after it was opened: the chunks past its new end are refused in our words,
  // never with the library's count of bytes it could not read.
  const fs::path cut = dir / "cut.tif";
  test::write_file(cut, test::read_file(path));
  PagedSource shrinking = open(cut, 1);
  // The cut comes after the open, so the directory and chunk offsets were read while the file
  // still had its full length.
  fs::resize_file(cut, fs::file_size(cut) / 2);
  auto page = build_source_page(shrinking, 1, 0);  // the last rows: chunks at the end of the file
  ASSERT_FALSE(page.ok());
  EXPECT_NE(page.error().find("TIFF 分块数据超出文件范围"), std::string::npos) << page.error();

  // JPEG is lossy: its pages stay within a few grey levels of the Deflate file's.
  const fs::path byte_deflate = dir / "byte-deflate.tif", byte_jpeg = dir / "byte-jpeg.tif";
  for (const auto& [out, codec] : {std::pair{byte_deflate, "DEFLATE"}, std::pair{byte_jpeg, "JPEG"}}) {
    // Both files get the same 8-bit values, 400 becoming about 127.5 before rounding, so the
    // codec's own loss is the only difference between them.
    ASSERT_TRUE(test::run_command("gdal_translate -q -ot Byte -scale 0 800 0 255 -co TILED=YES -co COMPRESS=" +
                                  std::string(codec) + " " + test::shell_quote(asc.string()) + " " +
                                  test::shell_quote(out.string())));
  }
  auto jpeg = open_paged_source(byte_jpeg, {0, 255}, 1, 1.0f, 0, kSessionChunkBudget);
  auto deflate = open_paged_source(byte_deflate, {0, 255}, 1, 1.0f, 0, kSessionChunkBudget);
  ASSERT_TRUE(jpeg.ok()) << jpeg.error();
  ASSERT_TRUE(deflate.ok()) << deflate.error();
  EXPECT_TRUE(jpeg->tiff()->library);
  auto lossy = build_source_page(*jpeg, 1, 1);
  auto exact = build_source_page(*deflate, 1, 1);
  ASSERT_TRUE(lossy.ok()) << lossy.error();
  ASSERT_TRUE(exact.ok()) << exact.error();
  double worst = 0.0;
  for (std::size_t i = 0; i < exact->levels[0].samples.size(); ++i) {
    worst = std::max<double>(worst, std::abs(lossy->levels[0].samples[i] - exact->levels[0].samples[i]));
  }
  // Range 0..255 makes one grey level about 1/255 of the normalised height, so the worst sample
  // may be off by less than 12 levels.
  EXPECT_LT(worst, 12.0 / 255.0);

  // Multi-band files stay refused with the paged source's own message, whatever their compression.
  const fs::path rgb = dir / "rgb.tif";
  // Naming band 1 three times makes a three-band file from the single-band one.
  ASSERT_TRUE(test::run_command("gdal_translate -q -ot Byte -b 1 -b 1 -b 1 -co COMPRESS=ZSTD " +
                                test::shell_quote(path.string()) + " " + test::shell_quote(rgb.string())));
  auto refused = open_paged_source(rgb, {0, 255}, 1, 1.0f, 0, kSessionChunkBudget);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "源窗口目前仅支持单波段 DEM TIFF");
}

// A white-is-zero DEM reads the same through the library (ZSTD) as through the stream reader
// (Deflate): inverted, at import and when paged.
TEST(LibraryCompressedSource, WhiteIsZeroReadsInvertedLikeTheStreamReader) {
  test::ScratchDir dir;
  const fs::path asc = write_asc(dir);
  const fs::path stream = dir / "wiz-deflate.tif", library = dir / "wiz-zstd.tif";
  for (const auto& [out, codec] : {std::pair{stream, "DEFLATE"}, std::pair{library, "ZSTD"}}) {
    // Dropping the no-data tag makes -9999 an ordinary value: it scales to 0 and 800 to 65535. The
    // marked corner therefore takes part in the inversion check like every other sample.
    ASSERT_TRUE(test::run_command("gdal_translate -q -ot UInt16 -a_nodata none -scale -9999 800 0 65535 "
                                  "-co PHOTOMETRIC=MINISWHITE -co TILED=YES -co COMPRESS=" + std::string(codec) + " " +
                                  test::shell_quote(asc.string()) + " " + test::shell_quote(out.string())));
  }
  auto a = import_source(library);
  auto b = import_source(stream);
  ASSERT_TRUE(a.ok()) << a.error();
  ASSERT_TRUE(b.ok()) << b.error();
  // Import is compared first, range and heights exactly, then paging through separately opened
  // sources.
  EXPECT_EQ(a->elevation_range, b->elevation_range);
  EXPECT_EQ(a->heights, b->heights);

  PagedSource paged_library = open(library, 1);
  PagedSource paged_stream = open(stream, 1);
  ASSERT_NE(paged_library.tiff(), nullptr);
  EXPECT_TRUE(paged_library.tiff()->library);
  expect_same_page(paged_library, paged_stream, 1, 1, "white-is-zero");
}

}  // namespace
}  // namespace brelmanto
