/*
 * Runs the viewport render loop one turn at a time on the test's own thread, against a probe
 * renderer and a clock that moves only when the loop waits or a test sets it. Messages go in
 * through the fixture's sender, turn() takes them from the receiver, and results are read back
 * from loop->state, the renderer, the shared status and the one-shot replies. Drawing first needs
 * terrain, parameters and a visible rectangle, which start() sends. Two tests without the fixture
 * check the size and file-name helpers directly.
 */
#include "viewport/render_loop.h"

#include <gtest/gtest.h>

#include <chrono>

#include "app/start_terrain.h"
#include "support/renderer_fixture.h"
#include "import/raster.h"
#include "viewport/render_messages.h"

namespace brelmanto {
namespace {

using std::chrono::milliseconds;

// Bilinear views are held to a width of 960 and bicubic ones to 480, with the aspect ratio kept
// and no enlargement: 4000x100 scales by 0.24 to 960x24, while 400x300 and 1x1 pass unchanged.
TEST(RenderLoopScale, InteractiveSizes) {
  struct Case {
    uint32_t w, h;
    const char* surface;
    uint32_t iw, ih;
  } cases[] = {
      {1920, 1080, "bilinear", 960, 540}, {1920, 1080, "bicubic", 480, 270}, {400, 300, "bilinear", 400, 300},
      {1280, 720, "bilinear", 960, 540},  {4000, 100, "bilinear", 960, 24},   {1, 1, "bicubic", 1, 1},
  };
  for (const Case& c : cases) {
    RenderParams p = render_params_default();
    p.width = c.w;
    p.height = c.h;
    p.surface = c.surface;
    EXPECT_EQ(interactive_size(p), std::make_pair(c.iw, c.ih)) << c.w << "x" << c.h << " " << c.surface;
  }
}

TEST(RenderLoopScale, PreviewSizeAndTiffSources) {
  RenderParams p = preview_params(render_params_default(), 4000, 3000);
  EXPECT_EQ(p.width, 960u);
  EXPECT_EQ(p.height, 720u);
  EXPECT_EQ(p.samples, 4u);
  EXPECT_FALSE(p.grid);
  // Case does not matter, but there has to be a real extension: std::filesystem counts the leading
  // dot of ".tif" as part of the stem, so that name has no extension, just like "tif".
  ElevationSource s;
  for (auto [name, tiff] : std::initializer_list<std::pair<const char*, bool>>{
           {"a.TIF", true}, {"b.tiff", true}, {"c.png", false}, {".tif", false}, {"tif", false}}) {
    s.path = std::filesystem::path("/data") / name;
    EXPECT_EQ(source_is_tiff(s), tiff) << name;
  }
}

// A loop on the probe renderer with a fake clock: waits never block, they advance the clock.
class RenderLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing::make_probe_renderer(probe));
    // This renderer shares the probe state with the fixture, so probe->frames counts what the loop
    // draws.
    auto r = create_gl_renderer(render_thread_hooks(testing::probe_hooks(probe)));
    ASSERT_TRUE(r.ok()) << r.error();
    renderer = std::move(*r);
    // The fixture keeps a copy of s, and s itself dies when SetUp returns. That leaves the fixture
    // with the last sender, so resetting it disconnects the channel.
    auto [s, rx] = channel<RenderMessage>();
    sender = s;
    receiver = std::move(rx);
    window = std::make_shared<ViewportWindow>();
    window->main_window = std::make_shared<MainWindowState>();
    window->main_window->client_width = 64;
    window->main_window->client_height = 36;
    window->main_window->visible = true;
    window->visible = true;
    window->surface = std::make_shared<ViewportSurface>();
    RenderLoopEnv env;
    env.viewport = window;
    env.status = std::make_shared<SharedStatus>();
    env.cancel = std::make_shared<std::atomic<bool>>(false);
    env.redraw_pending = std::make_shared<std::atomic<bool>>(false);
    env.clock.now = [this] { return now; };
    // Time moves only when the queue is empty, and then by the whole limit. A received message or
    // a disconnected channel comes back at once with the clock unchanged.
    env.clock.wait = [this](RenderReceiver& rx, std::chrono::nanoseconds limit) -> RecvResult<RenderMessage> {
      auto got = rx.try_recv();
      if (!got && got.error() == RecvError::kEmpty) now += limit;
      return got;
    };
    loop = std::make_unique<ViewportRenderLoop>(*renderer, receiver, env);
  }
  // The loop draws with the fixture's renderer, so its present target and then the loop itself
  // have to go before the renderer does.
  void TearDown() override {
    loop->present_target.release();
    loop.reset();
    renderer.reset();
  }

  void send(RenderMessage m) { ASSERT_TRUE(sender.send(std::move(m))); }
  // Checks for errors only. The bool that a turn returns is dropped here, so a test about the loop
  // ending calls turn() itself.
  void turns(int n) {
    for (int i = 0; i < n; ++i) {
      auto go = loop->turn();
      ASSERT_TRUE(go.ok()) << go.error();
    }
  }
  // Equal arguments give equal parameters, which lets a test send an update that changes nothing.
  RenderParams small(uint32_t samples = 4) {
    RenderParams p = testing::small_params();
    p.samples = samples;
    return p;
  }
  // Start terrain, small parameters and a visible rectangle, handled.
  void start(uint32_t samples = 4) {
    send(RenderMessage{RenderMessage::ImportSource{start_terrain_source()}});
    send(RenderMessage{RenderMessage::SetParams{small(samples)}});
    send(RenderMessage{RenderMessage::Resize{ViewportRect{0, 0, 64, 36, true, {}}}});
    // One turn for each message. Nothing has been presented when start() returns, so tests can
    // count presents from 0.
    turns(3);
  }

  std::shared_ptr<testing::ProbeState> probe = std::make_shared<testing::ProbeState>();
  std::unique_ptr<GlRenderer> renderer;
  RenderSender sender;
  RenderReceiver receiver;
  std::shared_ptr<ViewportWindow> window;
  std::unique_ptr<ViewportRenderLoop> loop;
  // Read by the loop through env.clock.now, so a test can also assign to it and jump straight to a
  // deadline.
  SteadyTime now{std::chrono::seconds(1000)};
};

TEST_F(RenderLoopTest, SamplesToTheTargetPresentingEachSampleThenIdles) {
  start(4);
  ASSERT_TRUE(loop->is_drawable());
  // Each of these turns adds one sample and presents it, so both counts reach 4 together.
  turns(4);
  EXPECT_EQ(renderer->sample_count, 4u);
  EXPECT_EQ(loop->presents, 4u);
  EXPECT_EQ(window->surface->presented_count(), 4u);
  RendererStatus st = loop->env.status->copy();
  EXPECT_EQ(st.samples, 4u);
  EXPECT_EQ(st.targetSamples, 4u);
  EXPECT_EQ(st.mapName, "内置地形");
  EXPECT_EQ(st.mapWidth, 128u);
  // Idle: the redraw flag is cleared by each present; the window is refreshed every 0.5 s.
  loop->env.redraw_pending->store(true);
  turns(1);
  EXPECT_EQ(loop->presents, 4u);  // 250 ms waited, nothing due yet
  // The second wait brings the idle time to 2 x 250 = 500 ms, and the refresh falls due.
  turns(1);
  EXPECT_EQ(loop->presents, 5u);
  EXPECT_FALSE(loop->env.redraw_pending->load());
}

// Queued updates collapse into the last one: yaw runs from 10 to 100 and only 100 reaches the
// renderer. The settle deadline follows that update's own timestamp, now + 10 ms, plus the settle
// delay.
TEST_F(RenderLoopTest, TenQueuedUpdatesApplyOnlyTheNewest) {
  start(4);
  RenderParams p = small(4);
  for (int i = 1; i <= 10; ++i) {
    p.cameraYaw = 10.0f * i;
    send(RenderMessage{RenderMessage::Update{p, now + milliseconds(i)}});
  }
  // A message of another kind ends the run of updates. It has already left the channel by then, so
  // it is kept in held_message and the queue reads 0.
  send(RenderMessage{RenderMessage::Pause{true}});
  // A camera move is more than a display change, which is why the loop goes into its preview state
  // with a target of one sample.
  ASSERT_FALSE(differs_only_in_display(small(4), p));
  turns(1);
  EXPECT_EQ(loop->state.full_params.cameraYaw, 100.0f);
  EXPECT_EQ(renderer->params.cameraYaw, 100.0f);
  EXPECT_EQ(loop->state.settle_deadline, now + milliseconds(10) + kSettleDelay);
  EXPECT_TRUE(loop->state.preview);
  EXPECT_EQ(loop->state.target_samples, 1u);
  ASSERT_TRUE(loop->state.held_message.has_value());  // the Pause behind them waits for the next turn
  EXPECT_EQ(loop->state.held_message->kind(), RenderMessageKind::Pause);
  EXPECT_EQ(receiver.queued(), 0u);
}

TEST_F(RenderLoopTest, EqualUpdateChangesNothingAndDisplayOnlyUpdateKeepsReducedSizeAndDeadline) {
  start(4);
  turns(4);
  ASSERT_FALSE(loop->state.present_pending);
  // These values equal the ones in force, so no present is requested and no settle deadline
  // starts.
  send(RenderMessage{RenderMessage::Update{small(4), now}});
  turns(1);
  EXPECT_FALSE(loop->state.present_pending);
  EXPECT_FALSE(loop->state.settle_deadline.has_value());

  RenderParams p = small(4);
  p.width = 1280;
  p.height = 720;
  send(RenderMessage{RenderMessage::Update{p, now}});
  // Calling the handler directly instead of turn() keeps sampling out of the way, so the checks
  // see the state exactly as the message left it, with 0 samples.
  loop->handle_message(*receiver.try_recv()).value();
  // The renderer gets the interactive size, 1280x720 scaled by 0.75, while the status still
  // reports the full width of 1280 next to the preview width.
  EXPECT_EQ(renderer->params.width, 960u);
  EXPECT_EQ(renderer->params.height, 540u);
  const auto deadline = loop->state.settle_deadline;
  ASSERT_TRUE(deadline.has_value());
  RendererStatus st = loop->env.status->copy();
  EXPECT_TRUE(st.preview);
  EXPECT_EQ(st.previewWidth, 960u);
  EXPECT_EQ(st.width, 1280u);
  EXPECT_EQ(st.samples, 0u);

  RenderParams d = p;
  d.exposure = 2.0f;
  ASSERT_TRUE(differs_only_in_display(p, d));
  // Stamped 100 ms later, yet the deadline stays. A display-only change reaches the renderer at
  // the current reduced size and neither extends the settle wait nor ends the preview; a camera
  // change would move the deadline.
  send(RenderMessage{RenderMessage::Update{d, now + milliseconds(100)}});
  loop->handle_message(*receiver.try_recv()).value();
  EXPECT_EQ(renderer->params.width, 960u);
  EXPECT_EQ(renderer->params.exposure, 2.0f);
  EXPECT_EQ(loop->state.settle_deadline, deadline);
  EXPECT_TRUE(loop->state.preview);

  // Past the deadline the full size applies and accumulation restarts.
  now = *deadline;
  // The clock stands exactly at the deadline, and two turns are enough to leave the preview and
  // return to the target of 4 samples.
  turns(2);
  EXPECT_FALSE(loop->state.preview);
  EXPECT_EQ(renderer->params.width, 1280u);
  EXPECT_EQ(loop->state.target_samples, 4u);
}

TEST_F(RenderLoopTest, NotDrawableHandlesMessagesButDrawsNothing) {
  start(4);
  window->main_window->minimized = true;
  EXPECT_FALSE(loop->is_drawable());
  send(RenderMessage{RenderMessage::Redraw{}});
  RenderParams p = small(4);
  p.cameraYaw = 5;
  send(RenderMessage{RenderMessage::Update{p, now}});
  // More turns than messages, so the loop also runs with an empty queue. The explicit Redraw must
  // not cause a present either.
  turns(6);
  EXPECT_EQ(loop->state.full_params.cameraYaw, 5.0f);
  EXPECT_EQ(loop->presents, 0u);
  EXPECT_EQ(renderer->sample_count, 0u);
  EXPECT_TRUE(loop->state.settle_deadline.has_value());  // a settle waits until it can draw

  // The other reasons not to draw.
  window->main_window->minimized = false;
  EXPECT_TRUE(loop->is_drawable());
  window->visible = false;
  EXPECT_FALSE(loop->is_drawable());
  window->visible = true;
  // The window is visible and restored again at this point, so the zero width alone is what stops
  // drawing.
  send(RenderMessage{RenderMessage::Resize{ViewportRect{0, 0, 0, 36, true, {}}}});
  turns(1);
  EXPECT_FALSE(loop->is_drawable());
}

TEST_F(RenderLoopTest, PausedRefreshesAtMostEveryHalfSecond) {
  start(8);
  send(RenderMessage{RenderMessage::Pause{true}});
  turns(1);
  EXPECT_TRUE(loop->env.status->copy().paused);
  // A count of 0 still draws one sample, then nothing more.
  turns(2);
  EXPECT_EQ(renderer->sample_count, 1u);
  const auto first = loop->presents;
  const SteadyTime begin = now;
  // Forty waits of 250 ms make 10 s, which is what the lower bound of 9.9 checks.
  turns(40);  // every idle turn waits 250 ms on the fake clock
  EXPECT_EQ(renderer->sample_count, 1u);
  const double seconds = std::chrono::duration<double>(now - begin).count();
  EXPECT_GE(seconds, 9.9);
  const auto refreshes = loop->presents - first;
  // For 10 s the bounds are 10 / 0.5 + 1 = 21 refreshes at most and 13 - 1 = 12 at least. The 0.75
  // allows for a refresh that falls due after 0.5 s but is picked up one 250 ms turn later.
  EXPECT_LE(refreshes, static_cast<uint64_t>(seconds / 0.5) + 1);
  EXPECT_GE(refreshes, static_cast<uint64_t>(seconds / 0.75) - 1);
}

TEST_F(RenderLoopTest, DroppingEverySenderEndsTheLoopLikeShutdown) {
  start(4);
  send(RenderMessage{RenderMessage::Shutdown{}});
  auto go = loop->turn();
  ASSERT_TRUE(go.ok());
  // Ending is reported as a successful result holding false, not as an error, so a caller has to
  // check both.
  EXPECT_FALSE(*go);
  // No sender is left after this, and the disconnected channel gives the same false as Shutdown.
  sender.reset();
  auto end = loop->turn();
  ASSERT_TRUE(end.ok());
  EXPECT_FALSE(*end);
}

TEST_F(RenderLoopTest, PreviewRendersAtTheReducedSizeWithFourSamplesAndRestores) {
  start(4);
  // Finishes the view's own 4 samples first, so the count of 1 at the end shows that accumulation
  // was restarted after the preview.
  turns(4);
  RenderParams p = small(64);
  p.width = 4000;
  p.height = 3000;
  auto [reply, answer] = oneshot<Result<PreviewImage>>();
  const int frames_before = probe->frames;
  send(RenderMessage{RenderMessage::Preview{false, p, std::move(reply)}});
  turns(1);
  // The loop runs on this thread, so the reply can only be there once the turn above has finished.
  auto image = answer.recv();
  ASSERT_TRUE(image.has_value());
  ASSERT_TRUE(image->ok()) << image->error();
  // The request asks for 4000x3000 with 64 samples and gets the preview limits instead: a scale of
  // 0.24 gives 960x720, at 4 bytes per pixel.
  EXPECT_EQ((*image)->width, 960u);
  EXPECT_EQ((*image)->height, 720u);
  EXPECT_EQ((*image)->pixels.size(), 960u * 720u * 4u);
  // Four preview samples, then the view is back at its own size with one sample drawn.
  EXPECT_EQ(probe->frames - frames_before, 5);
  EXPECT_EQ(renderer->params.width, 64u);
  EXPECT_EQ(renderer->sample_count, 1u);
  EXPECT_TRUE(loop->state.present_pending);
}

TEST_F(RenderLoopTest, ExportsAnswerThroughTheJobAndRemember) {
  start(4);
  std::atomic<int> calls{0};
  // Stands in for the real export and writes no file. It succeeds with one pixel of value 7, or
  // fails for the GeoTIFF writer, so both outcomes can be told apart in the replies.
  loop->env.export_job = [&](GlRenderer&, const ElevationSource& s, const RenderParams& p, const std::filesystem::path&,
                             SharedStatus& status, std::atomic<bool>&, ExportWriter w) -> Result<PreviewImage> {
    ++calls;
    EXPECT_EQ(s.name, "内置地形");
    EXPECT_EQ(p.width, 64u);  // the held parameters when the request has none
    EXPECT_TRUE(status.copy().exporting);
    if (w == ExportWriter::GeoTiff) return fail("已取消 TIFF 导出");
    return PreviewImage{std::vector<uint8_t>(4, 7), 1, 1};
  };
  auto [r1, a1] = oneshot<Status>();
  send(RenderMessage{RenderMessage::ExportPng{ExportRequest{std::nullopt, "/tmp/x.png", std::move(r1)}}});
  turns(1);
  EXPECT_TRUE(a1.recv()->ok());
  // The job never touches the progress, so the 100 comes from the loop after a successful export.
  EXPECT_EQ(loop->env.status->copy().exportProgress, 100u);
  auto [r2, a2] = oneshot<Result<PreviewImage>>();
  send(RenderMessage{RenderMessage::ReadExportResult{std::move(r2)}});
  turns(1);
  EXPECT_EQ((*a2.recv())->pixels[0], 7);

  auto [r3, a3] = oneshot<Status>();
  send(RenderMessage{RenderMessage::ExportGeoTiff{ExportRequest{std::nullopt, "/tmp/x.tif", std::move(r3)}}});
  turns(1);
  // The job's error text reaches the requester unchanged, and the exporting flag is cleared on
  // failure too.
  EXPECT_EQ(a3.recv()->error(), "已取消 TIFF 导出");
  EXPECT_FALSE(loop->env.status->copy().exporting);
  auto [r4, a4] = oneshot<Result<PreviewImage>>();
  send(RenderMessage{RenderMessage::ReadExportResult{std::move(r4)}});
  turns(1);
  // The failed export also dropped the image remembered from the PNG export before it, so an older
  // result is not handed out as the latest one.
  EXPECT_EQ(a4.recv()->error(), "尚无成功导出结果");
  // Only the two exports ran the job; reading a result does not start another.
  EXPECT_EQ(calls, 2);
}

// After an export from the resident grid the height texture is as it was (no rebuild, nor of the walk
// textures made from it); after a paged one, which describes its own terrain, the imported one is back.
TEST_F(RenderLoopTest, OnlyAPagedExportBringsTheImportedTerrainBack) {
  start(4);
  turns(4);
  const std::uint64_t generation = renderer->height_generation;
  // Kept as a bare pointer for comparing identity: the renderer must still hold the very same
  // source object, not an equal copy.
  const ElevationSource* shown = renderer->height_source.get();
  bool paged = false;
  loop->env.export_job = [&](GlRenderer& r, const ElevationSource&, const RenderParams&, const std::filesystem::path&,
                             SharedStatus&, std::atomic<bool>&, ExportWriter) -> Result<PreviewImage> {
    // Imitates what a paged export leaves behind: the flag set and the grid size overwritten. The
    // loop has to undo both.
    if (paged) {
      r.paged_height = true;
      r.grid_width = r.grid_height = 7;
    }
    return PreviewImage{std::vector<uint8_t>(4, 7), 1, 1};
  };
  // The order matters because both passes compare with the generation taken before the loop. The
  // paged pass raises it by 1, so the resident pass has to run first.
  for (bool with_pages : {false, true}) {
    SCOPED_TRACE(with_pages);
    paged = with_pages;
    auto [reply, answer] = oneshot<Status>();
    send(RenderMessage{RenderMessage::ExportPng{ExportRequest{std::nullopt, "/tmp/x.png", std::move(reply)}}});
    turns(1);
    ASSERT_TRUE(answer.recv()->ok());
    EXPECT_FALSE(renderer->paged_height);
    EXPECT_EQ(renderer->grid_width, 128u);
    EXPECT_EQ(renderer->height_source.get(), shown);
    EXPECT_EQ(renderer->height_generation, with_pages ? generation + 1 : generation);
  }
}

TEST_F(RenderLoopTest, AnUpdateDuringABicubicSampleWaitsForItToBePresented) {
  RenderParams p = small(4);
  p.surface = "bicubic";  // 64 wide: strips of 32 rows, so a 36-row sample takes two steps
  send(RenderMessage{RenderMessage::ImportSource{start_terrain_source()}});
  send(RenderMessage{RenderMessage::SetParams{p}});
  send(RenderMessage{RenderMessage::Resize{ViewportRect{0, 0, 64, 36, true, {}}}});
  turns(3);
  // At 64x36 the view is already below the bicubic limit, so the preview keeps its size and the
  // sample still needs two strips.
  p.cameraYaw = 1;
  send(RenderMessage{RenderMessage::Update{p, now}});
  turns(1);
  ASSERT_TRUE(loop->state.preview);
  turns(1);  // the first strip is on its way
  ASSERT_TRUE(sample_in_progress(*renderer));

  // Cleared by hand so that the flag shows when the second update takes effect: it stays false
  // while the update is deferred and becomes true once it is applied.
  loop->state.present_pending = false;
  p.cameraYaw = 2;
  send(RenderMessage{RenderMessage::Update{p, now}});
  turns(1);
  // Applying the update now would restart accumulation and lose the strip already drawn, so it is
  // held until the sample is complete.
  EXPECT_TRUE(loop->state.interactive_deferred);
  EXPECT_FALSE(loop->state.present_pending);
  EXPECT_EQ(renderer->params.cameraYaw, 1.0f);  // still drawing the older frame

  const auto presents = loop->presents;
  // Strips finish on the GPU's time, not the loop's: the loop turns until the frame is shown.
  while (loop->presents == presents) turns(1);
  ASSERT_EQ(loop->presents, presents + 1);
  EXPECT_EQ(renderer->params.cameraYaw, 2.0f);  // applied right after that frame was shown
  EXPECT_FALSE(loop->state.interactive_deferred);
  EXPECT_TRUE(loop->state.present_pending);
}

// The failure travels in the reply while the turn itself succeeds, so a request made too early
// does not end the loop. Preview and export each have their own error text.
TEST_F(RenderLoopTest, WithoutAHeightSourceRequestsFailInsteadOfSpinning) {
  auto [reply, answer] = oneshot<Result<PreviewImage>>();
  send(RenderMessage{RenderMessage::Preview{true, std::nullopt, std::move(reply)}});
  turns(1);
  EXPECT_EQ(answer.recv()->error(), "尚未导入高度图");
  auto [r2, a2] = oneshot<Status>();
  send(RenderMessage{RenderMessage::ExportPng{ExportRequest{std::nullopt, "/tmp/x.png", std::move(r2)}}});
  turns(1);
  EXPECT_EQ(a2.recv()->error(), "尚无高度图");
}

TEST_F(RenderLoopTest, OrthographicPreviewFramesThePaddedOutputAndTheViewComesBack) {
  start(4);
  turns(4);
  RenderParams p = small(4);
  p.exportShadow = true;
  p.shadowPadding = 20;  // margin ceil(20% of 64) = 13 on every side
  auto [reply, answer] = oneshot<Result<PreviewImage>>();
  send(RenderMessage{RenderMessage::Preview{true, p, std::move(reply)}});
  turns(1);
  auto image = answer.recv();
  ASSERT_TRUE(image.has_value() && image->ok()) << (image ? image->error() : "");
  // The margin comes from the longer side and is added on both sides: 64 + 2 x 13 = 90 and 36 + 2
  // x 13 = 62.
  EXPECT_EQ((*image)->width, 90u);
  EXPECT_EQ((*image)->height, 62u);
  // The preview changes the tile mode, the orthographic window and the projection for its own
  // drawing; left in place, they would alter the next viewport frame.
  EXPECT_EQ(renderer->output_tile_mode, 0u);
  EXPECT_FALSE(renderer->ortho_window.has_value());
  EXPECT_EQ(renderer->params.projection, "perspective");

  // Above the limit of 200%, so the request is refused through its reply, and the loop that served
  // the valid preview carries on.
  p.shadowPadding = 500;
  auto [r2, a2] = oneshot<Result<PreviewImage>>();
  send(RenderMessage{RenderMessage::Preview{true, p, std::move(r2)}});
  turns(1);
  EXPECT_EQ(a2.recv()->error(), "阴影外扩范围必须在 1% 至 200% 之间");
}

}  // namespace
}  // namespace brelmanto
