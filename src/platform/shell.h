#pragma once
// The desktop shell as the rest of the program sees it: page commands in, page events out, the main
// window's controls and state, and the viewport surface under the page. GtkShell implements it with
// a window and a web view; HeadlessShell serves tests and the command driver.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.h"

namespace brelmanto {

// A command's answer: its JSON result or one message text, which the page receives as the
// rejection of its call. Objects keep the key order in which they were built; a plain nlohmann::json
// (or a Result of one) converts, in its own byte order of keys.
class CommandResult : public Result<nlohmann::ordered_json> {
 public:
  using Result<nlohmann::ordered_json>::Result;
  CommandResult(Result<nlohmann::ordered_json> r) : Result<nlohmann::ordered_json>(std::move(r)) {}
  CommandResult(const nlohmann::json& value) : Result<nlohmann::ordered_json>(nlohmann::ordered_json(value)) {}
  CommandResult(const Result<nlohmann::json>& r)
      : Result<nlohmann::ordered_json>(r.ok() ? Result<nlohmann::ordered_json>(nlohmann::ordered_json(r.value()))
                                              : Result<nlohmann::ordered_json>(fail(r.error()))) {}
};

// Answers one command invocation. Call it exactly once, from any thread; the shell carries the
// answer to the page on its own thread. Later calls are ignored; a reply whose last copy is dropped
// unanswered answers with unanswered_command_message.
class CommandReply {
 public:
  using Sink = std::function<void(CommandResult)>;
  CommandReply() = default;
  explicit CommandReply(Sink sink);
  void operator()(CommandResult result) const;
  bool answered() const;

 private:
  struct State {
    std::atomic<bool> answered{false};
    Sink sink;
    // A reply dropped unanswered still settles the page's call, with an error.
    ~State();
  };
  std::shared_ptr<State> state_;
};

// One call of a page command.
struct Invocation {
  std::string command;
  nlohmann::json args = nlohmann::json::object();  // always an object
  CommandReply reply;
};

// The single handler of every page command. Returns false when it does not know the command; the
// shell then answers with its own error (unknown_command_message). When it returns true it has
// answered or will answer through the invocation's reply.
using InvokeHandler = std::function<bool(Invocation&)>;

// The shell's own texts.
std::string unknown_command_message(std::string_view command);
std::string unanswered_command_message();
// A missing or malformed argument: names the command and the key and carries the JSON reader's text.
std::string invalid_argument_message(std::string_view command, std::string_view key, std::string_view reader_text);

enum class WindowEvent {
  CloseRequested,  // the window is about to close (after the page let it)
  Destroyed,       // the main window is gone; the program shuts down
};
using WindowEventListener = std::function<void(WindowEvent)>;

// Main-window facts that the render thread reads without a lock. The main thread updates them from
// the window's size, map and state changes.
struct MainWindowState {
  std::atomic<int32_t> client_width{0};  // device pixels
  std::atomic<int32_t> client_height{0};
  std::atomic<bool> visible{false};
  std::atomic<bool> minimized{false};
  std::atomic<bool> maximized{false};
  std::atomic<bool> fullscreen{false};
};

// Input that reaches the viewport widget, in the viewport's device pixels. The viewport input
// translator turns it into page events.
struct ViewportInput {
  enum class Kind { Paint, ButtonPress, ButtonRelease, Motion, Wheel, KeyPress, CaptureLost };
  enum Modifier : uint32_t {
    Shift = 1u << 0,
    Control = 1u << 1,
    Alt = 1u << 2,
    Super = 1u << 3,
    RightButton = 1u << 4,  // the right button is held
  };
  Kind kind = Kind::Paint;
  int button = 0;  // 1 left, 2 middle, 3 right
  int32_t x = 0;
  int32_t y = 0;
  // Wheel rotation in units of 1/120 notch; positive away from the user.
  double wheel_delta = 0;
  uint32_t modifiers = 0;
  enum class Key { Other, Grave } key = Key::Other;
  bool repeat = false;  // the key press is an auto-repeat
};
using ViewportInputHandler = std::function<void(const ViewportInput&)>;

// One presented frame: rows of BGRA bytes, top row first, premultiplied alpha (cairo's ARGB32 on
// little-endian machines).
struct Frame {
  int width = 0;
  int height = 0;
  int stride = 0;  // bytes per row
  std::vector<uint8_t> pixels;
  uint64_t serial = 0;  // increases with every presented frame
};

// The latest-frame slot between the render thread and the viewport widget. present() never waits
// on the painter: it only moves the frame into the slot (the painter takes it out the same way and
// paints outside the slot's lock), and asks, once until a paint has taken a frame, for a paint.
class ViewportSurface {
 public:
  using PaintRequest = std::function<void()>;
  explicit ViewportSurface(PaintRequest request_paint = {});

  // Render thread: hands over a frame.
  void present(Frame frame);
  // A spent frame whose buffer present() callers may reuse; an empty frame when there is none.
  Frame recycle();
  // Main thread: takes the newest frame (if a new one came) and calls paint with the frame on show,
  // without copying it; clears the paint request. False before the first frame.
  bool paint_latest(const std::function<void(const Frame&)>& paint);
  // Tests: a copy of the newest frame; clears the paint request like a paint.
  std::optional<Frame> take_latest();
  // Any thread: a copy of the newest frame and its size ({0, 0} before the first).
  std::optional<Frame> peek_latest() const;
  std::pair<int, int> peek_size() const;
  uint64_t presented_count() const;
  // Any thread: whether a presented frame still waits for the painter.
  bool frame_waiting() const;

 private:
  mutable std::mutex show_mutex_;  // the painter's side; present() never takes it
  mutable std::mutex mutex_;       // the slot; held only to move frames
  std::optional<Frame> latest_;    // presented, not yet taken by the painter
  std::optional<Frame> showing_;   // taken by the painter
  Frame spare_;
  uint64_t serial_ = 0;
  std::atomic<bool> paint_requested_{false};
  PaintRequest request_paint_;
};

// Calls into a Shell are made on the main thread, except emit() (any thread). Commands' replies may
// be given from any thread.
class Shell {
 public:
  virtual ~Shell() = default;

  // Installs the handler of all page commands (replacing an earlier one).
  virtual void set_invoke_handler(InvokeHandler handler) = 0;
  // Registers a listener for the main window's events.
  virtual void add_window_event_listener(WindowEventListener listener) = 0;
  // Sends an event with a JSON payload to every listener of the page. Any thread.
  virtual Status emit(std::string_view event, const nlohmann::json& payload) = 0;

  // The main window's state, shared with whoever needs to read it from other threads.
  virtual std::shared_ptr<MainWindowState> main_window_state() = 0;
  virtual void minimize() = 0;
  virtual void toggle_maximize() = 0;
  // Asks the window to close; the page may prevent it.
  virtual void request_close() = 0;
  // Closes the window without asking the page.
  virtual void destroy_main_window() = 0;

  // The viewport under the page. create_viewport shows it, routes its input to the handler and
  // returns the surface into which frames are presented; a second call replaces the handler and
  // returns the same surface.
  virtual Result<std::shared_ptr<ViewportSurface>> create_viewport(ViewportInputHandler input) = 0;
  // Hides the viewport and stops its input. Harmless when there is none.
  virtual void destroy_viewport() = 0;
  virtual bool viewport_exists() const = 0;
  // Shows or hides the viewport under the page.
  virtual void set_viewport_visible(bool visible) = 0;
  // Succeeds when the web view lies above the viewport in the same window; otherwise fails with
  // "未找到与原生视口同父的" + the web view's host class + "窗口".
  virtual Status check_web_view_above_viewport() const = 0;

  // Runs the event loop until the main window has been destroyed; returns the exit code.
  virtual int run() = 0;
};

// The failure text of check_web_view_above_viewport for the given host class name.
std::string web_view_missing_message(std::string_view host_class);

}  // namespace brelmanto
