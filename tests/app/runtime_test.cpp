/*
 * Drives the application through the headless shell, from the first renderer_init to the destroyed
 * window. A successful init leaves a viewport, a render thread and a shared handle in app.runtime,
 * and later commands find the renderer through that handle. The failing cases break one step of
 * the set-up and check that neither viewport nor handle remains. After shutdown the handle stays,
 * so commands can tell a stopped thread from a renderer that was never started. The last test
 * calls place_viewport with a bare channel in place of the render thread, so the messages
 * themselves can be read.
 */
#include "app/runtime.h"

#include <gtest/gtest.h>

#include <thread>

#include "app/commands.h"
#include "platform/headless_shell.h"
#include "support/wait.h"

namespace brelmanto {
namespace {

using nlohmann::json;

// The defaults match the client area set in SetUp. Tests replace one or both parts to provoke a
// particular refusal.
json init_args(json rect = json{{"x", 0}, {"y", 0}, {"width", 160}, {"height", 90}, {"visible", true}},
               json params = json{{"width", 160}, {"height", 90}, {"samples", 8}}) {
  return json{{"rect", rect}, {"params", params}};
}

class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shell.set_client_size(160, 90);
    install_app(app);
  }
  void TearDown() override { shell.destroy_main_window(); }

  json wait_ready() { return testing::wait_image_target(shell); }

  HeadlessShell shell;
  ScriptedFileDialogs dialogs;
  RecordingOpener opener;
  App app{shell, dialogs, opener};
};

TEST_F(RuntimeTest, StartsRendersToTheTargetAndPresentsAnImage) {
  auto info = shell.invoke("app_info");
  ASSERT_TRUE(info.ok());
  // Compares the serialized text, so the order of the members counts as well as their values.
  EXPECT_EQ(info->dump(), R"({"name":"Brelmanto","version":"0.2.0","rendererReady":false})");
  EXPECT_EQ(shell.invoke("renderer_status").error(), "渲染器尚未初始化");
  EXPECT_EQ(shell.invoke("renderer_pause", {{"paused", true}}).error(), "渲染器尚未初始化");

  auto first = shell.invoke("renderer_init", init_args());
  ASSERT_TRUE(first.ok()) << first.error();
  json s = wait_ready();
  ASSERT_TRUE(s["error"].is_null()) << s.dump();
  EXPECT_EQ(s["mapName"], "内置地形");
  EXPECT_EQ(s["samples"], 8);
  EXPECT_EQ((*shell.invoke("app_info"))["rendererReady"], true);

  // The frame covers the 160 x 90 client area and shows an image, not a flat colour.
  std::optional<Frame> frame;
  // The status can reach its target before a frame is available on the surface, so the frame is
  // polled for. peek_latest is stored by the condition itself and the last value is used below.
  testing::wait_until([&] { return (frame = shell.surface()->peek_latest()).has_value(); });
  EXPECT_EQ(frame->width, 160);
  EXPECT_EQ(frame->height, 90);
  // Pixels are four bytes each, and one colour byte of each pixel is enough here. The bounds start
  // reversed, so the first pixel sets both; a flat image would give a difference of 0.
  uint8_t lo = 255, hi = 0;
  for (std::size_t i = 0; i < frame->pixels.size(); i += 4) {
    lo = std::min(lo, frame->pixels[i + 1]);
    hi = std::max(hi, frame->pixels[i + 1]);
  }
  EXPECT_GT(hi - lo, 10);
  EXPECT_TRUE(shell.viewport_visible());

  // A second init checks its parameters and returns the status without sending anything.
  auto second = shell.invoke("renderer_init", init_args(json{{"x", 0}, {"y", 0}, {"width", 9}, {"height", 9}, {"visible", true}},
                                                       json{{"width", 200}, {"height", 100}, {"samples", 8}}));
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(shell.invoke("renderer_init", init_args(json::array({0, 0, 1, 1, true}), json{{"outputBitDepth", 12}})).error(),
            "输出位深仅支持8或16");

  // Preview of 4000 x 3000 comes back as PNG bytes. The render thread answers it after everything
  // sent before, so by then a resize the second init had sent would show in the status.
  auto png = shell.invoke("renderer_preview", {{"orthographic", false}, {"params", {{"width", 4000}, {"height", 3000}}}});
  EXPECT_EQ((*shell.invoke("renderer_status"))["width"], 160);
  ASSERT_TRUE(png.ok()) << png.error();
  ASSERT_TRUE(png->is_array());
  // A PNG has 8 signature bytes, then the length and type of IHDR, so the width is at bytes 16 to
  // 19 and the height at 20 to 23. The low two bytes suffice: 960 is 3 x 256 + 192. The requested
  // 4000 x 3000 was scaled by 0.24 to 960 x 720.
  ASSERT_GT(png->size(), 24u);
  EXPECT_EQ((*png)[1], 'P');
  EXPECT_EQ(((*png)[18].get<int>() << 8) | (*png)[19].get<int>(), 960);  // IHDR width
  EXPECT_EQ(((*png)[22].get<int>() << 8) | (*png)[23].get<int>(), 720);  // IHDR height
}

TEST_F(RuntimeTest, RefusedInitCreatesNothing) {
  // Both arguments are bad, and the answer names the rect. Arguments are therefore decoded before
  // the parameters are checked for allowed values.
  EXPECT_EQ(shell.invoke("renderer_init", init_args(json::object(), json{{"outputBitDepth", 12}})).error(),
            invalid_argument_message("renderer_init", "rect", "missing field `x`"));
  EXPECT_EQ(shell.invoke("renderer_init", init_args(json::array({0, 0, 10, 10}))).error(),
            invalid_argument_message("renderer_init", "rect",
                                     "invalid length 4, expected struct ViewportRect with 6 elements"));
  // Five elements are accepted although the struct has six, so the overlays may be left out. The
  // call gets as far as the bit depth check.
  EXPECT_EQ(shell.invoke("renderer_init", init_args(json::array({0, 0, 10, 10, true}), json{{"outputBitDepth", 12}})).error(),
            "输出位深仅支持8或16");
  EXPECT_FALSE(shell.viewport_exists());
  EXPECT_FALSE(current_renderer(app.runtime).ok());
}

TEST_F(RuntimeTest, ShutdownStopsTheThreadOnceAndRemovesTheViewport) {
  ASSERT_TRUE(shell.invoke("renderer_init", init_args()).ok());
  // Takes a share of the handle before the window goes, so the state the thread leaves behind can
  // be inspected.
  auto handle = *current_renderer(app.runtime);
  ASSERT_TRUE(wait_ready()["ready"] == true);
  shell.destroy_main_window();
  EXPECT_TRUE(handle->cancel->load());
  EXPECT_FALSE(handle->render_thread.has_value());
  EXPECT_FALSE(snapshot_status(*handle).ready);  // the thread has ended
  EXPECT_FALSE(shell.viewport_exists());
  // The answer is that the thread has stopped, not that the renderer is not initialised, because
  // the handle is still registered. For the same reason renderer_status succeeds below.
  EXPECT_EQ(shell.invoke("renderer_update", {{"params", json::object()}}).error(), "渲染线程已停止");
  // A second destroyed event finds nothing to do.
  on_window_event(app, WindowEvent::Destroyed);
  EXPECT_EQ(shell.invoke("renderer_status").ok(), true);
}

TEST_F(RuntimeTest, FailedSetUpAfterTheThreadStartedLeavesNothingRunning) {
  std::shared_ptr<SharedStatus> status;
  // Wraps the real start function to keep the thread's status. The failed init registers no
  // handle, so the test could not otherwise look at how the thread ended.
  app.start_render_thread = [&](RenderThreadSetup setup) {
    status = setup.env.status;
    return spawn_render_thread(std::move(setup));
  };
  shell.set_web_view_present(false);
  EXPECT_EQ(shell.invoke("renderer_init", init_args()).error(),
            web_view_missing_message(HeadlessShell::k_web_view_host_class));
  ASSERT_TRUE(status);
  RendererStatus s = status->copy();
  EXPECT_FALSE(s.ready);  // joined before the answer
  EXPECT_FALSE(shell.viewport_exists());
  EXPECT_FALSE(current_renderer(app.runtime).ok());

  // The next call runs the whole set-up again.
  shell.set_web_view_present(true);
  ASSERT_TRUE(shell.invoke("renderer_init", init_args()).ok());
  EXPECT_TRUE(current_renderer(app.runtime).ok());
}

TEST_F(RuntimeTest, AThreadThatCannotStartAnswersAndRemovesTheViewport) {
  app.start_render_thread = [](RenderThreadSetup) -> Result<std::thread> { return fail("Resource temporarily unavailable"); };
  EXPECT_EQ(shell.invoke("renderer_init", init_args()).error(), "启动渲染线程失败: Resource temporarily unavailable");
  EXPECT_FALSE(shell.viewport_exists());
}

TEST_F(RuntimeTest, QuickCommands) {
  EXPECT_EQ(*shell.invoke("ui_ready", {{"controlCount", 12}}), json(true));
  EXPECT_FALSE(shell.invoke("ui_ready", {{"controlCount", -1}}).ok());
  EXPECT_EQ(shell.invoke("no_such_command").error(), unknown_command_message("no_such_command"));
  EXPECT_EQ(shell.invoke("renderer_open_export", {{"directory", false}}).error(), "尚无成功导出的文件");

  auto dir = std::filesystem::temp_directory_path() / ("brelmanto-open-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    // Plays a finished export by writing its path under the mutex that guards it. The file out.png
    // is not created but its folder exists, so opening the file is refused and opening the folder
    // works.
    std::lock_guard lock(app.export_result.mutex);
    app.export_result.path = dir / "out.png";
  }
  EXPECT_EQ(shell.invoke("renderer_open_export", {{"directory", false}}).error(), "导出文件或目录已不存在");
  EXPECT_TRUE(shell.invoke("renderer_open_export", {{"directory", true}}).ok());
  ASSERT_EQ(opener.opened().size(), 1u);
  EXPECT_EQ(opener.opened()[0], dir);
  // The opener's own text is replaced by a fixed message for the page.
  opener.fail_with("no handler");
  EXPECT_EQ(shell.invoke("renderer_open_export", {{"directory", true}}).error(), "无法打开导出结果");
  std::filesystem::remove_all(dir);

  ASSERT_TRUE(shell.invoke("renderer_init", init_args()).ok());
  // Cancelling with no export running still succeeds, and it sets the shared cancel flag.
  EXPECT_EQ(*shell.invoke("renderer_cancel_export"), json(nullptr));
  EXPECT_TRUE((*current_renderer(app.runtime))->cancel->load());
  EXPECT_EQ(shell.invoke("renderer_export_preview_result").error(), "尚无成功导出结果");
  // Invokes each listed name without arguments. Other errors are expected here; what must not
  // happen is that a name in the list is unknown to the dispatcher.
  for (std::string_view name : command_names()) {
    auto r = shell.invoke(name);
    if (!r) {
      EXPECT_NE(r.error(), unknown_command_message(name)) << name;
    }
  }
}

TEST(ViewportPlacement, CoversTheClientAreaAndKeepsOnlyTheOverlays) {
  HeadlessShell shell;
  ASSERT_TRUE(shell.create_viewport({}).ok());
  ViewportWindow viewport;
  viewport.main_window = shell.main_window_state();
  auto [sender, receiver] = channel<RenderMessage>();
  // The position, size and visibility differ from what the client area gives, so the comparisons
  // show that the overlay is the one part taken over from the page.
  const ViewportRect page{40, 50, 300, 200, false, {{1, 2, 3, 4}}};
  // Takes one message from the queue, so each successful placement must be matched by one call. An
  // empty queue is recorded as a failure and gives a default rect instead of stopping the test.
  auto resize = [&]() -> ViewportRect {
    auto m = receiver.try_recv();
    EXPECT_TRUE(m.ok());
    return m ? std::get<RenderMessage::Resize>(m->payload).rect : ViewportRect{};
  };

  shell.set_client_size(1200, 800);
  ASSERT_TRUE(place_viewport(shell, viewport, sender, page).ok());
  EXPECT_EQ(resize(), (ViewportRect{0, 0, 1200, 800, true, {{1, 2, 3, 4}}}));
  EXPECT_TRUE(shell.viewport_visible());
  ASSERT_TRUE(place_viewport(shell, viewport, sender, page).ok());  // unchanged: sent again
  EXPECT_EQ(resize().width, 1200u);

  // Negative sizes are clamped to 0, and an area without extent makes the viewport invisible. The
  // resize is still sent, so the render thread learns of it too.
  shell.set_client_size(-5, 0);
  ASSERT_TRUE(place_viewport(shell, viewport, sender, page).ok());
  EXPECT_EQ(resize(), (ViewportRect{0, 0, 0, 0, false, {{1, 2, 3, 4}}}));
  EXPECT_FALSE(shell.viewport_visible());

  shell.set_web_view_present(false);
  EXPECT_EQ(place_viewport(shell, viewport, sender, page).error(),
            web_view_missing_message(HeadlessShell::k_web_view_host_class));
  // The failure came before the send, so the render thread is not told of a placement that did not
  // happen.
  EXPECT_EQ(receiver.queued(), 0u);

  shell.set_web_view_present(true);
  // Dropping the receiving end is what an ended render thread looks like to the sender.
  receiver.reset();
  EXPECT_EQ(place_viewport(shell, viewport, sender, page).error(), "渲染线程已停止");
}

}  // namespace
}  // namespace brelmanto
