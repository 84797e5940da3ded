#pragma once
// A shell without a window: commands are called directly, emitted events are recorded (and passed
// to an optional sink), the main window's state is set by the caller.
#include <condition_variable>
#include <deque>
#include <mutex>

#include "platform/shell.h"

namespace brelmanto {

struct EmittedEvent {
  std::string name;
  nlohmann::json payload;
};

class HeadlessShell final : public Shell {
 public:
  // The web view's host class as this shell names it.
  static constexpr std::string_view k_web_view_host_class = "HeadlessWebView";

  HeadlessShell();

  void set_invoke_handler(InvokeHandler handler) override;
  void add_window_event_listener(WindowEventListener listener) override;
  Status emit(std::string_view event, const nlohmann::json& payload) override;
  std::shared_ptr<MainWindowState> main_window_state() override { return state_; }
  void minimize() override;
  void toggle_maximize() override;
  void request_close() override;
  void destroy_main_window() override;
  Result<std::shared_ptr<ViewportSurface>> create_viewport(ViewportInputHandler input) override;
  void destroy_viewport() override;
  bool viewport_exists() const override;
  void set_viewport_visible(bool visible) override;
  Status check_web_view_above_viewport() const override;
  int run() override;

  // Calls a command as the page would and waits for its answer, however long it takes (commands
  // that answer from another thread included).
  CommandResult invoke(std::string_view command, nlohmann::json args = nlohmann::json::object());
  // Calls a command and hands its answer to done when it comes.
  void invoke_async(std::string_view command, nlohmann::json args, std::function<void(CommandResult)> done);

  // Events emitted so far, in order; and a sink that sees each event as it is emitted (any thread).
  std::vector<EmittedEvent> events() const;
  void clear_events();
  void set_event_sink(std::function<void(const EmittedEvent&)> sink);

  // Test controls of the main window.
  void set_client_size(int32_t width, int32_t height);
  void set_visible(bool visible);
  void set_minimized(bool minimized);
  // Whether a web view lies above the viewport (true by default).
  void set_web_view_present(bool present);
  // Whether the page prevents close requests (false by default).
  void set_page_prevents_close(bool prevent);
  // Feeds input to the viewport as its widget would; ignored without a viewport.
  void send_viewport_input(const ViewportInput& input);

  bool main_window_destroyed() const;
  bool viewport_visible() const;
  std::shared_ptr<ViewportSurface> surface() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable destroyed_cv_;
  InvokeHandler handler_;
  std::vector<WindowEventListener> listeners_;
  std::vector<EmittedEvent> events_;
  std::function<void(const EmittedEvent&)> sink_;
  std::shared_ptr<MainWindowState> state_;
  std::shared_ptr<ViewportSurface> surface_;
  ViewportInputHandler input_;
  bool viewport_ = false;
  bool viewport_visible_ = false;
  bool web_view_present_ = true;
  bool page_prevents_close_ = false;
  bool destroyed_ = false;
};

}  // namespace brelmanto
