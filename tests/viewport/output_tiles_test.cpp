/*
 * Takes a renderer through image read-back, tiled export and stretch priming, mostly with
 * accumulation values set by hand so that the expected pixels can be worked out. A tile request
 * picks the mode and rectangle, the accumulation holds the samples, the display pass turns them
 * into an image and a capture reads that image back. Sample count, capture flag, trace program and
 * stretch table live in the shared renderer and carry over from step to step, so the order of
 * calls within a test matters. Mode 1 tiles need a loaded terrain first.
 */
#include "viewport/output_tiles.h"

#include <gtest/gtest.h>

#include "display_fixture.h"
#include "viewport/stretch.h"

namespace brelmanto {
namespace {

using testing::Rgba;

struct OutputTilesTest : testing::DisplayFixture {
  // Wraps the shader hook so that each build records its mode and still returns the real text. The
  // old hook is copied first; calling through the member instead would make the new hook call
  // itself without end.
  void count_trace_builds() {
    auto inner = r->hooks.main_shader;
    r->hooks.main_shader = [this, inner](const RenderParams& p, std::uint32_t mode) {
      built_modes.push_back(mode);
      return inner(p, mode);
    };
  }
  std::vector<std::uint32_t> built_modes;
};

TEST_F(OutputTilesTest, ReadBackZeroesTransparentPixelsPutsTheTopRowFirstAndWritesLittleEndian) {
  RenderParams p = testing::small_params();
  p.outputBitDepth = 16;
  apply(p);
  set_accumulation([](std::uint32_t x, std::uint32_t y) {
    // The colour is not black, so zero bytes in the result can only come from the alpha of 0. Row
    // 35 is the last of 36 and becomes row 0 of the image that is read.
    if (y == 35 && x == 1) return Rgba{0.1f, 0.1f, 0.1f, 0.0f};  // top row: transparent
    if (y == 35) return Rgba{0.01f, 0.0f, 0.0f, 1.0f};            // top row
    return Rgba{0.0f, 0.01f, 0.0f, 1.0f};
  });
  display_pass(*r, false);
  for (unsigned bits : {8u, 16u}) {
    SCOPED_TRACE(bits);
    const auto img = read(bits);
    // Four channels of bits / 8 bytes each: 4 bytes per pixel at 8 bits and 8 at 16, so the image
    // takes 9216 or 18432 bytes.
    const std::size_t px = bits / 8 * 4;
    ASSERT_EQ(img.size(), 64u * 36 * px);
    EXPECT_NEAR(sample(img, bits, 0, 0, 0), testing::display_curve(0.01), testing::code_tolerance(bits));
    EXPECT_EQ(sample(img, bits, 0, 0, 1), 0.0);
    EXPECT_EQ(sample(img, bits, 0, 35, 0), 0.0);
    EXPECT_GT(sample(img, bits, 0, 35, 1), 0.2);
    // The transparent pixel is the second one in the first row, so its bytes start at offset px.
    for (std::size_t b = 0; b < px; ++b) EXPECT_EQ(img[px + b], 0) << "transparent pixel, byte " << b;
  }
  // (5 * 0.01)^(1/2.2) * 65535 = 16792 = 0x4198: low byte first.
  const auto wide = read(16);
  EXPECT_EQ(std::lround(testing::display_curve(0.01) * 65535), 0x4198);
  EXPECT_EQ(wide[1], 0x41);
  // The low byte may be off by 2 without touching the high byte: 0x4196 to 0x419A all begin with
  // 0x41.
  EXPECT_NEAR(wide[0], 0x98, 2);
}

TEST_F(OutputTilesTest, CaptureRunsTheDisplayOnlyWhenSamplesWereAddedOrAdjustmentsApply) {
  const auto grey = [](float v) { return [v](std::uint32_t, std::uint32_t) { return Rgba{v, v, v, 1.0f}; }; };
  set_accumulation(grey(0.01f));
  auto first = capture_image(*r, 8);
  ASSERT_TRUE(first.ok());
  EXPECT_NEAR(sample(*first, 8, 3, 3, 0), testing::display_curve(0.01), testing::code_tolerance(8));
  // The capture has used up the added samples, so it lowers the flag.
  EXPECT_FALSE(r->capture_needed);

  // No sample added since: a neutral capture reads the current display image as it is.
  set_accumulation(grey(0.02f));
  // Lowered by hand although the accumulation now holds 0.02. Getting the old image back shows
  // that the display pass was skipped.
  r->capture_needed = false;
  EXPECT_EQ(*capture_image(*r, 8), *first);
  r->capture_needed = true;
  EXPECT_NEAR(sample(*capture_image(*r, 8), 8, 3, 3, 0), testing::display_curve(0.02), testing::code_tolerance(8));

  // Active adjustments always run the export display, then restore the viewport display.
  RenderParams p = r->params;
  p.exposure = 2;
  apply(p);
  set_accumulation(grey(0.01f));
  r->capture_needed = false;
  auto bright = capture_image(*r, 8);
  ASSERT_TRUE(bright.ok());
  // Exposure 2 multiplies the displayed value by 2^2 = 4. Here 4 * 0.256 is about 1.02, so the
  // expected value is capped at 1.
  EXPECT_NEAR(sample(*bright, 8, 3, 3, 0), std::min(4 * testing::display_curve(0.01), 1.0), 2.0 / 255);
  EXPECT_NEAR(sample(read(8), 8, 3, 3, 0), testing::display_curve(0.01), testing::code_tolerance(8));
}

TEST_F(OutputTilesTest, GeoShadowExportKeepsTheMatteBlackAndRestoresTheView) {
  load_terrain();
  RenderParams p = testing::small_params();
  p.exportShadow = true;
  p.sceneBrightness = 50;
  apply(p);
  // The terrain grid is only 4 x 4. This window raises the limit to 64 x 36, so the tile below can
  // cover the whole frame.
  r->ortho_window = SourceWindow{0, 0, 64, 36};
  ASSERT_TRUE(begin_tile(*r, TileRequest{1, 0, 0, 64, 36}).ok());
  // A scene brightness of 50 does not by itself make the filter active; the same parameters do
  // once the second argument is true.
  EXPECT_TRUE(output_filter_active(r->params, true));
  EXPECT_FALSE(output_filter_active(r->params, false));
  set_accumulation([](std::uint32_t x, std::uint32_t) {
    return x < 32 ? Rgba{0.0f, 0.0f, 0.0f, 1.0f} : Rgba{0.01f, 0.01f, 0.01f, 1.0f};
  });
  auto img = capture_image(*r, 8);
  ASSERT_TRUE(img.ok());
  EXPECT_EQ(sample(*img, 8, 5, 5, 0), 0.0);  // empty matte stays exactly black
  // Brightness 50 adds 0.5 after the display curve, about 0.256 + 0.5 = 0.756. The black half
  // would become 0.5 the same way, which is what the view shows and the export must not.
  EXPECT_NEAR(sample(*img, 8, 40, 5, 0), testing::display_curve(0.01) + 0.5, testing::code_tolerance(8));
  EXPECT_NEAR(sample(read(8), 8, 5, 5, 0), 0.5, testing::code_tolerance(8));  // the view is graded, unmatted
}

TEST_F(OutputTilesTest, GeoTilesNeedATerrainAndARectangleInsideThePaddedOutput) {
  auto refused = begin_tile(*r, TileRequest{1, 0, 0, 4, 4});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "尚未导入高度图");

  load_terrain();  // a 4 x 4 grid
  // Without an ortho window the terrain grid is the limit, and 5 columns do not fit into 4.
  EXPECT_FALSE(begin_tile(*r, TileRequest{1, 0, 0, 5, 4}).ok());
  ASSERT_TRUE(begin_tile(*r, TileRequest{1, 0, 0, 4, 4}).ok());

  // The first two numbers are margins applied on both sides: 2 + 60 + 2 = 64 and 3 + 30 + 3 = 36.
  r->ortho_window = SourceWindow{2, 3, 60, 30};  // padded output 64 x 36
  ASSERT_TRUE(begin_tile(*r, TileRequest{1, 0, 0, 64, 36}).ok());
  set_accumulation([](std::uint32_t, std::uint32_t) { return Rgba{0.1f, 0.1f, 0.1f, 1.0f}; }, 3);
  // Each row breaks one rule: an empty side, a tile one step too far, or a huge offset. In 32 bits
  // 0xFFFFFFFF + 2 wraps round to 1, which would look as if it lay inside, so the range check has
  // to hold without wrapping.
  const TileRequest bad[] = {
      {1, 0, 0, 0, 10}, {1, 0, 0, 10, 0},           {1, 1, 0, 64, 36},
      {1, 0, 1, 64, 36}, {1, 0xFFFFFFFFu, 0, 2, 1}, {1, 0, 0xFFFFFFFFu, 1, 2},
  };
  for (const TileRequest& t : bad) {
    auto s = begin_tile(*r, t);
    ASSERT_FALSE(s.ok()) << t.x << "," << t.y << " " << t.width << "x" << t.height;
    EXPECT_EQ(s.error(), "正射分块范围无效");
  }
  // The 3 samples, the 64-wide window and mode 1 come from before the refused requests; a refusal
  // has to come before any change.
  EXPECT_EQ(r->sample_count, 3u);  // nothing changed
  EXPECT_EQ(r->geo_window->width, 64);
  EXPECT_EQ(r->output_tile_mode, 1u);
}

TEST_F(OutputTilesTest, TilesKeepOrResetTheAccumulationAndAModeChangeRebuildsTheTraceProgram) {
  load_terrain();
  count_trace_builds();
  // Sets the count to 3, so the next begin_tile shows whether it kept or dropped the samples.
  const auto accumulate = [&] {
    set_accumulation([](std::uint32_t, std::uint32_t) { return Rgba{0.1f, 0.1f, 0.1f, 1.0f}; }, 3);
  };
  accumulate();
  // The ortho window has to go even when the mode stays 0 and nothing else changes.
  r->ortho_window = SourceWindow{0, 0, 4, 4};
  // Mode 0 accepts the zero rectangle that mode 1 refuses.
  ASSERT_TRUE(begin_tile(*r, TileRequest{0, 0, 0, 0, 0}).ok());  // 0 -> 0
  EXPECT_EQ(r->sample_count, 3u);
  EXPECT_FALSE(r->ortho_window.has_value());
  EXPECT_TRUE(built_modes.empty());

  GLuint program = r->programs.trace;
  ASSERT_TRUE(begin_tile(*r, TileRequest{1, 0, 0, 2, 2}).ok());  // 0 -> 1
  EXPECT_EQ(built_modes, std::vector<std::uint32_t>{1});
  EXPECT_NE(r->programs.trace, program);
  EXPECT_EQ(r->sample_count, 0u);
  accumulate();
  ASSERT_TRUE(begin_tile(*r, TileRequest{1, 0, 0, 2, 2}).ok());  // same rectangle: kept
  EXPECT_EQ(r->sample_count, 3u);
  ASSERT_TRUE(begin_tile(*r, TileRequest{1, 2, 0, 2, 2}).ok());  // another: reset
  EXPECT_EQ(r->sample_count, 0u);
  EXPECT_EQ(built_modes.size(), 1u);

  // A program that fails to build leaves the mode and the program as they are.
  program = r->programs.trace;
  auto inner = r->hooks.main_shader;
  // The hook itself returns successfully and the error arises only when the text is compiled, so
  // the mode may not be stored before that step has passed.
  r->hooks.main_shader = [](const RenderParams&, std::uint32_t) -> Result<std::string> {
    return std::string("#version 330 compatibility\nvoid main(){ broken");
  };
  auto failed = begin_tile(*r, TileRequest{0, 0, 0, 0, 0});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().rfind("GLSL 编译失败: ", 0), 0u);
  EXPECT_EQ(r->output_tile_mode, 1u);
  EXPECT_EQ(r->programs.trace, program);

  r->hooks.main_shader = inner;
  accumulate();
  r->ortho_window = SourceWindow{0, 0, 4, 4};
  ASSERT_TRUE(begin_tile(*r, TileRequest{0, 0, 0, 0, 0}).ok());  // 1 -> 0
  EXPECT_EQ(r->output_tile_mode, 0u);
  EXPECT_EQ(r->sample_count, 0u);
  EXPECT_FALSE(r->ortho_window.has_value());
}

// The longer side becomes 256 and the other is scaled and rounded: 10 * 256 / 1000 = 2.56 gives 3,
// and 25.6 gives 26. Smaller results are raised to 2, as for 243600 x 1, and 0 x 0 gives 2 x 2
// rather than a division by zero.
TEST(PrimingSize, LongerSideBecomes256) {
  const std::array<std::uint32_t, 4> cases[] = {
      {1000, 10, 256, 3}, {10, 1, 256, 26}, {10, 1000, 3, 256}, {4000, 3000, 256, 192},
      {256, 256, 256, 256}, {0, 0, 2, 2},   {243600, 1, 256, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(priming_size(c[0], c[1]), (std::pair{c[2], c[3]})) << c[0] << "x" << c[1];
  }
}

struct PrimingTest : OutputTilesTest {
  // The base set-up has to run first, because load_terrain works on the fixture that it prepares.
  void SetUp() override {
    OutputTilesTest::SetUp();
    load_terrain();
    export_params = testing::small_params();
    export_params.stretchType = "minmax";
    // Samples and lod are set to values that priming must override: it runs with 4 samples at lod
    // 0.
    export_params.samples = 64;
    export_params.lod = 2;
  }
  RenderParams export_params;
  std::atomic<bool> cancel{false};
};

TEST_F(PrimingTest, NoStretchOnlyDropsTheTable) {
  // Plays the part of a table frozen by an earlier export. Left in place, it would still be there
  // for an export that wants no stretch.
  r->stretch_table_cache = identity_stretch_table(false);
  r->stretch_table_frozen = true;
  export_params.stretchType = "none";
  ASSERT_TRUE(prime_export_stretch(*r, export_params, 1000, 10, false, cancel, "已取消 PNG 导出").ok());
  EXPECT_FALSE(r->stretch_table_frozen);
  EXPECT_FALSE(r->stretch_table_cache.has_value());
  EXPECT_EQ(r->params, testing::small_params());  // the priming parameters were never applied
}

TEST_F(PrimingTest, CameraExportRendersTheSmallFrameAndFreezesTheTable) {
  // The camera tile and the random state are given values first, so the checks below can show that
  // priming clears one and reseeds the other.
  r->camera_tile = CameraTile{0, 0, 32, 32, 64, 64};
  r->rng = {1, 2, 3, 4};
  ASSERT_TRUE(prime_export_stretch(*r, export_params, 1000, 10, false, cancel, "已取消 PNG 导出").ok());
  EXPECT_EQ(r->params.width, 256u);
  EXPECT_EQ(r->params.height, 3u);
  EXPECT_EQ(r->params.samples, 4u);
  EXPECT_EQ(r->params.lod, 0);
  EXPECT_EQ(r->sample_count, 4u);
  EXPECT_EQ(state->frames, 4);
  EXPECT_FALSE(r->camera_tile.has_value());
  EXPECT_TRUE(r->stretch_table_frozen);
  ASSERT_TRUE(r->stretch_table_cache.has_value());
  const auto table = *r->stretch_table_cache;
  // The stream was reseeded: priming twice draws the same values.
  const auto after = r->rng;
  ASSERT_TRUE(prime_export_stretch(*r, export_params, 1000, 10, false, cancel, "已取消 PNG 导出").ok());
  EXPECT_EQ(r->rng, after);

  // Tiles reset the accumulation and switch to export displays: the frozen table stays.
  ASSERT_TRUE(update_params(*r, export_params).ok());
  // The new red image would lead to other limits if the table were computed again. It must stay,
  // so that all tiles of an export share one stretch.
  reset_accumulation(*r);
  set_accumulation([](std::uint32_t, std::uint32_t) { return Rgba{0.3f, 0.0f, 0.0f, 1.0f}; });
  ASSERT_TRUE(capture_image(*r, 8).ok());
  EXPECT_EQ(*r->stretch_table_cache, table);
}

TEST_F(PrimingTest, GeoExportPrimesTheWholePaddedOutput) {
  // With margins the output is 10 + 200 + 10 = 220 by 5 + 100 + 5 = 110, and its priming size is
  // 256 by 110 * 256 / 220 = 128.
  r->ortho_window = SourceWindow{10, 5, 200, 100};
  ASSERT_TRUE(prime_export_stretch(*r, export_params, 220, 110, true, cancel, "已取消 TIFF 导出").ok());
  EXPECT_EQ(r->output_tile_mode, 1u);
  EXPECT_EQ(r->geo_window->width, 220);
  EXPECT_EQ(r->geo_window->height, 110);
  EXPECT_EQ(r->params.width, 256u);
  EXPECT_EQ(r->params.height, 128u);
  EXPECT_TRUE(r->stretch_table_frozen);

  // One column more than the padded output. The refusal must also leave the table from the first
  // run unfrozen.
  auto outside = prime_export_stretch(*r, export_params, 221, 110, true, cancel, "已取消 TIFF 导出");
  ASSERT_FALSE(outside.ok());
  EXPECT_EQ(outside.error(), "正射分块范围无效");
  EXPECT_FALSE(r->stretch_table_frozen);
}

TEST_F(PrimingTest, CancellationStopsBeforeTheTableFreezes) {
  cancel = true;
  // The flag is already set before the call, yet the parameters are applied first; cancellation
  // takes effect after that and before the freeze.
  auto s = prime_export_stretch(*r, export_params, 64, 64, false, cancel, "已取消 PNG 导出");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "已取消 PNG 导出");
  EXPECT_FALSE(r->stretch_table_frozen);
  EXPECT_EQ(r->params.width, 256u);  // the priming parameters stay applied
}

TEST_F(PrimingTest, APagedSessionIntegratesEverySampleAndTheSurface) {
  std::vector<std::pair<std::string, std::uint64_t>> calls;
  PagedPrimer session;
  session.before_sample = [&](std::uint32_t n) { calls.emplace_back("before", n); };
  session.after_sample = [&](std::uint64_t pixels) { calls.emplace_back("after", pixels); };
  // Records the sample count without advancing it. The surface call still sees 4, so the counting
  // is done by the priming code and not by the session.
  session.integrate_work_block = [&](GlRenderer& g, const std::atomic<bool>&, bool surface) -> Status {
    calls.emplace_back(surface ? "surface" : "sample", g.sample_count);
    return {};
  };
  ASSERT_TRUE(prime_export_stretch(*r, export_params, 64, 32, false, cancel, "已取消 PNG 导出", &session).ok());
  // Four samples with before, sample and after make 12 calls, and one surface pass at the end
  // makes 13.
  ASSERT_EQ(calls.size(), 13u);
  EXPECT_EQ(calls[0], (std::pair<std::string, std::uint64_t>{"before", 0}));
  EXPECT_EQ(calls[1], (std::pair<std::string, std::uint64_t>{"sample", 0}));
  // 64 x 32 is primed at 256 x 128, and the session is told that pixel count after each sample.
  EXPECT_EQ(calls[2], (std::pair<std::string, std::uint64_t>{"after", 256 * 128}));
  EXPECT_EQ(calls[12], (std::pair<std::string, std::uint64_t>{"surface", 4}));
  EXPECT_EQ(state->frames, 0);  // no viewport samples
  EXPECT_TRUE(r->surface_pass_done);
  EXPECT_TRUE(r->stretch_table_frozen);

  // An error from the session has to end the priming and reach the caller with its text unchanged.
  session.integrate_work_block = [](GlRenderer&, const std::atomic<bool>&, bool) -> Status {
    return fail("源分页导出工作块过大");
  };
  auto s = prime_export_stretch(*r, export_params, 64, 32, false, cancel, "已取消 PNG 导出", &session);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "源分页导出工作块过大");
}

TEST(ExportAdjustText, WrapsTheDisplayOnceAndEndsWithTheEntry) {
  const std::string text = export_adjust_text();
  // The text stops right after the opening brace of main, so whatever is appended becomes the
  // body.
  EXPECT_EQ(text.substr(text.size() - std::string_view("void main(){\n").size()), "void main(){\n");
  const std::string wrapped = build_export_adjust_shader(build_display_shader(1));
  EXPECT_NE(wrapped.find("uniform int output_filter_enabled;uniform int export_shadow_matte;"), std::string::npos);
  EXPECT_NE(wrapped.find("if(output_filter_enabled!=0)gl_FragColor.rgb=output_filter(gl_FragColor.rgb);"),
            std::string::npos);
}

}  // namespace
}  // namespace brelmanto
