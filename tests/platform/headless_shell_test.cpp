/*
 * Exercises the windowless shell and the viewport surface through their public calls. The shell
 * tests install a handler or listener, send commands and close requests, then check the returned
 * results and the recorded events. The surface tests pass frames from a presenting side to a
 * painting side, and check which frame survives, how often a paint is requested and that
 * presenting goes on during a paint.
 */
#include "platform/headless_shell.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace brelmanto {
namespace {

TEST(HeadlessShell, CommandsAnswerOnceFromAnyThreadAndUnknownNamesFail) {
  HeadlessShell shell;
  std::vector<std::thread> workers;
  // The returned bool says whether the name is known, not whether an answer exists yet: "later"
  // returns true before its thread has replied.
  shell.set_invoke_handler([&](Invocation& inv) {
    if (inv.command == "echo") {
      inv.reply(nlohmann::json{{"got", inv.args}});
      inv.reply(fail("second answer"));  // ignored
      return true;
    }
    if (inv.command == "later") {
      // The thread takes its own copy of reply, since inv is only borrowed for the handler call.
      // invoke("later") still returns that late answer, so it waits for the reply.
      workers.emplace_back([reply = inv.reply] { reply(fail("算不出来")); });
      return true;
    }
    return false;
  });

  auto echo = shell.invoke("echo", {{"a", 1}});
  ASSERT_TRUE(echo.ok());
  EXPECT_EQ(echo.value(), (nlohmann::json{{"got", {{"a", 1}}}}));

  auto none = shell.invoke("echo", nullptr);  // no arguments reach the handler as an empty object
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none.value()["got"], nlohmann::json::object());

  auto later = shell.invoke("later");
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error(), "算不出来");

  auto unknown = shell.invoke("nope");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), unknown_command_message("nope"));
  // A std::thread destroyed while joinable ends the program, so the workers are joined before the
  // vector goes.
  for (auto& t : workers) t.join();
}

TEST(HeadlessShell, DestroyNotifiesOnceAndStopsEvents) {
  HeadlessShell shell;
  std::vector<WindowEvent> seen;
  shell.add_window_event_listener([&](WindowEvent e) { seen.push_back(e); });
  ASSERT_TRUE(shell.emit("viewport-zoom", {{"delta", 1.0}}).ok());

  shell.set_page_prevents_close(true);
  // A page that prevents closing stops the request before listeners hear of it: not even
  // CloseRequested arrives.
  shell.request_close();
  EXPECT_FALSE(shell.main_window_destroyed());
  EXPECT_TRUE(seen.empty());

  shell.set_page_prevents_close(false);
  shell.request_close();
  // Asking again must not add a second Destroyed to the list.
  shell.destroy_main_window();
  EXPECT_EQ(seen, (std::vector<WindowEvent>{WindowEvent::CloseRequested, WindowEvent::Destroyed}));
  EXPECT_EQ(shell.run(), 0);  // returns at once after the window is gone
  EXPECT_FALSE(shell.emit("viewport-zoom", nullptr).ok());
  // The refused emit leaves no record, so the one event is from before the close.
  ASSERT_EQ(shell.events().size(), 1u);
  EXPECT_EQ(shell.events()[0].name, "viewport-zoom");
}

TEST(HeadlessShell, WebViewCheckNamesTheHostClass) {
  HeadlessShell shell;
  EXPECT_TRUE(shell.check_web_view_above_viewport().ok());
  shell.set_web_view_present(false);
  auto s = shell.check_web_view_above_viewport();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "未找到与原生视口同父的HeadlessWebView窗口");
}

TEST(ViewportSurface, PaintRequestsCoalesceUntilTheFrameIsTaken) {
  int requests = 0;
  ViewportSurface surface([&] { ++requests; });
  EXPECT_FALSE(surface.take_latest().has_value());
  EXPECT_FALSE(surface.frame_waiting());
  // The first present asks for a paint and the next four find one pending. Pixels run 0 to 4 and
  // serials 1 to 5, so the survivor has pixel 4 and serial 5.
  for (int i = 0; i < 5; ++i) surface.present(Frame{1, 1, 4, std::vector<uint8_t>(4, uint8_t(i))});
  EXPECT_EQ(requests, 1);
  EXPECT_TRUE(surface.frame_waiting());
  auto f = surface.take_latest();
  EXPECT_FALSE(surface.frame_waiting());
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->pixels[0], 4);  // the newest frame wins
  EXPECT_EQ(f->serial, 5u);
  surface.present(Frame{1, 1, 4, std::vector<uint8_t>(4, 9)});
  EXPECT_EQ(requests, 2);
  EXPECT_EQ(surface.recycle().pixels.size(), 4u);  // the replaced frame's buffer comes back
}

TEST(ViewportSurface, PresentNeverWaitsForAPaintInProgress) {
  ViewportSurface surface;
  surface.present(Frame{2, 2, 8, std::vector<uint8_t>(16, 1)});
  std::promise<void> painting, release;
  auto released = release.get_future().share();
  // The painter stays inside its paint until the presenter is done.
  std::thread painter([&] {
    surface.paint_latest([&](const Frame&) {
      painting.set_value();
      released.wait();
    });
  });
  // Without this wait the presents could finish before the paint begins, and the test would prove
  // nothing.
  painting.get_future().wait();
  // Presents that waited for the painter would never end: it is released only after them.
  auto presenter = std::async(std::launch::async, [&] {
    for (int i = 0; i < 50; ++i) surface.present(Frame{2, 2, 8, std::vector<uint8_t>(16, 2)});
  });
  presenter.get();
  release.set_value();
  painter.join();
  // One frame before the paint and 50 during it; frames replaced unseen count too.
  EXPECT_EQ(surface.presented_count(), 51u);
  EXPECT_EQ(surface.peek_latest()->pixels[0], 2);
}

}  // namespace
}  // namespace brelmanto
