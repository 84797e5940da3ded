// Window controls with a window manager running (Xvfb alone has none: maximise and minimise would
// do nothing there). The test starts xfwm4 itself.
#include "app/app_config.h"
#include "platform/gtk_shell.h"

#include <gtest/gtest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <sys/wait.h>

#include <csignal>
#include <chrono>
#include <filesystem>

#include "desktop/main_loop.h"

namespace brelmanto {
namespace {

GPid g_window_manager = 0;

using desktop_testing::pump;
using desktop_testing::run_until;

TEST(WindowControls, MinimiseMaximiseAndCloseFromThePage) {
  ASSERT_NE(g_window_manager, 0) << "xfwm4 did not start";
  GtkShellOptions o;
  o.config = build_app_context();
  o.website_data_dir = (std::filesystem::temp_directory_path() / ("brelmanto-wm-" + std::to_string(getpid()))).string();
  o.assets = [](std::string_view path) -> Result<std::optional<ServedAsset>> {
    if (path == "/index.html")
      return std::optional<ServedAsset>(ServedAsset{"text/html", "<!doctype html><body></body>"});
    return std::optional<ServedAsset>();
  };
  auto shell = make_gtk_shell(std::move(o));
  std::vector<nlohmann::json> answers;
  shell->set_invoke_handler([&](Invocation& inv) {
    if (inv.command != "report") return false;
    answers.push_back(inv.args);
    inv.reply(nlohmann::json(nullptr));
    return true;
  });
  int destroyed = 0;
  shell->add_window_event_listener([&](WindowEvent e) { destroyed += e == WindowEvent::Destroyed; });
  auto state = shell->main_window_state();
  auto* view = WEBKIT_WEB_VIEW(gtk_shell_parts(*shell).web_view);
  auto page = [&](const std::string& op) {
    // Runs a window operation from the page and reports what isMaximized says afterwards.
    std::string js = "(async () => { const w = window.__BRELMANTO_SHELL__.window.getCurrentWindow(); await w." + op +
                     "(); await window.__BRELMANTO_SHELL__.core.invoke('report', {maximized: await w.isMaximized()}); })()";
    std::size_t before = answers.size();
    webkit_web_view_evaluate_javascript(view, js.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    // A closed window reports nothing more.
    run_until([&] { return answers.size() > before || destroyed > 0; });
  };
  run_until([&] { return state->visible && state->client_width == 1200 && !webkit_web_view_is_loading(view); });

  page("toggleMaximize");
  // The window-state change can arrive before the larger allocation: wait for both.
  run_until([&] { return state->maximized.load() && state->client_width > 1200; });
  page("isFullscreen");
  EXPECT_EQ(answers.back()["maximized"], true);
  EXPECT_GT(state->client_width, 1200);
  page("toggleMaximize");
  run_until([&] { return !state->maximized && state->client_width == 1200; });
  page("isFullscreen");  // the page sees the settled state
  EXPECT_EQ(answers.back()["maximized"], false);

  page("minimize");
  run_until([&] { return state->minimized.load(); });
  gtk_window_present(GTK_WINDOW(gtk_shell_parts(*shell).window));
  run_until([&] { return !state->minimized; });

  // The window cannot be dragged smaller than its minimum by the window manager either: once the
  // window has shrunk, it is at its minimum.
  gtk_window_resize(GTK_WINDOW(gtk_shell_parts(*shell).window), 300, 200);
  run_until([&] { return state->client_width < 1200; });
  EXPECT_GE(state->client_width, 800);
  EXPECT_GE(state->client_height, 580);

  page("close");
  run_until([&] { return destroyed == 1; });
  EXPECT_EQ(shell->run(), 0);
}

TEST(WindowControls, TitleStripDoubleClickTogglesOnce) {
  ASSERT_NE(g_window_manager, 0) << "xfwm4 did not start";
  GtkShellOptions o;
  o.config = build_app_context();
  o.website_data_dir = (std::filesystem::temp_directory_path() / ("brelmanto-wm-" + std::to_string(getpid()))).string();
  // A title strip as the page has it: the drag-region attribute, and its own double-click handler.
  o.assets = [](std::string_view path) -> Result<std::optional<ServedAsset>> {
    if (path == "/index.html")
      return std::optional<ServedAsset>(ServedAsset{
          "text/html", "<!doctype html><link rel=stylesheet href=./style.css><div class=strip data-brelmanto-drag-region>"
                       "</div><script type=module src=./main.js></script>"});
    if (path == "/style.css")
      return std::optional<ServedAsset>(ServedAsset{"text/css", ".strip{position:fixed;top:0;left:0;right:0;height:32px}"});
    if (path == "/main.js")
      return std::optional<ServedAsset>(ServedAsset{
          "text/javascript",
          "const w = window.__BRELMANTO_SHELL__.window.getCurrentWindow();"
          "document.querySelector('.strip').addEventListener('dblclick', () => w.toggleMaximize());"
          // The width the page has been laid out at, after a frame and after each resize.
          "const ready = () => window.__BRELMANTO_SHELL__.core.invoke('ready', {width: innerWidth});"
          "requestAnimationFrame(ready);"
          "addEventListener('resize', () => requestAnimationFrame(ready));"});
    return std::optional<ServedAsset>();
  };
  auto shell = make_gtk_shell(std::move(o));
  int page_width = 0;
  shell->set_invoke_handler([&](Invocation& inv) {
    if (inv.command == "ready") page_width = inv.args.value("width", 0);
    inv.reply(nlohmann::json(nullptr));
    return true;
  });
  auto state = shell->main_window_state();
  // The page has drawn a frame at the window's width: a click on the strip reaches it.
  run_until([&] { return page_width == 1200 && state->visible && state->client_width == 1200; });

  // Two quick clicks on the strip, delivered to the web view as GTK would deliver them: maximised
  // once, and it stays so.
  GtkWidget* view = GTK_WIDGET(gtk_shell_parts(*shell).web_view);
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default()));
  guint32 time = 1000;
  auto button = [&](GdkEventType type, double x, double y) {
    GdkEvent* e = gdk_event_new(type);
    e->button.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(view)));
    e->button.send_event = TRUE;
    e->button.time = time += 40;
    e->button.x = x;
    e->button.y = y;
    e->button.x_root = x;
    e->button.y_root = y;
    e->button.button = 1;
    e->button.state = type == GDK_BUTTON_RELEASE ? GDK_BUTTON1_MASK : 0;
    gdk_event_set_device(e, pointer);
    gtk_main_do_event(e);
    gdk_event_free(e);
    pump(std::chrono::milliseconds(30));
  };
  for (int i = 0; i < 2; ++i) {
    button(GDK_BUTTON_PRESS, 400, 10);
    button(GDK_BUTTON_RELEASE, 400, 10);
  }
  run_until([&] { return state->maximized.load(); });
  pump(std::chrono::milliseconds(800));
  EXPECT_TRUE(state->maximized) << "a double click toggled maximise twice";
  shell->destroy_main_window();
}

}  // namespace
}  // namespace brelmanto

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "no display: run under xvfb-run -a\n");
    return 1;
  }
  gchar* wm_argv[] = {const_cast<gchar*>("xfwm4"), const_cast<gchar*>("--compositor=off"), nullptr};
  if (g_spawn_async(nullptr, wm_argv, nullptr, GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                                          G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
                    nullptr, nullptr, &brelmanto::g_window_manager, nullptr)) {
    // Until the window manager has taken the screen, or has ended without.
    GdkScreen* screen = gdk_screen_get_default();
    bool up = false;
    brelmanto::run_until([&] {
      up = std::string(gdk_x11_screen_get_window_manager_name(screen)) != "unknown";
      return up || waitpid(brelmanto::g_window_manager, nullptr, WNOHANG) == brelmanto::g_window_manager;
    });
    if (!up) brelmanto::g_window_manager = 0;
  }
  int rc = RUN_ALL_TESTS();
  std::error_code ignored;
  std::filesystem::remove_all(std::filesystem::temp_directory_path() / ("brelmanto-wm-" + std::to_string(getpid())), ignored);
  if (brelmanto::g_window_manager) {
    kill(brelmanto::g_window_manager, SIGTERM);
    g_spawn_close_pid(brelmanto::g_window_manager);
  }
  return rc;
}
