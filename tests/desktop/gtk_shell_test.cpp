// The desktop shell in a real (virtual) display: pages served from memory under the policy, the
// script interface, window controls and closing, local storage, and the viewport under the page.
#include "app/app_config.h"
#include "platform/gtk_shell.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <iterator>
#include <map>

#include "desktop/main_loop.h"

namespace brelmanto {
namespace {

using Pages = std::map<std::string, std::string>;

std::string type_of(const std::string& key) {
  std::string_view t = asset_content_type(key);
  return t.empty() ? "application/octet-stream" : std::string(t);
}

class Desktop {
 public:
  // The page's close handlers have all the time they take, except where a test is about the limit.
  explicit Desktop(Pages pages, std::chrono::milliseconds close_timeout = std::chrono::hours(1),
                   std::filesystem::path data_dir = {}) {
    GtkShellOptions o;
    o.config = build_app_context();
    o.close_handler_timeout = close_timeout;
    o.page_console_to_stdout = std::getenv("BRELMANTO_PAGE_CONSOLE") != nullptr;
    if (data_dir.empty()) data_dir = std::filesystem::temp_directory_path() / ("brelmanto-gtk-" + std::to_string(getpid()));
    o.website_data_dir = data_dir.string();
    if (pages.empty()) o.assets = load_asset;
    else o.assets = [pages = std::move(pages)](std::string_view path) -> Result<std::optional<ServedAsset>> {
      std::string key(path == "/" ? "/index.html" : path);
      auto it = pages.find(key);
      if (it == pages.end()) return std::optional<ServedAsset>();
      return std::optional<ServedAsset>(ServedAsset{type_of(key), it->second});
    };
    shell = make_gtk_shell(std::move(o));
    shell->add_window_event_listener([this](WindowEvent e) {
      if (e == WindowEvent::Destroyed) ++destroyed;
    });
    shell->set_invoke_handler([this](Invocation& inv) {
      invoked.push_back(inv.command);
      if (inv.command == "app_info") {
        inv.reply(nlohmann::ordered_json{{"name", "Brelmanto"}, {"version", "0.2.0"}, {"rendererReady", false}});
        return true;
      }
      if (inv.command == "report") {
        reports.push_back(inv.args);
        inv.reply(nlohmann::json(true));
        return true;
      }
      if (inv.command == "echo") {
        nlohmann::ordered_json out;
        out["z"] = 1;  // built order must survive to the page
        out["a"] = inv.args;
        inv.reply(std::move(out));
        return true;
      }
      if (inv.command == "refuse") {
        inv.reply(fail("渲染器尚未初始化"));
        return true;
      }
      return false;
    });
  }

  void run_until(const std::function<bool()>& pred) { desktop_testing::run_until(pred); }
  void pump(std::chrono::milliseconds t) { desktop_testing::pump(t); }

  // The first report whose "name" is the given text.
  const nlohmann::json* report(const std::string& name) const {
    for (const auto& r : reports)
      if (r.value("name", "") == name) return &r;
    return nullptr;
  }
  void wait_report(const std::string& name) {
    run_until([&] { return report(name) != nullptr; });
  }
  void eval(const std::string& script) {
    webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(gtk_shell_parts(*shell).web_view), script.c_str(), -1,
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  std::unique_ptr<Shell> shell;
  std::vector<nlohmann::json> reports;
  std::vector<std::string> invoked;
  int destroyed = 0;
};

const char* k_index = R"(<!doctype html><html><head><meta charset="utf-8">
<link rel="stylesheet" href="./style.css"><script type="module" src="./main.js"></script></head>
<body><div class="band" data-brelmanto-drag-region></div>
<script>window.__inlineRan = true;</script></body></html>)";

const char* k_style = "html,body{margin:0;background:transparent}"
                      ".band{position:fixed;top:0;left:0;right:0;height:64px;background:rgba(255,255,255,0.6)}";

// Reports through the shell; `name` identifies the report.
const char* k_report_js = R"(
export const shell = window.__BRELMANTO_SHELL__;
export const report = (name, extra) => shell.core.invoke("report", Object.assign({ name }, extra || {}));
)";

struct Served {
  int status = 0;
  std::string type;
};

void record_response(WebKitWebResource* resource, std::map<std::string, Served>* served) {
  WebKitURIResponse* r = webkit_web_resource_get_response(resource);
  if (!r) return;
  Served s;
  s.status = static_cast<int>(webkit_uri_response_get_status_code(r));
  const char* type = webkit_uri_response_get_mime_type(r);
  s.type = type ? type : "";
  (*served)[webkit_web_resource_get_uri(resource)] = s;
}

TEST(GtkShell, ServesThePageUnderItsPolicy) {
  std::string index = k_index;
  index.replace(index.find("</head>"), 7, R"(<link rel="stylesheet" href="./missing.css"></head>)");
  Desktop d({{"/index.html", index},
             {"/style.css", k_style},
             {"/report.js", k_report_js},
             {"/main.js", R"(
import { report } from "./report.js";
const violations = [];
document.addEventListener("securitypolicyviolation", (e) => violations.push(e.violatedDirective + " " + e.blockedURI));
const foreign = new Promise((done) => {
  const img = new Image();
  img.onload = () => done("loaded");
  img.onerror = () => done("blocked");
  img.src = "https://example.com/x.png";
});
const connected = fetch("http://ipc.localhost/").then(() => "connected", () => "refused");
const canvas = document.createElement("canvas");
canvas.width = canvas.height = 4;
canvas.getContext("2d").fillRect(0, 0, 4, 4);
const blobShown = new Promise((done) => canvas.toBlob((blob) => {
  const img = new Image();
  img.onload = () => done(img.naturalWidth === 4);
  img.onerror = () => done(false);
  img.src = URL.createObjectURL(blob);
}, "image/png"));
(async () => {
  await report("policy", {
    foreign: await foreign, blob: await blobShown, connected: await connected,
    inline: window.__inlineRan === true, violations, origin: location.origin,
  });
})();
)"}});
  // What the web view received for each request (the policy header itself shows in its effects).
  std::map<std::string, Served> served;
  g_signal_connect(gtk_shell_parts(*d.shell).web_view, "resource-load-started",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebResource* resource, WebKitURIRequest*, gpointer data) {
                     g_signal_connect(resource, "finished", G_CALLBACK(+[](WebKitWebResource* r, gpointer data) {
                                        record_response(r, static_cast<std::map<std::string, Served>*>(data));
                                      }),
                                      data);
                   }),
                   &served);
  // Once the first load has run, the page is loaded again with every response watched; its resources
  // finish in no fixed order.
  d.wait_report("policy");
  d.reports.clear();
  d.eval("location.reload()");
  d.wait_report("policy");
  struct Expect {
    const char* path;
    int status;
    const char* type;
  };
  const Expect expected[] = {Expect{"index.html", 200, "text/html"}, Expect{"style.css", 200, "text/css"},
                             Expect{"main.js", 200, "text/javascript"}, Expect{"report.js", 200, "text/javascript"},
                             Expect{"missing.css", 404, nullptr}};
  d.run_until([&] {
    return std::all_of(std::begin(expected), std::end(expected), [&](const Expect& e) {
      return served.count(std::string("brelmanto://localhost/") + e.path) > 0;
    });
  });
  for (Expect e : expected) {
    std::string uri = std::string("brelmanto://localhost/") + e.path;
    ASSERT_TRUE(served.count(uri)) << uri;
    EXPECT_EQ(served[uri].status, e.status) << uri;
    if (e.type) {
      EXPECT_EQ(served[uri].type, e.type) << uri;
    }
  }

  const nlohmann::json& r = *d.report("policy");
  EXPECT_FALSE(r["inline"].get<bool>()) << "an inline script ran";
  EXPECT_EQ(r["foreign"], "blocked");
  EXPECT_TRUE(r["blob"].get<bool>()) << "a blob: PNG did not show";
  // The policy came with the page (the inline script's refusal precedes the page's listener).
  std::string violations = r["violations"].dump();
  EXPECT_NE(violations.find("img-src https://example.com"), std::string::npos) << violations;
  // No connection leaves the page: the shell's commands do not need one.
  EXPECT_EQ(r["connected"], "refused");
  EXPECT_NE(violations.find("http://ipc.localhost"), std::string::npos) << violations;
  EXPECT_EQ(r["origin"], "brelmanto://localhost");
}

TEST(GtkShell, InvokeEventsAndRefusedNavigation) {
  Desktop d({{"/index.html", k_index},
             {"/style.css", k_style},
             {"/report.js", k_report_js},
             {"/main.js", R"(
import { shell, report } from "./report.js";
const settle = (p) => p.then((ok) => ({ ok }), (error) => ({ error }));
(async () => {
  await shell.event.listen("viewport-zoom", (e) => report("event", { got: e }));
  const keys = await shell.core.invoke("echo", { b: [1, "二"] });
  let deep = [];
  for (let i = 0; i < 300; ++i) deep = [deep];
  await report("invoke", {
    echo: keys, order: Object.keys(keys),
    refused: await settle(shell.core.invoke("refuse")),
    unknown: await settle(shell.core.invoke("no_such_command")),
    opened: window.open("https://example.com/") === null,
    deep: await settle(shell.core.invoke("echo", { deep })),
  });
})();
)"}});
  d.wait_report("invoke");
  const nlohmann::json& r = *d.report("invoke");
  EXPECT_EQ(r["echo"], (nlohmann::json{{"z", 1}, {"a", {{"b", {1, "二"}}}}}));
  EXPECT_EQ(r["order"], (nlohmann::json{"z", "a"}));
  EXPECT_EQ(r["refused"], (nlohmann::json{{"error", "渲染器尚未初始化"}}));
  EXPECT_EQ(r["unknown"], (nlohmann::json{{"error", unknown_command_message("no_such_command")}}));
  EXPECT_TRUE(r["opened"].get<bool>()) << "a new window was opened";
  EXPECT_TRUE(r["deep"].contains("error")) << "deeply nested arguments reached the command";

  ASSERT_TRUE(d.shell->emit("viewport-zoom", {{"delta", -0.5}}).ok());
  d.wait_report("event");
  EXPECT_EQ((*d.report("event"))["got"]["payload"], (nlohmann::json{{"delta", -0.5}}));

  // Leaving the origin is refused; the page stays and keeps answering.
  d.eval("location.href = 'https://example.com/'");
  d.pump(std::chrono::milliseconds(500));
  d.eval("window.__BRELMANTO_SHELL__.core.invoke('report', {name: 'after', href: location.href})");
  d.wait_report("after");
  EXPECT_EQ((*d.report("after"))["href"], "brelmanto://localhost/index.html");
  // Dropped files have nowhere to go.
  EXPECT_EQ(gtk_drag_dest_get_target_list(GTK_WIDGET(gtk_shell_parts(*d.shell).web_view)), nullptr);
}

const char* k_close_page = R"(
import { shell, report } from "./report.js";
const win = shell.window.getCurrentWindow();
window.mode = "prevent";
(async () => {
  await win.onCloseRequested(async (event) => {
    await report("close-requested", { mode: window.mode });
    if (window.mode === "prevent") event.preventDefault();
    if (window.mode === "hang") await new Promise(() => {});
  });
  await report("ready");
})();
)";

TEST(GtkShell, ClosingRespectsThePageButNeverHangs) {
  {
    SCOPED_TRACE("a prevented close is held; an allowed one closes");
    Desktop d({{"/index.html", k_index}, {"/style.css", k_style}, {"/report.js", k_report_js}, {"/main.js", k_close_page}});
    d.wait_report("ready");
    d.shell->request_close();
    d.wait_report("close-requested");
    d.pump(std::chrono::milliseconds(300));
    EXPECT_EQ(d.destroyed, 0);
    d.eval("window.mode = 'allow'; window.__BRELMANTO_SHELL__.window.getCurrentWindow().close()");
    d.run_until([&] { return d.destroyed == 1; });
    EXPECT_EQ(d.shell->run(), 0);  // the loop has nothing left to wait for
  }
  {
    SCOPED_TRACE("a handler that never finishes");
    Desktop d({{"/index.html", k_index}, {"/style.css", k_style}, {"/report.js", k_report_js}, {"/main.js", k_close_page}},
              std::chrono::milliseconds(300));
    d.wait_report("ready");
    d.eval("window.mode = 'hang'");
    d.shell->request_close();
    d.run_until([&] { return d.destroyed == 1; });
  }
  {
    SCOPED_TRACE("a dead web process");
    Desktop d({{"/index.html", k_index}, {"/style.css", k_style}, {"/report.js", k_report_js}, {"/main.js", k_close_page}});
    d.wait_report("ready");
    // The shell has learnt of the end (its handler runs before this one) when the close comes.
    bool ended = false;
    g_signal_connect(gtk_shell_parts(*d.shell).web_view, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer flag) {
                       *static_cast<bool*>(flag) = true;
                     }),
                     &ended);
    webkit_web_view_terminate_web_process(WEBKIT_WEB_VIEW(gtk_shell_parts(*d.shell).web_view));
    d.run_until([&] { return ended; });
    d.shell->request_close();
    d.run_until([&] { return d.destroyed == 1; });
  }
  {
    SCOPED_TRACE("no close handler");
    Desktop d({{"/index.html", k_index}, {"/style.css", k_style}, {"/report.js", k_report_js},
               {"/main.js", "import { report } from './report.js'; report('ready');"}});
    d.wait_report("ready");
    gtk_window_close(GTK_WINDOW(gtk_shell_parts(*d.shell).window));  // as the window manager would
    d.run_until([&] { return d.destroyed == 1; });
    d.shell->destroy_main_window();
    EXPECT_EQ(d.destroyed, 1);
  }
}

TEST(GtkShell, LocalStorageSurvivesARestart) {
  auto dir = std::filesystem::temp_directory_path() / ("brelmanto-storage-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  // Stores the value when there is none yet and reports what it found.
  const char* js = R"(
import { report } from "./report.js";
const before = localStorage.getItem("kept");
if (before === null) localStorage.setItem("kept", "值");
report("storage", { before });
)";
  auto start = [&] {
    Desktop d({{"/index.html", k_index}, {"/style.css", k_style}, {"/report.js", k_report_js}, {"/main.js", js}},
              std::chrono::hours(1), dir);
    d.wait_report("storage");
    nlohmann::json before = (*d.report("storage"))["before"];
    d.shell->destroy_main_window();
    return before;
  };
  EXPECT_EQ(start(), nullptr);
  // The web view's storage reaches the disk in the background, after the window has gone: a start
  // that comes before that finds nothing yet, and the next start looks again. Whatever a start finds
  // was stored by an earlier one.
  nlohmann::json found;
  while ((found = start()).is_null()) {
  }
  EXPECT_EQ(found, "值");
  EXPECT_TRUE(std::filesystem::exists(dir));
  std::filesystem::remove_all(dir);
}

TEST(GtkShell, WindowSizeAndViewportUnderThePage) {
  Desktop d({{"/index.html", k_index},
             {"/style.css", k_style},
             {"/report.js", k_report_js},
             {"/main.js", "import { report } from './report.js'; requestAnimationFrame(() => report('ready'));"}});
  auto state = d.shell->main_window_state();
  d.wait_report("ready");
  d.run_until([&] { return state->visible && state->client_width > 0; });
  EXPECT_EQ(state->client_width, 1200);
  EXPECT_EQ(state->client_height, 800);
  EXPECT_TRUE(d.shell->check_web_view_above_viewport().ok());

  std::vector<ViewportInput::Kind> input;
  auto surface = d.shell->create_viewport([&](const ViewportInput& in) { input.push_back(in.kind); });
  ASSERT_TRUE(surface.ok());
  // A frame of two colours: red on the left half, blue on the right.
  Frame f;
  f.width = 1200;
  f.height = 800;
  f.stride = f.width * 4;
  f.pixels.resize(static_cast<size_t>(f.stride) * f.height);
  for (int y = 0; y < f.height; ++y)
    for (int x = 0; x < f.width; ++x) {
      uint8_t* p = &f.pixels[static_cast<size_t>(y) * f.stride + x * 4];
      bool left = x < f.width / 2;
      p[0] = left ? 0 : 255;  // B
      p[1] = 0;
      p[2] = left ? 255 : 0;  // R
      p[3] = 255;
    }
  (*surface)->present(std::move(f));

  GtkWidget* window = GTK_WIDGET(gtk_shell_parts(*d.shell).window);
  GdkWindow* gw = gtk_widget_get_window(window);
  GdkPixbuf* shot = nullptr;
  auto pixel = [&](int x, int y) {
    const guchar* p = gdk_pixbuf_get_pixels(shot) + y * gdk_pixbuf_get_rowstride(shot) +
                      x * gdk_pixbuf_get_n_channels(shot);
    return std::array<int, 3>{p[0], p[1], p[2]};
  };
  // Until the window shows the frame with the page drawn over it: the frame where the page is
  // transparent, something else under its band.
  d.run_until([&] {
    if (shot) g_object_unref(shot);
    d.pump(std::chrono::milliseconds(50));
    shot = gdk_pixbuf_get_from_window(gw, 0, 0, 1200, 800);
    const std::array<int, 3> red{255, 0, 0};
    return shot && pixel(300, 400) == red && pixel(300, 20) != red;
  });
  if (const char* out = std::getenv("BRELMANTO_SCREENSHOT")) gdk_pixbuf_save(shot, out, "png", nullptr, nullptr);
  // The frame fits the widget: GTK repaints it without asking the render thread.
  EXPECT_TRUE(input.empty());
  // Through the transparent page: the frame itself.
  EXPECT_EQ(pixel(300, 400), (std::array<int, 3>{255, 0, 0}));
  EXPECT_EQ(pixel(900, 400), (std::array<int, 3>{0, 0, 255}));
  // Under the page's translucent band: the frame lightened by it.
  auto band = pixel(300, 20);
  EXPECT_GT(band[1], 100);
  EXPECT_GT(band[0], 200);
  g_object_unref(shot);

  // The window cannot be made smaller than its minimum. Once it has shrunk, the frame is of the old
  // size: the widget asks for a new one.
  gtk_window_resize(GTK_WINDOW(window), 400, 300);
  d.run_until([&] {
    return state->client_width < 1200 &&
           std::find(input.begin(), input.end(), ViewportInput::Kind::Paint) != input.end();
  });
  EXPECT_GE(state->client_width, 800);
  EXPECT_GE(state->client_height, 580);

  d.shell->destroy_viewport();
  EXPECT_FALSE(d.shell->viewport_exists());
}

TEST(GtkShell, TheEmbeddedPageLoadsWithTheScriptInterface) {
  Desktop d({});
  // Ask the page once it has loaded and run its module.
  d.run_until([&] {
    d.eval("document.readyState === 'complete' && window.__BRELMANTO_SHELL__.core.invoke('report', {name: 'page', "
           "title: document.title, controls: document.querySelectorAll('button,input,select').length})");
    d.pump(std::chrono::milliseconds(100));
    return d.report("page") != nullptr;
  });
  const nlohmann::json& r = *d.report("page");
  EXPECT_EQ(r["title"], "Brelmanto");
  EXPECT_GT(r["controls"].get<int>(), 0);
  d.pump(std::chrono::milliseconds(500));
  if (const char* out = std::getenv("BRELMANTO_SCREENSHOT_PAGE")) {
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(gtk_shell_parts(*d.shell).window));
    if (GdkPixbuf* shot = gdk_pixbuf_get_from_window(gw, 0, 0, 1200, 800)) {
      gdk_pixbuf_save(shot, out, "png", nullptr, nullptr);
      g_object_unref(shot);
    }
  }
}

}  // namespace
}  // namespace brelmanto

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "no display: run under xvfb-run -a\n");
    return 1;
  }
  int rc = RUN_ALL_TESTS();
  std::error_code ignored;
  std::filesystem::remove_all(std::filesystem::temp_directory_path() / ("brelmanto-gtk-" + std::to_string(getpid())), ignored);
  return rc;
}
