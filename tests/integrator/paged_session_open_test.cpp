/*
 * Checks how a paged export opens its source file and keeps the bounds built from it. The file
 * tests write a small raster with GDAL, describe it as an import would, then change the file or
 * the description and read the error that open() returns. The bounds tests compare keys made from
 * an opened source and the file on disk. The PagedSessionGl tests run session creation on a GL
 * context, where renderer->paged_source carries the bounds from one create() call to the next.
 * They steer it by environment variables, which have to be removed after each test.
 */
#include "integrator/paged_session_open.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "core/status.h"
#include "export/export_report.h"
#include "import/georef.h"
#include "import/fixtures.h"
#include "import/tiff_stream.h"
#include "support/gl_test_context.h"
#include "support/renderer_fixture.h"
#include "viewport/gl_renderer.h"

namespace brelmanto {
namespace {

using testing::TempDir;

// Values climb by 1 and restart after 200 samples, so a grid of 200 or more samples spans first to
// first + 199: 40 x 30 from 100 gives 100 to 299. The cast widens w before the multiplication.
std::vector<double> ramp_values(std::uint32_t w, std::uint32_t h, double first) {
  std::vector<double> v(std::size_t(w) * h);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = first + double(i % 200);
  return v;
}

// A GeoTIFF written by gdal_translate from raw samples of `type`.
std::filesystem::path write_tiff(const TempDir& dir, const std::string& name, const std::string& type,
                                 std::uint32_t w, std::uint32_t h, const std::vector<double>& values,
                                 const std::string& options = "") {
  const auto raw = testing::write_envi(dir / (name + "-raw"), type, w, h, values);
  const auto target = dir / (name + ".tif");
  std::filesystem::remove(target);
  testing::translate(raw, target, "-of GTiff " + options);
  return target;
}

// Rewrites the file at `path` and dates the new file a second after the old one, however close
// together the two writes fall on the file system's clock.
template <typename Write>
void rewrite_later(const std::filesystem::path& path, Write write) {
  // Has to be read before write(), which replaces the file and its time.
  const auto before = std::filesystem::last_write_time(path);
  write();
  std::filesystem::last_write_time(path, before + std::chrono::seconds(1));
}

// The imported source as the import leaves it for a file: path, size, georeference of the file.
ElevationSource imported(const std::filesystem::path& path, std::uint32_t w, std::uint32_t h) {
  // elevation_range is left for the test to set, since some tests need it absent. After a failed
  // read the source still returns, without a georeference.
  ElevationSource s;
  s.path = path;
  s.source_width = w;
  s.source_height = h;
  auto tiff = TiffFile::open(path);
  EXPECT_TRUE(tiff.ok());
  if (tiff) {
    auto geo = read_geotiff_georeference(*tiff, path);
    EXPECT_TRUE(geo.ok());
    if (geo) s.georeference = *geo;
  }
  return s;
}

// The flag is fixed before the call, so this covers a cancel that is already requested, not one
// that arrives midway.
Result<PagedSource> open(const ElevationSource& source, bool cancelled = false) {
  std::atomic<bool> cancel{cancelled};
  RenderParams params = render_params_default();
  return open_session_source(source, params, 1, true, cancel);
}

TEST(PagedSessionSource, RefusesAChangedFile) {
  TempDir dir;
  const auto path = write_tiff(dir, "dem", "Float32", 40, 30, ramp_values(40, 30, 100), "-a_srs EPSG:4326 -a_ullr 10 50 14 47");
  ElevationSource source = imported(path, 40, 30);
  source.elevation_range = std::pair{100.0, 299.0};
  auto opened = open(source);
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_EQ(opened->width, 40u);
  EXPECT_EQ(opened->range_min, 100.0);
  EXPECT_EQ(opened->range_max, 299.0);
  EXPECT_EQ(opened->geo, 1u);

  // Same size, other georeference.
  write_tiff(dir, "dem", "Float32", 40, 30, ramp_values(40, 30, 100), "-a_srs EPSG:4326 -a_ullr 10 50 14 46");
  // Only the lower edge moved, from 47 to 46: a row now spans 4 / 30 of a degree instead of 3 /
  // 30. Size and samples are as before, so the refusal must come from the georeference.
  auto moved = open(source);
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error(), "源文件地理参考已改变，请重新导入");

  // A source imported without georeference whose file now has one.
  ElevationSource plain = source;
  plain.georeference.reset();
  auto gained = open(plain);
  ASSERT_FALSE(gained.ok());
  EXPECT_EQ(gained.error(), "源文件地理参考已改变，请重新导入");

  // Another size is reported before the georeference.
  write_tiff(dir, "dem", "Float32", 41, 30, ramp_values(41, 30, 100), "-a_srs EPSG:4326 -a_ullr 0 1 1 0");
  // Width 41 against 40 and the new georeference are both wrong here, and the size message has to
  // win.
  auto resized = open(source);
  ASSERT_FALSE(resized.ok());
  EXPECT_EQ(resized.error(), "源文件尺寸已改变，请重新导入");

  // The same for a PNG source, whose georeference comes from its sidecars.
  const auto raw = testing::write_envi(dir / "img-raw", "Byte", 20, 10, ramp_values(20, 10, 0));
  testing::translate(raw, dir / "img.png", "-of PNG");
  ElevationSource png;
  png.path = dir / "img.png";
  png.source_width = 20;
  png.source_height = 10;
  auto png_opened = open(png);
  ASSERT_TRUE(png_opened.ok()) << png_opened.error();
  EXPECT_TRUE(png_opened->whole_image);
  png.source_width = 21;
  auto png_resized = open(png);
  ASSERT_FALSE(png_resized.ok());
  EXPECT_EQ(png_resized.error(), "源文件尺寸已改变，请重新导入");
}

TEST(PagedSessionSource, PreconditionsAndCancellation) {
  TempDir dir;
  ElevationSource no_file;
  no_file.source_width = no_file.source_height = 4;
  auto missing = open(no_file);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "源精度导出缺少原始文件");

  ElevationSource gone;
  gone.path = dir / "gone.tif";
  // gone.tif does not exist, yet the cancel message comes back: the flag is looked at before the
  // file is opened. The same source without the flag then reports the missing file.
  auto cancelled = open(gone, true);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error(), "已取消导出");
  auto absent = open(gone);
  ASSERT_FALSE(absent.ok());
  EXPECT_NE(absent.error().find("(os error 2)"), std::string::npos) << absent.error();

  // A colour TIFF is not a DEM.
  const auto raw = testing::write_envi(dir / "rgb-raw", "Byte", 8, 8, ramp_values(8, 8, 0));
  testing::translate(raw, dir / "rgb.tif", "-b 1 -b 1 -b 1 -co PHOTOMETRIC=RGB");
  ElevationSource rgb = imported(dir / "rgb.tif", 8, 8);
  // With a range set, the refusal cannot come from a missing one.
  rgb.elevation_range = std::pair{0.0, 1.0};
  auto refused = open(rgb);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "源分页目前仅支持单波段 DEM TIFF");
}

TEST(PagedSessionSource, RangeOfASourceImportedWithoutOne) {
  TempDir dir;
  // 8-bit grey with value window (0.2, 0.8): the window mapped back to raw values.
  ElevationSource byte = imported(write_tiff(dir, "byte", "Byte", 16, 16, ramp_values(16, 16, 0)), 16, 16);
  // 0.2 * 255 = 51 and 0.8 * 255 = 204. 0.2f lies slightly above 0.2, and the exact comparison
  // below needs the mapping to end on 51, not 51.0000008.
  byte.value_window = {0.2f, 0.8f};
  auto opened = open(byte);
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_EQ(opened->range_min, 51.0);
  EXPECT_EQ(opened->range_max, 204.0);

  // A float TIFF has no window to map back.
  ElevationSource real = imported(write_tiff(dir, "real", "Float32", 16, 16, ramp_values(16, 16, 0)), 16, 16);
  auto refused = open(real);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "源高程范围缺失，请重新导入");

  // 32-bit unsigned samples are scanned, the no-data value left out.
  std::vector<double> values = ramp_values(16, 16, 1000);
  // 7 lies below the ramp of 1000 to 1199 and has to become the minimum. 4000000000 is the no-data
  // value; it fits 32 unsigned bits but not signed ones, and if counted it would replace 1199 as
  // the maximum.
  values[5] = 7;
  values[200] = 4000000000.0;
  ElevationSource wide =
      imported(write_tiff(dir, "wide", "UInt32", 16, 16, values, "-a_nodata 4000000000"), 16, 16);
  auto scanned = open(wide);
  ASSERT_TRUE(scanned.ok()) << scanned.error();
  EXPECT_EQ(scanned->range_min, 7.0);
  EXPECT_EQ(scanned->range_max, 1199.0);

  // Nothing but no-data: no range can be found.
  ElevationSource empty = imported(
      write_tiff(dir, "empty", "UInt32", 8, 8, std::vector<double>(64, 9.0), "-a_nodata 9"), 8, 8);
  auto nothing = open(empty);
  ASSERT_FALSE(nothing.ok());
  EXPECT_EQ(nothing.error(), "TIFF 不含有效高程样本");

  // The scan sees the cancel flag too.
  auto cancelled = open(wide, true);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error(), "已取消导出");
}

// tiff_range_from_window() has three outcomes: a range, a success holding no range, which leaves
// the range to a scan of the samples, and an error.
TEST(PagedSessionSource, WindowMappingRules) {
  using Range = std::optional<std::pair<double, double>>;
  auto r16 = tiff_range_from_window(16, true, {0.0f, 1.0f});
  ASSERT_TRUE(r16.ok());
  EXPECT_EQ(*r16, Range(std::pair{0.0, 65535.0}));
  auto r32 = tiff_range_from_window(32, true, {0.2f, 0.8f});
  ASSERT_TRUE(r32.ok());
  EXPECT_EQ(*r32, Range());  // scanned instead
  // The first three rows pair a valid window with a sample format that is not mapped; the last
  // three pair a usable format with a bad window. Ordered comparisons with NaN are false, so a
  // plain test for below 0 or above 1 would let the last row through.
  const struct {
    std::uint32_t bits;
    bool unsigned_samples;
    std::pair<float, float> window;
    const char* message;
  } refusals[] = {
      {8, false, {0.0f, 1.0f}, "源高程范围缺失，请重新导入"},
      {1, true, {0.0f, 1.0f}, "源高程范围缺失，请重新导入"},
      {64, true, {0.0f, 1.0f}, "源高程范围缺失，请重新导入"},
      {8, true, {-0.1f, 0.5f}, "源高程范围无效"},
      {8, true, {0.1f, 1.01f}, "源高程范围无效"},
      {16, true, {0.0f, std::numeric_limits<float>::quiet_NaN()}, "源高程范围无效"},
  };
  for (const auto& c : refusals) {
    auto r = tiff_range_from_window(c.bits, c.unsigned_samples, c.window);
    ASSERT_FALSE(r.ok()) << c.bits;
    EXPECT_EQ(r.error(), c.message) << c.bits;
  }
}

TEST(PagedSessionSource, PageCount) {
  // The counts fit pages of 512 x 512 with a partly filled page counted whole: 4096 / 512 = 8, so
  // 8 x 8 = 64, while column 4097 needs a ninth page.
  EXPECT_EQ(paged_page_count(4096, 4096), 64u);
  EXPECT_EQ(paged_page_count(4097, 512), 9u);
  EXPECT_EQ(paged_page_count(300, 300), 1u);
}

TEST(PagedSessionBounds, KeyFollowsTheFileAndHowItIsOpened) {
  TempDir dir;
  const auto path = write_tiff(dir, "dem", "Float32", 16, 16, ramp_values(16, 16, 0));
  ElevationSource source = imported(path, 16, 16);
  source.elevation_range = std::pair{0.0, 199.0};
  auto first = open(source);
  ASSERT_TRUE(first.ok()) << first.error();
  auto a = make_bounds_key(*first, path);
  auto b = make_bounds_key(*first, path);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_TRUE(bounds_keys_equal(*a, *b));

  // Edits one field in a copy of the key, so each call shows that this field alone is enough to
  // make keys differ.
  const auto changed = [&](auto edit) {
    SourceBoundsKey k = *a;
    edit(k);
    return !bounds_keys_equal(*a, k);
  };
  EXPECT_TRUE(changed([](SourceBoundsKey& k) { k.level_factor = 2; }));
  EXPECT_TRUE(changed([](SourceBoundsKey& k) { k.height_curve = 1.5f; }));
  EXPECT_TRUE(changed([](SourceBoundsKey& k) { k.range_max = 200.0; }));
  EXPECT_TRUE(changed([](SourceBoundsKey& k) { k.no_data = 0.0; }));
  EXPECT_TRUE(changed([](SourceBoundsKey& k) { k.path += "x"; }));
  // range_min is 0.0 in the key and -0.0 == 0.0 holds, so only a comparison of the bits tells them
  // apart.
  EXPECT_TRUE(changed([](SourceBoundsKey& k) { k.range_min = -0.0; }));  // bit for bit

  // With == a NaN no-data value would never equal itself, and such a source would have its bounds
  // rebuilt at each export.
  SourceBoundsKey nan_a = *a, nan_b = *a;
  nan_a.no_data = nan_b.no_data = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(bounds_keys_equal(nan_a, nan_b));

  // Rewriting the file (same size, new last-write time) gives another key.
  rewrite_later(path, [&] { write_tiff(dir, "dem", "Float32", 16, 16, ramp_values(16, 16, 0)); });
  // The opened source and the samples are the same; only the time on disk differs, which shows
  // that make_bounds_key() looks at the file itself.
  auto rewritten = make_bounds_key(*first, path);
  ASSERT_TRUE(rewritten.ok());
  EXPECT_FALSE(bounds_keys_equal(*a, *rewritten));

  auto missing = make_bounds_key(*first, dir / "gone.tif");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("(os error 2)"), std::string::npos);

  // Reuse needs an equal key and the layers the export asks for.
  CachedSourceBounds cached;
  // At first only the key is set, so each request for an extra layer fails. The layers added
  // further down are default objects: their presence counts here, not their content.
  cached.key = *a;
  EXPECT_FALSE(can_reuse_bounds(nullptr, *a, false, false));
  EXPECT_TRUE(can_reuse_bounds(&cached, *a, false, false));
  EXPECT_FALSE(can_reuse_bounds(&cached, *rewritten, false, false));
  EXPECT_FALSE(can_reuse_bounds(&cached, *a, true, false));
  EXPECT_FALSE(can_reuse_bounds(&cached, *a, false, true));
  EXPECT_FALSE(can_reuse_bounds(&cached, *a, false, false, true));
  cached.tight.emplace();
  cached.visibility.emplace();
  EXPECT_TRUE(can_reuse_bounds(&cached, *a, true, true));
  cached.contour = std::make_shared<ContourHeights>();
  EXPECT_TRUE(can_reuse_bounds(&cached, *a, true, true, true));
}

// Session opening on a real context. Preparation of the GPU side is made to refuse quickly, which
// shows that the bounds survive a failed preparation and serve the next export.
class PagedSessionGl : public ::testing::Test {
 protected:
  // Without a context the tests are skipped, not failed. TearDown still runs then, and unsetting a
  // variable that was never set does no harm.
  void SetUp() override {
    const std::string error = testing::ensure_gl_context();
    if (!error.empty()) GTEST_SKIP() << error;
    renderer = testing::make_probe_renderer(std::make_shared<testing::ProbeState>());
    ::setenv("BRELMANTO_RAYSTATE", "compute", 1);
    ::setenv("BRELMANTO_VISIBILITY_PROBE", "on", 1);
  }
  void TearDown() override {
    ::unsetenv("BRELMANTO_RAYSTATE");
    ::unsetenv("BRELMANTO_VISIBILITY_PROBE");
    ::unsetenv("BRELMANTO_QUERY_ONLY");
    ::unsetenv("BRELMANTO_INTEGRATOR");
  }
  Result<std::unique_ptr<PagedExportSession>> create(const ElevationSource& source, std::uint32_t& last,
                                                     RenderParams params = render_params_default()) {
    PreparationProgress progress{cancel, last, status};
    return create_paged_session(*renderer, source, params, 1, true, cancel, progress);
  }

  std::unique_ptr<GlRenderer> renderer;
  std::atomic<bool> cancel{false};
  SharedStatus status;
};

TEST_F(PagedSessionGl, BoundsAreBuiltOnceAndRebuiltAfterARewrite) {
  TempDir dir;
  const auto path = write_tiff(dir, "dem", "Float32", 40, 30, ramp_values(40, 30, 0));
  ElevationSource source = imported(path, 40, 30);
  source.elevation_range = std::pair{0.0, 199.0};

  // A refused switch combination leaves the cache untouched.
  ::setenv("BRELMANTO_QUERY_ONLY", "on", 1);
  std::uint32_t last = 0;
  ASSERT_FALSE(create(source, last).ok());
  EXPECT_EQ(renderer->paged_source, nullptr);
  ::unsetenv("BRELMANTO_QUERY_ONLY");

  EXPECT_FALSE(create(source, last).ok());
  EXPECT_EQ(last, 5u);
  // static_pointer_cast does no type check, so paged_source must hold CachedSourceBounds here.
  // Keeping held alive also stops its address from being reused, which the pointer comparisons
  // below depend on.
  auto held = std::static_pointer_cast<CachedSourceBounds>(renderer->paged_source);
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->coarse.size(), 2u);  // padded 64: levels of 2 x 2 and 1 x 1
  EXPECT_TRUE(held->visibility.has_value());
  EXPECT_FALSE(held->tight.has_value());

  // Same file: the same bounds serve again, progress jumps to 5.
  std::uint32_t second = 0;
  EXPECT_FALSE(create(source, second).ok());
  EXPECT_EQ(second, 5u);
  EXPECT_EQ(std::static_pointer_cast<CachedSourceBounds>(renderer->paged_source), held);

  // Rewritten file: scanned again.
  rewrite_later(path, [&] { write_tiff(dir, "dem", "Float32", 40, 30, ramp_values(40, 30, 0)); });
  EXPECT_FALSE(create(source, last).ok());
  auto rebuilt = std::static_pointer_cast<CachedSourceBounds>(renderer->paged_source);
  ASSERT_NE(rebuilt, nullptr);
  EXPECT_NE(rebuilt, held);

  // A replay integrator refused for its bounce count discards the bounds.
  ::setenv("BRELMANTO_INTEGRATOR", "replay", 1);
  RenderParams no_bounces = render_params_default();
  no_bounces.maxBounces = 0;
  auto replay = create(source, last, no_bounces);
  ASSERT_FALSE(replay.ok());
  EXPECT_EQ(replay.error(), "分页反弹次数无效");
  EXPECT_EQ(renderer->paged_source, nullptr);
  ::unsetenv("BRELMANTO_INTEGRATOR");
  // The refusal emptied the cache, but rebuilt kept the bounds alive. They are put back to give
  // the cancelled call below something to preserve.
  renderer->paged_source = rebuilt;

  // Cancelled before the source is opened: the cache stays as it was.
  cancel = true;
  auto cancelled = create(source, last);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error(), "已取消导出");
  EXPECT_EQ(std::static_pointer_cast<CachedSourceBounds>(renderer->paged_source), rebuilt);
}

TEST_F(PagedSessionGl, OpenedSessionDescribesThePagedSourceAndKeepsItsBounds) {
  ::unsetenv("BRELMANTO_RAYSTATE");
  ::unsetenv("BRELMANTO_VISIBILITY_PROBE");
  // The two switches from SetUp are removed first, since with them the GPU preparation refuses and
  // no session would open.
  TempDir dir;
  const auto path = write_tiff(dir, "dem", "Float32", 40, 30, ramp_values(40, 30, 0));
  ElevationSource source = imported(path, 40, 30);
  // The file starts at 0 but the recorded range starts at 10, so a range_min of 10 shows that the
  // recorded range is used instead of the samples.
  source.elevation_range = std::pair{10.0, 199.0};
  RenderParams params = render_params_default();
  params.maxBounces = 1;
  params.samples = 1;
  std::uint32_t last = 0;
  auto first = create(source, last, params);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ((*first)->source.range_min, 10.0);
  EXPECT_EQ((*first)->page_count, 1u);
  EXPECT_TRUE(renderer->paged_height);
  EXPECT_EQ(renderer->grid_width, 40u);
  EXPECT_EQ(renderer->height_texture_size, 64u);
  // The pair holds the minimum and the span, not the maximum: 199 - 10 = 189.
  EXPECT_EQ(*renderer->elevation, (std::pair{10.0, 189.0}));
  auto held = std::static_pointer_cast<CachedSourceBounds>(renderer->paged_source);
  ASSERT_NE(held, nullptr);
  // The session is handed over and may not be used after this. The bounds outlive it, as the
  // second create() shows by finding the same pointer.
  teardown_paged_session(*renderer, std::move(*first));

  std::uint32_t second_progress = 0;
  auto second = create(source, second_progress, params);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(second_progress, 5u);
  EXPECT_EQ(std::static_pointer_cast<CachedSourceBounds>(renderer->paged_source), held);
  teardown_paged_session(*renderer, std::move(*second));
}

TEST_F(PagedSessionGl, PagedSourceDescription) {
  PagedSource paged;
  paged.width = 1000;
  paged.height = 600;
  paged.level_width = 500;
  paged.level_height = 300;
  paged.padded_size = 512;
  ElevationSource imported_source;
  imported_source.value_window = {0.25f, 0.75f};
  // With no imported range the window gives the elevation at 100 per unit: minimum 0.25 * 100 = 25
  // and span (0.75 - 0.25) * 100 = 50.
  describe_paged_source(*renderer, imported_source, paged);
  ASSERT_TRUE(renderer->elevation.has_value());
  EXPECT_DOUBLE_EQ(renderer->elevation->first, 25.0);
  EXPECT_DOUBLE_EQ(renderer->elevation->second, 50.0);
  EXPECT_EQ(renderer->source_width, 1000u);
  EXPECT_EQ(renderer->grid_width, 500u);
  EXPECT_EQ(renderer->grid_height, 300u);
  EXPECT_FLOAT_EQ(renderer->height_unit, 100.0f);
  EXPECT_EQ(renderer->height_texture_size, 512u);
  // 512 = 2^9, so halving from level 0 reaches 1 x 1 at level 9.
  EXPECT_EQ(renderer->height_top_level, 9u);
  EXPECT_TRUE(renderer->paged_height);

  imported_source.elevation_range = std::pair{300.0, 200.0};  // inverted: no negative relief
  describe_paged_source(*renderer, imported_source, paged);
  // The span 200 - 300 = -100 is held at 0, while the minimum stays 300.
  EXPECT_EQ(*renderer->elevation, (std::pair{300.0, 0.0}));
}

}  // namespace
}  // namespace brelmanto
