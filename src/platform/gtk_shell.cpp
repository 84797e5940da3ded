/*
 * Hosts the web page and a native drawing area in one GTK window, the transparent web view stacked
 * over the viewport. Page calls arrive as JSON through on_script_message, go to the command
 * handler or to a window operation, and their answers return as script run in the page. Viewport
 * events go to an input handler, and finished frames come back through a shared ViewportSurface
 * painted on draw. Closing first asks the page's handlers, with a time limit, before the window is
 * destroyed. Work from other threads hops to the main loop and finds the shell through the Anchor.
 */
#include "platform/gtk_shell.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <thread>

namespace brelmanto {
namespace {

// Defines the page's script interface before any page script runs. Commands and window operations
// travel as JSON text through one message handler; each carries a call number and the document's
// own token, and its answer comes back through __answer. Events arrive through __emit, close
// requests through __closeRequested.
constexpr const char* k_shell_script = R"JS((() => {
  if (window.__BRELMANTO_SHELL__ || !window.webkit || !window.webkit.messageHandlers.brelmanto) return;
  const handler = window.webkit.messageHandlers.brelmanto;
  // Answers meant for an earlier document of this view are ignored.
  const doc = Math.random().toString(36).slice(2) + Date.now().toString(36);
  const calls = new Map();
  let nextCall = 1;
  const call = (message) => new Promise((resolve, reject) => {
    const id = nextCall++;
    calls.set(id, { resolve, reject });
    try {
      handler.postMessage(JSON.stringify(Object.assign({ call: id, doc }, message)));
    } catch (error) {
      calls.delete(id);
      reject(String(error));
    }
  });
  let nextId = 1;
  const listeners = new Map();
  const closeHandlers = new Map();
  const invoke = (cmd, args) =>
    call({ kind: "invoke", cmd: String(cmd), args: args === undefined || args === null ? {} : args });
  const listen = async (event, handler) => {
    const id = nextId++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, handler);
    return () => {
      const m = listeners.get(event);
      if (m) m.delete(id);
    };
  };
  const op = (name, extra) => call(Object.assign({ kind: "window", op: name }, extra || {}));
  const done = (p) => p.then(() => undefined);
  const currentWindow = Object.freeze({
    label: "main",
    minimize: () => done(op("minimize")),
    toggleMaximize: () => done(op("toggleMaximize")),
    close: () => done(op("close")),
    destroy: () => done(op("destroy")),
    startDragging: () => done(op("startDragging")),
    isMaximized: () => op("isMaximized"),
    isFullscreen: () => op("isFullscreen"),
    onCloseRequested: async (handler) => {
      const id = nextId++;
      closeHandlers.set(id, handler);
      await op("closeHandlers", { count: closeHandlers.size });
      return () => {
        if (closeHandlers.delete(id)) op("closeHandlers", { count: closeHandlers.size }).catch(() => {});
      };
    },
  });
  const shell = {
    core: Object.freeze({ invoke }),
    event: Object.freeze({ listen }),
    window: Object.freeze({ getCurrentWindow: () => currentWindow }),
  };
  Object.defineProperty(shell, "__answer", {
    value: (token, id, answer) => {
      const pending = token === doc ? calls.get(id) : undefined;
      if (!pending) return;
      calls.delete(id);
      if (Object.prototype.hasOwnProperty.call(answer, "error")) pending.reject(answer.error);
      else pending.resolve(answer.ok);
    },
  });
  Object.defineProperty(shell, "__emit", {
    value: (event, payload) => {
      const m = listeners.get(event);
      if (!m) return;
      for (const h of [...m.values()]) {
        try {
          h({ event, payload });
        } catch (error) {
          console.error(error);
        }
      }
    },
  });
  Object.defineProperty(shell, "__closeRequested", {
    value: async (id) => {
      let prevented = false;
      const event = { preventDefault() { prevented = true; } };
      for (const h of [...closeHandlers.values()]) {
        try {
          await h(event);
        } catch (error) {
          console.error(error);
        }
      }
      op("closeDone", { id, prevented }).catch(() => {});
    },
  });
  Object.defineProperty(window, "__BRELMANTO_SHELL__", { value: Object.freeze(shell) });
  // Drag region: the window moves once the left button, pressed on the region, has moved a few
  // pixels; clicks and double clicks stay with the page (the page toggles maximise itself).
  let press = null;
  const region = (target) =>
    target instanceof Element ? target.closest("[data-brelmanto-drag-region]") : null;
  window.addEventListener("mousedown", (e) => {
    press = e.button === 0 && region(e.target) ? { x: e.screenX, y: e.screenY } : null;
  }, true);
  window.addEventListener("mousemove", (e) => {
    if (!press) return;
    if (!(e.buttons & 1)) { press = null; return; }
    if (Math.abs(e.screenX - press.x) + Math.abs(e.screenY - press.y) < 4) return;
    press = null;
    op("startDragging").catch(() => {});
  }, true);
  window.addEventListener("mouseup", () => { press = null; }, true);
  // No page zoom from the keyboard or Ctrl + wheel.
  window.addEventListener("keydown", (e) => {
    if ((e.ctrlKey || e.metaKey) && ["+", "-", "=", "_", "0"].includes(e.key)) e.preventDefault();
  }, true);
  window.addEventListener("wheel", (e) => { if (e.ctrlKey) e.preventDefault(); }, { capture: true, passive: false });
})();)JS";

// The same name appears in the injected script and after the "::" of the script-message-received
// signal; changing one alone would cut the page off from the native side.
constexpr const char* k_message_handler = "brelmanto";

// Compact JSON with non-ASCII text left as UTF-8. Callers splice it into script source, where it
// reads as a JavaScript literal with its quotes and escapes already in place.
template <typename Json>
std::string json_text(const Json& j) {
  // Text that is not UTF-8 is replaced rather than thrown on: an event must not abort the program.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The thread that made the shell and runs the main loop.
std::thread::id g_main_thread;

// Runs fn on the main thread: at once when called there, otherwise from the main loop. (Context
// ownership is no test: a worker may briefly own an idle main context and would run fn itself.)
void run_on_main(std::function<void()> fn) {
  // A call made on the main thread runs ahead of anything other threads have already queued.
  if (std::this_thread::get_id() == g_main_thread) {
    fn();
    return;
  }
  // GLib carries a single pointer, so the function moves to the heap. The source's destroy
  // notification deletes it, which also covers a source that is removed without having run.
  auto* heap = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Nesting depth of JSON text (brackets outside strings), so that deeply nested arguments are refused
// before any recursive code walks them.
int json_nesting(std::string_view text) {
  // For {"a":[1,"["]} the brace gives 1 and the bracket 2, while the bracket inside the string is
  // skipped, so the result is 2. Brackets are not matched by kind; handle_message passes text that
  // has already parsed.
  int depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}
// The message object counts as a level itself, so the args object of an invoke may span 255
// levels, its own braces included; 257 in total is refused.
constexpr int k_max_message_nesting = 256;

class GtkShell;

// The part of the shell that outlives it for callbacks that may arrive late (command answers from
// worker threads, paint requests from the render thread). Touched on the main thread only.
struct Anchor {
  // Cleared first thing in the destructor. The anchor still exists while the destructor's body
  // runs, so callbacks have to test this pointer as well as lock their weak reference.
  GtkShell* shell = nullptr;
};

// Methods that touch widgets call GTK directly and belong on the thread that constructed the
// shell. emit() and command answers may come from any thread, since they go through run_on_main.
class GtkShell final : public Shell {
 public:
  explicit GtkShell(GtkShellOptions options);
  ~GtkShell() override;

  void set_invoke_handler(InvokeHandler handler) override { handler_ = std::move(handler); }
  // Listeners run in order of registration. The vector is being walked while they run, so a
  // listener must not register another one.
  void add_window_event_listener(WindowEventListener listener) override {
    listeners_.push_back(std::move(listener));
  }
  Status emit(std::string_view event, const nlohmann::json& payload) override;
  std::shared_ptr<MainWindowState> main_window_state() override { return state_; }
  void minimize() override;
  void toggle_maximize() override;
  void request_close() override;
  void destroy_main_window() override;
  Result<std::shared_ptr<ViewportSurface>> create_viewport(ViewportInputHandler input) override;
  void destroy_viewport() override;
  bool viewport_exists() const override { return viewport_active_; }
  void set_viewport_visible(bool visible) override;
  Status check_web_view_above_viewport() const override;
  int run() override;

  // Borrowed pointers: the shell keeps ownership, and the child widgets end with the window.
  GtkShellParts parts() const {
    return GtkShellParts{window_, web_view_, viewport_};
  }

 private:
  // Signal handlers.
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* e, gpointer self);
  static void on_map_changed(GtkWidget*, gpointer self);
  static void on_size_allocate(GtkWidget*, GdkRectangle*, gpointer self);
  static gboolean on_viewport_draw(GtkWidget*, cairo_t* cr, gpointer self);
  static gboolean on_viewport_event(GtkWidget*, GdkEvent* e, gpointer self);
  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type,
                                   gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self);
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);

  void handle_message(const std::string& text);
  void handle_window_op(const nlohmann::json& message, const std::function<void(CommandResult)>& answer);
  void begin_close();
  void close_settled(uint64_t id, bool prevented);
  void update_client_size();
  bool origin_allowed(const char* uri) const;
  void evaluate(const std::string& script);

  GtkShellOptions options_;
  std::shared_ptr<MainWindowState> state_ = std::make_shared<MainWindowState>();
  std::shared_ptr<Anchor> anchor_ = std::make_shared<Anchor>();
  InvokeHandler handler_;
  std::vector<WindowEventListener> listeners_;

  // The shell holds its own reference on the window alone. The overlay, viewport and web view
  // belong to the container tree and go when the window is destroyed, which is why code checks
  // destroyed_ before touching them.
  GtkWidget* window_ = nullptr;
  GtkWidget* overlay_ = nullptr;
  GtkWidget* viewport_ = nullptr;
  GtkWidget* web_view_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;

  // Made by the first create_viewport and kept through destroy_viewport, so a later viewport gets
  // the same surface again.
  std::shared_ptr<ViewportSurface> surface_;
  // Empty while no viewport is active; on_viewport_event and on_viewport_draw forward nothing
  // then.
  ViewportInputHandler input_;
  bool viewport_active_ = false;
  std::set<guint16> keys_down_;  // to tell a key's auto-repeat from a new press

  // Goes from false to true once and is not reset.
  std::atomic<bool> destroyed_{false};  // read by emit() on any thread
  bool web_process_alive_ = true;
  // Number of close handlers the page last reported. At 0 the window closes without asking the
  // page.
  int close_handlers_ = 0;
  // Starts at 1 because a closeDone message without an id is read as 0, which must match no
  // request.
  uint64_t next_close_id_ = 1;
  std::map<uint64_t, guint> close_timers_;  // pending close requests and their time-outs
};

// Builds everything in dependency order: window, overlay with the viewport as its base, web
// context with the page scheme, injected script, web view on top, then the signals. The page is
// loaded last, when the scheme handler, script and message handler are all in place to serve it.
GtkShell::GtkShell(GtkShellOptions options) : options_(std::move(options)) {
  g_main_thread = std::this_thread::get_id();
  anchor_->shell = this;
  // Without an asset source each request finds nothing, so on_scheme_request answers 404 instead
  // of calling an empty function.
  if (!options_.assets) {
    options_.assets = [](std::string_view) -> Result<std::optional<ServedAsset>> { return std::optional<ServedAsset>(); };
  }
  const WindowConfig& wc = options_.config.main_window;

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // The extra reference keeps the window object valid after gtk_widget_destroy, until the
  // destructor drops it.
  g_object_ref_sink(window_);
  gtk_window_set_title(GTK_WINDOW(window_), wc.title.c_str());
  gtk_window_set_decorated(GTK_WINDOW(window_), wc.decorations);
  gtk_window_set_resizable(GTK_WINDOW(window_), wc.resizable);
  gtk_window_set_default_size(GTK_WINDOW(window_), wc.width, wc.height);
  gtk_window_set_keep_above(GTK_WINDOW(window_), wc.always_on_top);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window_), wc.skip_taskbar);
  if (wc.min_width > 0 || wc.min_height > 0) {
    GdkGeometry g{};
    g.min_width = wc.min_width;
    g.min_height = wc.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &g, GDK_HINT_MIN_SIZE);
  }
  if (wc.transparent) {
    // An RGBA visual lets the window's unpainted parts stay transparent on a compositing desktop.
    GdkScreen* screen = gtk_widget_get_screen(window_);
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window_, rgba);
    gtk_widget_set_app_paintable(window_, TRUE);
  }

  overlay_ = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(window_), overlay_);

  viewport_ = gtk_drawing_area_new();
  // Key events go to the focused widget, and a drawing area cannot take focus by default.
  // on_viewport_event grabs the focus on a button press.
  gtk_widget_set_can_focus(viewport_, TRUE);
  gtk_widget_add_events(viewport_, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK |
                                       GDK_SCROLL_MASK | GDK_SMOOTH_SCROLL_MASK | GDK_KEY_PRESS_MASK |
                                       GDK_KEY_RELEASE_MASK | GDK_FOCUS_CHANGE_MASK);
  // Added as a container child, the viewport becomes the overlay's base; the web view joins later
  // through add_overlay and so lies above it. check_web_view_above_viewport tests this
  // arrangement.
  gtk_container_add(GTK_CONTAINER(overlay_), viewport_);
  gtk_widget_set_no_show_all(viewport_, TRUE);  // shown once a viewport is created

  // Website data (local storage) persists in the program's own folder.
  std::string data_dir = options_.website_data_dir;
  if (data_dir.empty()) data_dir = std::string(g_get_user_data_dir()) + "/brelmanto/webview";
  std::string cache_dir = data_dir + "/cache";
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  context_ = webkit_web_context_new_with_website_data_manager(data);
  G_GNUC_END_IGNORE_DEPRECATIONS
  g_object_unref(data);
  webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // The page's scheme is secure (a secure context for the page) and allows module scripts through
  // CORS; it is not registered as local.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  std::string scheme(k_page_scheme);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  // The handler receives a bare pointer to the shell, so requests must be served on the main loop
  // while the shell lives.
  webkit_web_context_register_uri_scheme(context_, scheme.c_str(), &GtkShell::on_scheme_request, this, nullptr);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Injected into the top frame alone, so the pages of inner frames get no shell object. No URL
  // list is given here; on_script_message checks the origin of what arrives.
  WebKitUserScript* script =
      webkit_user_script_new(k_shell_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  // Connected before the handler is registered, so no message can arrive while nobody listens.
  g_signal_connect(content, "script-message-received::brelmanto", G_CALLBACK(&GtkShell::on_script_message), this);
  webkit_user_content_manager_register_script_message_handler(content, k_message_handler);

  WebKitSettings* settings = webkit_settings_new_with_settings(
      "enable-javascript", wc.scripts ? TRUE : FALSE, "javascript-can-open-windows-automatically", FALSE,
      "allow-file-access-from-file-urls", FALSE, "allow-universal-access-from-file-urls", FALSE,
      "enable-write-console-messages-to-stdout", options_.page_console_to_stdout ? TRUE : FALSE, nullptr);

  // The context and the content manager can be set only at construction, and the convenience
  // constructors take one of these parts each, hence g_object_new with all of them.
  web_view_ = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content,
                                      "settings", settings, nullptr));
  // The view holds its own references from here on.
  g_object_unref(settings);
  g_object_unref(content);
  // Full transparency lets the viewport beneath show wherever the page paints nothing.
  GdkRGBA clear{0, 0, 0, 0};
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(web_view_), &clear);
  if (!wc.file_drop) gtk_drag_dest_unset(web_view_);  // dropped files reach neither the page nor a navigation
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay_), web_view_);

  g_signal_connect(web_view_, "decide-policy", G_CALLBACK(&GtkShell::on_decide_policy), this);
  g_signal_connect(web_view_, "create", G_CALLBACK(&GtkShell::on_create), this);
  g_signal_connect(web_view_, "load-changed", G_CALLBACK(&GtkShell::on_load_changed), this);
  g_signal_connect(web_view_, "web-process-terminated", G_CALLBACK(&GtkShell::on_web_process_terminated), this);

  // delete-event is the user's wish to close and can be held back; destroy reports that the window
  // is really going, whoever caused it.
  g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkShell::on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(&GtkShell::on_destroy), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(&GtkShell::on_window_state), this);
  g_signal_connect(window_, "map", G_CALLBACK(&GtkShell::on_map_changed), this);
  g_signal_connect(window_, "unmap", G_CALLBACK(&GtkShell::on_map_changed), this);
  g_signal_connect(overlay_, "size-allocate", G_CALLBACK(&GtkShell::on_size_allocate), this);
  g_signal_connect(viewport_, "draw", G_CALLBACK(&GtkShell::on_viewport_draw), this);
  g_signal_connect(viewport_, "event", G_CALLBACK(&GtkShell::on_viewport_event), this);

  // Has to begin with the prefix that origin_allowed tests, or the shell would refuse its own
  // start page. The slash is added here, so the configured page name needs none.
  std::string start = std::string(k_page_scheme) + "://" + std::string(k_page_host) + "/" + wc.page;
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(web_view_), start.c_str());

  // A window configured as hidden still loads its page, as the load has already been started
  // above.
  if (wc.visible) {
    gtk_widget_show_all(window_);
    if (wc.focused) gtk_window_present(GTK_WINDOW(window_));
  }
  loop_ = g_main_loop_new(nullptr, FALSE);
}

GtkShell::~GtkShell() {
  anchor_->shell = nullptr;
  // Removing a source also runs its destroy notification, which frees the Timeout.
  for (auto& [id, timer] : close_timers_) g_source_remove(timer);
  if (!destroyed_ && window_) {
    destroyed_ = true;  // the program is going away; listeners have been told by run()'s end or never will be
    // Keeps the destroy below from reaching on_destroy, which would call listeners and quit the
    // loop from within the destructor.
    g_signal_handlers_disconnect_by_data(window_, this);
    gtk_widget_destroy(window_);
  }
  if (window_) g_object_unref(window_);
  if (context_) g_object_unref(context_);
  if (loop_) g_main_loop_unref(loop_);
}

// The closing slash is part of the prefix, so a host that merely starts with k_page_host does not
// pass. A null URI, as from a view that has loaded nothing yet, is refused.
bool GtkShell::origin_allowed(const char* uri) const {
  std::string prefix = std::string(k_page_scheme) + "://" + std::string(k_page_host) + "/";
  return uri && std::string_view(uri).substr(0, prefix.size()) == prefix;
}

// Turns a request for the page's scheme into a lookup in options_.assets. A foreign host fails as
// a load error; everything else gets a proper HTTP-style response with status and headers.
void GtkShell::on_scheme_request(WebKitURISchemeRequest* request, gpointer self_ptr) {
  auto* self = static_cast<GtkShell*>(self_ptr);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (!self->origin_allowed(uri)) {
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto asset = self->options_.assets(path ? path : "/");
  // g_bytes_new copies the body, so the string may end with this call while WebKit is still
  // reading the stream. The security policy header goes on error responses too, as these are
  // documents of the same origin.
  auto respond = [&](int status, const char* reason, std::string body, const std::string& type) {
    gsize size = body.size();
    GBytes* bytes = g_bytes_new(body.data(), size);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, status, reason);
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy",
                                self->options_.config.content_security_policy.c_str());
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
  };
  // Three outcomes: a failed lookup is 500 with its error text, a lookup that succeeded but found
  // nothing is 404, and a found asset is 200.
  if (!asset.ok()) {
    respond(500, "Internal Server Error", asset.error(), "text/plain; charset=utf-8");
  } else if (!asset.value()) {
    respond(404, "Not Found", "not found", "text/plain; charset=utf-8");
  } else {
    // The first star opens the Result, the second the optional inside it; both were tested above.
    ServedAsset& a = **asset;
    respond(200, "OK", std::move(a.body), a.content_type);
  }
}

// Returning TRUE tells WebKit the decision has been made here; FALSE leaves it to the default,
// which is the path for navigation within our origin and for response decisions.
gboolean GtkShell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type,
                                    gpointer self_ptr) {
  auto* self = static_cast<GtkShell*>(self_ptr);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(d);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(req);
    // The page never leaves its own origin: foreign content must not reach the command interface.
    if (!self->origin_allowed(uri)) {
      webkit_policy_decision_ignore(d);
      return TRUE;
    }
  }
  return FALSE;
}

// Returning null makes no new view, so script that asks for a new window gets none.
GtkWidget* GtkShell::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// Without the reset, the old document's count would survive it and send begin_close on a round
// trip to handlers that are gone.
void GtkShell::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self_ptr) {
  // A new document starts without close handlers.
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<GtkShell*>(self_ptr)->close_handlers_ = 0;
}

void GtkShell::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self_ptr) {
  auto* self = static_cast<GtkShell*>(self_ptr);
  // Not set back to true: from here on begin_close destroys the window directly instead of waiting
  // for a page that cannot reply.
  self->web_process_alive_ = false;
  std::fprintf(stderr, "Brelmanto: the web process has ended\n");
  // Nobody is left to answer a pending close request.
  if (!self->close_timers_.empty()) self->destroy_main_window();
}

void GtkShell::on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self_ptr) {
  auto* self = static_cast<GtkShell*>(self_ptr);
  // Only the page served from our origin may talk to the native side.
  const char* uri = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(self->web_view_));
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  // The shell's script posts JSON text, so a value of another type is dropped without an answer.
  if (!self->origin_allowed(uri) || !jsc_value_is_string(value)) return;
  gchar* text = jsc_value_to_string(value);
  self->handle_message(text ? text : "");
  g_free(text);
}

// Routes one message from the page. It first checks that there is a call number and a document
// token to reply to, then builds the answer function, and only then judges the content, so later
// refusals still reach the waiting promise.
void GtkShell::handle_message(const std::string& text) {
  // With exceptions switched off, malformed text yields a discarded value, tested next, instead of
  // a throw through WebKit's signal code.
  nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
  if (message.is_discarded() || !message.is_object() || !message.contains("call") || !message["call"].is_number_unsigned() ||
      !message.contains("doc") || !message["doc"].is_string())
    return;  // not from the shell's script: nobody to answer
  // The answer may come later and from another thread; it is delivered on the main thread, into
  // the document that asked, and only while the shell exists.
  std::string target = "window.__BRELMANTO_SHELL__&&window.__BRELMANTO_SHELL__.__answer(" +
                       json_text(message["doc"]) + "," + std::to_string(message["call"].get<uint64_t>()) + ",";
  // A weak reference, because a command may keep its reply function long after the shell is gone.
  std::weak_ptr<Anchor> anchor = anchor_;
  auto answer = [anchor, target](CommandResult result) {
    // The script is completed on the answering thread. For call 7 of document "ab1" with a null
    // result, the argument list reads ("ab1",7,{"ok":null}); a failure carries "error" in place of
    // "ok", and the page rejects the promise when that key is present.
    std::string script = target +
                         (result.ok() ? json_text(nlohmann::ordered_json{{"ok", result.value()}})
                                      : json_text(nlohmann::ordered_json{{"error", result.error()}})) +
                         ")";
    run_on_main([anchor, script = std::move(script)] {
      auto a = anchor.lock();
      if (a && a->shell) a->shell->evaluate(script);
    });
  };

  if (json_nesting(text) > k_max_message_nesting) {
    answer(fail("JSON nesting too deep"));
    return;
  }
  std::string kind = message.value("kind", "");
  if (kind == "invoke" && message.contains("cmd") && message["cmd"].is_string()) {
    Invocation inv;
    inv.command = message["cmd"].get<std::string>();
    // Args that are missing or not an object leave inv.args as the Invocation was constructed.
    if (message.contains("args") && message["args"].is_object()) inv.args = std::move(message["args"]);
    inv.reply = CommandReply(answer);
    // A handler that returns true takes over the duty to reply, now or later; until it does, the
    // page's promise stays pending. A missing handler or a false return is answered here.
    if (!handler_ || !handler_(inv)) inv.reply(fail(unknown_command_message(inv.command)));
    return;
  }
  if (kind == "window") {
    handle_window_op(message, answer);
    return;
  }
  answer(fail("malformed message"));
}

// Carries out one window operation and answers it. Operations a page asks for by name pass
// page_may first; closeHandlers and closeDone are the injected script's own bookkeeping and skip
// that test.
void GtkShell::handle_window_op(const nlohmann::json& message, const std::function<void(CommandResult)>& answer) {
  std::string op = message.value("op", "");
  const AppConfig& config = options_.config;
  // Sends the refusal itself, so a branch that gets false has nothing left to do.
  auto allowed = [&](WindowOperation w) {
    if (page_may(config, w)) return true;
    answer(fail("window." + op + " not allowed"));
    return false;
  };
  if (op == "isMaximized") {
    if (allowed(WindowOperation::IsMaximized)) answer(nlohmann::ordered_json(state_->maximized.load()));
  } else if (op == "isFullscreen") {
    if (allowed(WindowOperation::IsFullscreen)) answer(nlohmann::ordered_json(state_->fullscreen.load()));
  } else if (op == "minimize") {
    if (allowed(WindowOperation::Minimize)) {
      minimize();
      answer(nlohmann::ordered_json(nullptr));
    }
  } else if (op == "toggleMaximize") {
    if (allowed(WindowOperation::ToggleMaximize)) {
      toggle_maximize();
      answer(nlohmann::ordered_json(nullptr));
    }
  } else if (op == "close") {
    if (allowed(WindowOperation::Close)) {
      // Answered before closing: once the window is destroyed, evaluate() does nothing and the
      // page's promise would not settle. The answer runs at once, since this is already the main
      // thread.
      answer(nlohmann::ordered_json(nullptr));
      request_close();
    }
  } else if (op == "destroy") {
    if (allowed(WindowOperation::Destroy)) {
      // The answer comes first for the same reason as in "close".
      answer(nlohmann::ordered_json(nullptr));
      destroy_main_window();
    }
  } else if (op == "startDragging") {
    if (allowed(WindowOperation::StartDragging)) {
      if (!destroyed_) {
        // The request comes from page script with no GDK event at hand, so the pointer position is
        // asked from the seat. Button 1 matches the script, which starts a drag with the left
        // button.
        gint x = 0, y = 0;
        GdkDisplay* display = gtk_widget_get_display(window_);
        GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
        gdk_device_get_position(pointer, nullptr, &x, &y);
        gtk_window_begin_move_drag(GTK_WINDOW(window_), 1, x, y, GDK_CURRENT_TIME);
      }
      answer(nlohmann::ordered_json(nullptr));
    }
  } else if (op == "closeHandlers") {
    // A negative count is taken as 0, meaning no handlers.
    close_handlers_ = std::max(0, message.value("count", 0));
    answer(nlohmann::ordered_json(nullptr));
  } else if (op == "closeDone") {
    answer(nlohmann::ordered_json(nullptr));
    // Comes after the answer because it may destroy the window. If "prevented" is missing, the
    // close goes ahead.
    close_settled(message.value("id", uint64_t{0}), message.value("prevented", false));
  } else {
    answer(fail("window." + op + " not allowed"));
  }
}

// Main thread only. The check matters because the web view has gone with the window. No completion
// callback is passed, so the script's result and errors are not looked at.
void GtkShell::evaluate(const std::string& script) {
  if (destroyed_) return;
  webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(web_view_), script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

// Success means the event has been handed on, not that the page has seen it: the window may close
// between this check and the main loop's turn, and evaluate() then drops the script. Events from
// one worker thread keep their order.
Status GtkShell::emit(std::string_view event, const nlohmann::json& payload) {
  if (destroyed_) return fail("主窗口已关闭");
  // In a document without the shell object, the guard makes the expression end quietly instead of
  // throwing.
  std::string script = "window.__BRELMANTO_SHELL__&&window.__BRELMANTO_SHELL__.__emit(" +
                       json_text(nlohmann::json(std::string(event))) + "," + json_text(payload) + ")";
  std::weak_ptr<Anchor> anchor = anchor_;
  run_on_main([anchor, script = std::move(script)] {
    auto a = anchor.lock();
    if (a && a->shell) a->shell->evaluate(script);
  });
  return {};
}

void GtkShell::minimize() {
  if (!destroyed_) gtk_window_iconify(GTK_WINDOW(window_));
}

void GtkShell::toggle_maximize() {
  if (destroyed_) return;
  // This flag follows the state events in on_window_state, so it changes when the desktop reports
  // the new state, not when the request is made.
  if (state_->maximized)
    gtk_window_unmaximize(GTK_WINDOW(window_));
  else
    gtk_window_maximize(GTK_WINDOW(window_));
}

// Takes the same path as the user's close button, so the page's handlers are asked here too.
void GtkShell::request_close() { begin_close(); }

gboolean GtkShell::on_delete(GtkWidget*, GdkEvent*, gpointer self_ptr) {
  static_cast<GtkShell*>(self_ptr)->begin_close();
  return TRUE;  // the window closes through destroy_main_window once the page has let it
}

// Starts a close. With nobody to ask, the window goes at once; otherwise the page gets an id and a
// timer, and whichever comes first, its closeDone or the time-out, settles that request. Several
// requests may be pending, each with its own id.
void GtkShell::begin_close() {
  if (destroyed_) return;
  if (!web_process_alive_ || close_handlers_ == 0) {
    destroy_main_window();
    return;
  }
  uint64_t id = next_close_id_++;
  // The page's handlers get a bounded time: a flush that never settles must not keep the window.
  struct Timeout {
    std::weak_ptr<Anchor> anchor;
    uint64_t id;
  };
  auto* t = new Timeout{anchor_, id};
  // The destroy notification frees the Timeout both after it fires and when close_settled removes
  // the timer early.
  guint timer = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(options_.close_handler_timeout.count()),
      [](gpointer data) -> gboolean {
        auto* t = static_cast<Timeout*>(data);
        auto a = t->anchor.lock();
        if (a && a->shell) {
          std::fprintf(stderr, "Brelmanto: the page did not answer the close request in time; closing\n");
          // Erased before the window is destroyed, as on_destroy removes every timer still in the
          // map and this one is just being dispatched.
          a->shell->close_timers_.erase(t->id);
          a->shell->destroy_main_window();
        }
        return G_SOURCE_REMOVE;
      },
      t, [](gpointer data) { delete static_cast<Timeout*>(data); });
  // Recorded before the page is asked, since close_settled accepts only ids it finds here.
  close_timers_[id] = timer;
  evaluate("window.__BRELMANTO_SHELL__.__closeRequested(" + std::to_string(id) + ")");
}

// Ends one pending request. An id that has timed out, was already settled or was never issued is
// ignored, so a late answer has no effect. When the page prevented the close, the timer goes and
// the window stays.
void GtkShell::close_settled(uint64_t id, bool prevented) {
  auto it = close_timers_.find(id);
  if (it == close_timers_.end()) return;
  g_source_remove(it->second);
  close_timers_.erase(it);
  if (!prevented) destroy_main_window();
}

// Destroys the window without asking the page. CloseRequested therefore reaches native listeners
// once the close is decided, directly before Destroyed, which on_destroy sends while
// gtk_widget_destroy is still running.
void GtkShell::destroy_main_window() {
  if (destroyed_) return;
  for (auto& l : listeners_) l(WindowEvent::CloseRequested);
  gtk_widget_destroy(window_);  // on_destroy tells the listeners and ends the loop
}

// Single place where the shell records that its window is gone, whether through
// destroy_main_window or because GTK destroyed it otherwise. The guard makes a repeated signal
// harmless to the listeners, who hear Destroyed once.
void GtkShell::on_destroy(GtkWidget*, gpointer self_ptr) {
  auto* self = static_cast<GtkShell*>(self_ptr);
  if (self->destroyed_) return;
  // Set before the listeners run, so an emit() or window call they make is turned away instead of
  // touching dying widgets.
  self->destroyed_ = true;
  for (auto& [id, timer] : self->close_timers_) g_source_remove(timer);
  self->close_timers_.clear();
  self->state_->visible = false;
  self->viewport_active_ = false;
  // Dropping the handler also releases whatever it captured.
  self->input_ = nullptr;
  for (auto& l : self->listeners_) l(WindowEvent::Destroyed);
  // Makes run() return. The loop does not exist yet while the constructor is still building the
  // window.
  if (self->loop_) g_main_loop_quit(self->loop_);
}

// Copies GTK's reported state into the shared state object that isMaximized, isFullscreen and
// toggle_maximize read. FALSE lets GTK go on handling the event.
gboolean GtkShell::on_window_state(GtkWidget*, GdkEventWindowState* e, gpointer self_ptr) {
  auto* self = static_cast<GtkShell*>(self_ptr);
  GdkWindowState s = e->new_window_state;
  self->state_->minimized = (s & GDK_WINDOW_STATE_ICONIFIED) != 0;
  self->state_->maximized = (s & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  self->state_->fullscreen = (s & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  return FALSE;
}

// Serves both map and unmap: GTK updates the mapped flag before calling handlers of either signal,
// so reading it gives the new state.
void GtkShell::on_map_changed(GtkWidget* w, gpointer self_ptr) {
  static_cast<GtkShell*>(self_ptr)->state_->visible = gtk_widget_get_mapped(w) != FALSE;
}

// Stores device pixels, not GTK's logical units: an overlay of 800 by 600 at scale 2 is recorded
// as 1600 by 1200.
void GtkShell::update_client_size() {
  if (destroyed_) return;
  GtkAllocation a;
  gtk_widget_get_allocation(overlay_, &a);
  int scale = gtk_widget_get_scale_factor(overlay_);
  state_->client_width = a.width * scale;
  state_->client_height = a.height * scale;
}

void GtkShell::on_size_allocate(GtkWidget*, GdkRectangle*, gpointer self_ptr) {
  static_cast<GtkShell*>(self_ptr)->update_client_size();
}

// Paints the latest frame, or full transparency if there is none, and then decides whether the
// render thread must deliver a new one. It does not wait for that frame; the surface's callback
// queues another draw later.
gboolean GtkShell::on_viewport_draw(GtkWidget* w, cairo_t* cr, gpointer self_ptr) {
  auto* self = static_cast<GtkShell*>(self_ptr);
  bool painted = false;
  if (self->surface_) {
    double scale = gtk_widget_get_scale_factor(w);
    painted = self->surface_->paint_latest([&](const Frame& f) {
      // Cairo would read past the buffer if it held fewer than stride times height bytes.
      if (f.width <= 0 || f.height <= 0 || f.pixels.size() < static_cast<size_t>(f.stride) * f.height) return;
      // Cairo wraps the pixels without copying and asks for a mutable pointer, though a source is
      // only read. The image is destroyed before the callback returns, so nothing refers to the
      // frame afterwards.
      cairo_surface_t* img = cairo_image_surface_create_for_data(const_cast<unsigned char*>(f.pixels.data()),
                                                                 CAIRO_FORMAT_ARGB32, f.width, f.height, f.stride);
      cairo_save(cr);
      // Frames are in device pixels and cairo draws in logical units: at scale 2, a frame 1600
      // wide must cover 800 units.
      cairo_scale(cr, 1.0 / scale, 1.0 / scale);
      // Replaces what is there, alpha included, instead of blending the frame over it.
      cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
      cairo_set_source_surface(cr, img, 0, 0);
      cairo_paint(cr);
      cairo_restore(cr);
      cairo_surface_destroy(img);
    });
  }
  if (!painted) {
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_rgba(cr, 0, 0, 0, 0);
    cairo_paint(cr);
  }
  // The frame stays in the slot, so GTK can repaint it at any time by itself. The render thread is
  // asked (a Paint input) only when there is nothing fitting to show: no frame yet, or a frame of
  // another size than the widget now has.
  if (self->input_) {
    const int scale = gtk_widget_get_scale_factor(w);
    // A 400 by 300 widget at scale 2 wants 800 by 600. If the latest frame is 640 by 480, it is
    // painted for now and a fitting one is requested.
    const int want_w = gtk_widget_get_allocated_width(w) * scale, want_h = gtk_widget_get_allocated_height(w) * scale;
    auto latest = self->surface_ ? self->surface_->peek_size() : std::pair<int, int>{0, 0};
    if (!painted || latest.first != want_w || latest.second != want_h) {
      ViewportInput paint;
      paint.kind = ViewportInput::Kind::Paint;
      self->input_(paint);
    }
  }
  return TRUE;
}

// Translates GDK events into ViewportInput and passes them to the handler. Branches that break
// forward the event; those that return early have dealt with it here or leave it to GTK.
gboolean GtkShell::on_viewport_event(GtkWidget* w, GdkEvent* e, gpointer self_ptr) {
  auto* self = static_cast<GtkShell*>(self_ptr);
  if (!self->input_) return FALSE;
  const int scale = gtk_widget_get_scale_factor(w);
  ViewportInput in;
  auto mods = [&](guint state) {
    uint32_t m = 0;
    if (state & GDK_SHIFT_MASK) m |= ViewportInput::Shift;
    if (state & GDK_CONTROL_MASK) m |= ViewportInput::Control;
    if (state & GDK_MOD1_MASK) m |= ViewportInput::Alt;
    if (state & (GDK_SUPER_MASK | GDK_MOD4_MASK)) m |= ViewportInput::Super;
    // GDK gives the state from just before the event, so pressing the right button does not carry
    // this flag yet, while its release does.
    if (state & GDK_BUTTON3_MASK) m |= ViewportInput::RightButton;
    return m;
  };
  auto pos = [&](double x, double y) {
    // Logical units become device pixels to match the frames: 10.5 at scale 2 is 21.
    in.x = static_cast<int32_t>(std::lround(x * scale));
    in.y = static_cast<int32_t>(std::lround(y * scale));
  };
  switch (e->type) {
    case GDK_BUTTON_PRESS:
      in.kind = ViewportInput::Kind::ButtonPress;
      in.button = static_cast<int>(e->button.button);
      in.modifiers = mods(e->button.state);
      pos(e->button.x, e->button.y);
      // Without the focus, the key presses that follow would go to another widget.
      gtk_widget_grab_focus(w);
      break;
    case GDK_BUTTON_RELEASE:
      in.kind = ViewportInput::Kind::ButtonRelease;
      in.button = static_cast<int>(e->button.button);
      in.modifiers = mods(e->button.state);
      pos(e->button.x, e->button.y);
      break;
    case GDK_MOTION_NOTIFY:
      in.kind = ViewportInput::Kind::Motion;
      in.modifiers = mods(e->motion.state);
      pos(e->motion.x, e->motion.y);
      break;
    case GDK_GRAB_BROKEN:
      in.kind = ViewportInput::Kind::CaptureLost;
      break;
    case GDK_SCROLL: {
      in.kind = ViewportInput::Kind::Wheel;
      in.modifiers = mods(e->scroll.state);
      pos(e->scroll.x, e->scroll.y);
      // One notch is 120 units, positive away from the user (GTK's up).
      switch (e->scroll.direction) {
        case GDK_SCROLL_UP: in.wheel_delta = 120; break;
        case GDK_SCROLL_DOWN: in.wheel_delta = -120; break;
        // GTK counts smooth scrolling downwards as positive, hence the sign: a delta of 0.25 gives
        // -30.
        case GDK_SCROLL_SMOOTH: in.wheel_delta = -e->scroll.delta_y * 120; break;
        default: return FALSE;
      }
      // A smooth scroll that is purely horizontal ends here, consumed but not forwarded.
      if (in.wheel_delta == 0) return TRUE;
      break;
    }
    case GDK_KEY_PRESS: {
      in.kind = ViewportInput::Kind::KeyPress;
      in.modifiers = mods(e->key.state);
      guint kv = e->key.keyval;
      // The grave-accent key; with Shift held it reports the tilde.
      if (kv == GDK_KEY_grave || kv == GDK_KEY_asciitilde || kv == GDK_KEY_dead_grave) in.key = ViewportInput::Key::Grave;
      // insert() fails when the code is already in the set, which means the key has not been
      // released since. Hardware codes are used because the keyval of one key changes with Shift.
      in.repeat = !self->keys_down_.insert(e->key.hardware_keycode).second;
      break;
    }
    case GDK_KEY_RELEASE:
      // Releases are not passed on; they just make the next press count as new.
      self->keys_down_.erase(e->key.hardware_keycode);
      return TRUE;
    case GDK_FOCUS_CHANGE:
      // Once the focus is lost, a release goes elsewhere. Keys left in the set would make their
      // next press look like a repeat.
      if (!e->focus_change.in) self->keys_down_.clear();
      return FALSE;
    default:
      return FALSE;
  }
  self->input_(in);
  return TRUE;
}

// Activates the viewport and returns the surface to render into. A second call replaces the input
// handler and returns the same surface.
Result<std::shared_ptr<ViewportSurface>> GtkShell::create_viewport(ViewportInputHandler input) {
  if (destroyed_) return fail("主窗口已关闭");
  input_ = std::move(input);
  viewport_active_ = true;
  if (!surface_) {
    std::weak_ptr<Anchor> anchor = anchor_;
    // The render thread's paint request: one idle callback on the main loop, which queues a redraw
    // that GTK's frame clock then paces.
    surface_ = std::make_shared<ViewportSurface>([anchor] {
      // The source needs its own heap copy of the weak reference, as the callback may run on the
      // render thread and return before the main loop gets to it.
      auto* held = new std::weak_ptr<Anchor>(anchor);
      g_idle_add_full(
          G_PRIORITY_DEFAULT_IDLE,
          [](gpointer data) -> gboolean {
            auto a = static_cast<std::weak_ptr<Anchor>*>(data)->lock();
            // Checks the window too, since the shell may outlive it while viewport_ no longer
            // points to a widget.
            if (a && a->shell && !a->shell->destroyed_) gtk_widget_queue_draw(a->shell->viewport_);
            return G_SOURCE_REMOVE;
          },
          held, [](gpointer data) { delete static_cast<std::weak_ptr<Anchor>*>(data); });
    });
  }
  gtk_widget_show(viewport_);
  return surface_;
}

// Stops input and hides the widget but leaves the surface, so a render thread still holding it can
// finish its work.
void GtkShell::destroy_viewport() {
  input_ = nullptr;
  viewport_active_ = false;
  if (!destroyed_) gtk_widget_hide(viewport_);
}

void GtkShell::set_viewport_visible(bool visible) {
  if (destroyed_) return;
  // A viewport that is not active stays hidden whatever the caller asks.
  gtk_widget_set_visible(viewport_, viewport_active_ && visible);
}

Status GtkShell::check_web_view_above_viewport() const {
  // The web view must be an overlay child of the container whose base child is the viewport.
  bool ok = !destroyed_ && web_view_ && gtk_widget_get_parent(web_view_) == overlay_ &&
            gtk_widget_get_parent(viewport_) == overlay_ && gtk_bin_get_child(GTK_BIN(overlay_)) == viewport_;
  // Both widgets have the overlay as parent, so the parents alone do not settle the order; what
  // does is that the overlay's base child is the viewport.
  if (!ok) return fail(web_view_missing_message(k_gtk_web_view_host_class));
  return {};
}

// Blocks until on_destroy quits the loop. If the window went before this call, the loop is not
// entered, as nothing would be left to end it.
int GtkShell::run() {
  if (!destroyed_) g_main_loop_run(loop_);
  return 0;
}

}  // namespace

std::unique_ptr<Shell> make_gtk_shell(GtkShellOptions options) { return std::make_unique<GtkShell>(std::move(options)); }

// The cast is unchecked, so the shell must come from make_gtk_shell. The returned widgets must not
// be used after the window is destroyed.
GtkShellParts gtk_shell_parts(Shell& shell) { return static_cast<GtkShell&>(shell).parts(); }

}  // namespace brelmanto
