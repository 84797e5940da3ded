#pragma once
// Runs the desktop application in the test process: the same set-up as the program, with scripted
// file dialogs, a private website-data folder, a way to run script in the page and to read its
// answer, and screenshots of the main window.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <webkit2/webkit2.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "app/desktop_app.h"
#include "desktop/main_loop.h"
#include "platform/gtk_shell.h"

namespace brelmanto::desktop_testing {

using namespace std::chrono_literals;

// An RGB screenshot of the main window.
class Screenshot {
 public:
  explicit Screenshot(GdkPixbuf* pixbuf) : pixbuf_(pixbuf) {}
  ~Screenshot() {
    if (pixbuf_) g_object_unref(pixbuf_);
  }
  Screenshot(const Screenshot&) = delete;
  Screenshot& operator=(const Screenshot&) = delete;
  Screenshot(Screenshot&& o) noexcept : pixbuf_(o.pixbuf_) { o.pixbuf_ = nullptr; }

  bool ok() const { return pixbuf_ != nullptr; }
  int width() const { return gdk_pixbuf_get_width(pixbuf_); }
  int height() const { return gdk_pixbuf_get_height(pixbuf_); }
  std::array<int, 3> pixel(int x, int y) const {
    const guchar* p = gdk_pixbuf_get_pixels(pixbuf_) + y * gdk_pixbuf_get_rowstride(pixbuf_) +
                      x * gdk_pixbuf_get_n_channels(pixbuf_);
    return {p[0], p[1], p[2]};
  }
  // Saved when the variable is set, for a person to look at.
  void save_if_asked(const char* variable) const {
    if (const char* out = std::getenv(variable)) gdk_pixbuf_save(pixbuf_, out, "png", nullptr, nullptr);
  }

 private:
  GdkPixbuf* pixbuf_;
};

class DesktopHarness {
 public:
  // Targets of sampling are brought down to this many samples, so a full image takes seconds on a
  // software renderer; everything else the page sends goes through unchanged.
  static constexpr int k_sample_cap = 6;

  explicit DesktopHarness(std::filesystem::path data_dir) {
    DesktopAppOptions options;
    options.website_data_dir = data_dir.string();
    options.page_console_to_stdout = std::getenv("BRELMANTO_PAGE_CONSOLE") != nullptr;
    options.dialogs = &dialogs;
    // The page's close handlers have all the time they take: a close on a busy machine still flushes.
    options.close_handler_timeout = std::chrono::hours(1);
    app = std::make_unique<DesktopApp>(std::move(options));
    app->shell().add_window_event_listener([this](WindowEvent e) { destroyed = destroyed || e == WindowEvent::Destroyed; });
    // The page's commands reach the application's own handler; the test notes their names.
    app->shell().set_invoke_handler([this](Invocation& inv) {
      commands.push_back(inv.command);
      if ((inv.command == "renderer_init" || inv.command == "renderer_update") && inv.args.contains("params") &&
          inv.args["params"].is_object() && inv.args["params"].value("samples", 0) > k_sample_cap)
        inv.args["params"]["samples"] = k_sample_cap;
      return invoke_handler(app->app(), inv);
    });
  }

  WebKitWebView* web_view() { return WEBKIT_WEB_VIEW(gtk_shell_parts(app->shell()).web_view); }
  GtkWindow* window() { return GTK_WINDOW(gtk_shell_parts(app->shell()).window); }

  // Evaluates an expression in the page and returns its value as JSON once it answers (nullopt when
  // the script failed; undefined reads as null).
  std::optional<nlohmann::json> eval(const std::string& script) {
    struct Answer {
      bool done = false;
      std::optional<nlohmann::json> value;
    };
    auto answer = std::make_shared<Answer>();
    webkit_web_view_evaluate_javascript(
        web_view(), script.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::shared_ptr<Answer>> a(static_cast<std::shared_ptr<Answer>*>(data));
          GError* error = nullptr;
          JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (v) {
            char* text = jsc_value_to_json(v, 0);
            (*a)->value = text ? nlohmann::json::parse(text, nullptr, false) : nlohmann::json(nullptr);
            g_free(text);
            g_object_unref(v);
          } else if (error) {
            g_error_free(error);
          }
          (*a)->done = true;
        },
        new std::shared_ptr<Answer>(answer));
    run_until([&] { return answer->done; });
    return answer->value;
  }

  // Polls the expression until it equals the expected value.
  void wait_for(const std::string& script, const nlohmann::json& expected) {
    run_until([&] {
      auto v = eval(script);
      if (v && *v == expected) return true;
      pump(50ms);
      return false;
    });
  }

  // Polls the expression until its value is other than null, and returns that value.
  nlohmann::json settled(const std::string& script) {
    nlohmann::json out;
    run_until([&] {
      auto v = eval(script);
      if (v && !v->is_null()) {
        out = *v;
        return true;
      }
      pump(50ms);
      return false;
    });
    return out;
  }

  // Until the renderer's status has reached its sample target or an error; returns that status.
  nlohmann::json wait_target() {
    nlohmann::json s;
    run_until([&] {
      s = status();
      return s.is_object() && (!s["error"].is_null() || (s["ready"] == true && s["samples"] == s["targetSamples"]));
    });
    return s;
  }

  // Until the window has painted the newest frame the renderer presented: a screenshot shows it.
  void wait_painted() {
    std::shared_ptr<ViewportSurface> surface;
    {
      std::lock_guard lock(app->app().runtime.mutex);
      if (app->app().runtime.viewport) surface = app->app().runtime.viewport->surface;
    }
    if (surface) run_until([&] { return !surface->frame_waiting(); });
  }

  // Sets a parameter control of the page as a user would: its value, then input and change.
  void set_control(const std::string& key, const std::string& value) {
    eval("(() => { const c = document.querySelector('input[type=number][data-key=\"" + key + "\"]');"
         "c.value = '" + value + "';"
         "c.dispatchEvent(new Event('input', {bubbles: true}));"
         "c.dispatchEvent(new Event('change', {bubbles: true})); return true; })()");
  }

  // The renderer's status as the command returns it; null before the renderer exists.
  nlohmann::json status() {
    CommandResult r = renderer_status(app->app());
    return r ? nlohmann::json::parse(r->dump()) : nlohmann::json(nullptr);
  }

  Screenshot screenshot() {
    GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(window()));
    return Screenshot(gdk_pixbuf_get_from_window(w, 0, 0, gdk_window_get_width(w), gdk_window_get_height(w)));
  }

  // Closes the main window as its close button would and waits until it is gone.
  void close() {
    app->shell().request_close();
    run_until([&] { return destroyed; });
  }

  // Declared before the app, which uses them until it is gone.
  ScriptedFileDialogs dialogs;
  std::vector<std::string> commands;
  bool destroyed = false;
  std::unique_ptr<DesktopApp> app;
};

// A private folder, removed with everything in it.
class ScratchDir {
 public:
  explicit ScratchDir(const char* stem) {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(stem) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data())) path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace brelmanto::desktop_testing
