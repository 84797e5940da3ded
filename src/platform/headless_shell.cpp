/*
 * One mutex guards the handlers, recorded events and flags; setters of the shared window state do
 * not take it. Callbacks are copied under the lock and called after its release, so they can call
 * back into the shell. Commands go to the installed handler, events to a list and then the sink,
 * and run() blocks until the window is marked destroyed.
 */
#include "platform/headless_shell.h"

#include <future>

namespace brelmanto {

HeadlessShell::HeadlessShell() : state_(std::make_shared<MainWindowState>()) {
  // A window of the configured size that is shown and not minimised.
  state_->client_width = 1200;
  state_->client_height = 800;
  state_->visible = true;
}

void HeadlessShell::set_invoke_handler(InvokeHandler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

void HeadlessShell::add_window_event_listener(WindowEventListener listener) {
  std::lock_guard lock(mutex_);
  listeners_.push_back(std::move(listener));
}

Status HeadlessShell::emit(std::string_view event, const nlohmann::json& payload) {
  EmittedEvent e{std::string(event), payload};
  std::function<void(const EmittedEvent&)> sink;
  {
    std::lock_guard lock(mutex_);
    // Once the window is destroyed, an event is neither recorded nor passed to the sink.
    if (destroyed_) return fail("主窗口已关闭");
    events_.push_back(e);
    sink = sink_;
  }
  if (sink) sink(e);
  return {};
}

void HeadlessShell::minimize() { state_->minimized = true; }

void HeadlessShell::toggle_maximize() { state_->maximized = !state_->maximized.load(); }

void HeadlessShell::request_close() {
  {
    std::lock_guard lock(mutex_);
    // The flag stops only close requests; a direct destroy_main_window ignores it. The lock must
    // end before the call below, which takes the same non-recursive mutex.
    if (page_prevents_close_ || destroyed_) return;
  }
  destroy_main_window();
}

void HeadlessShell::destroy_main_window() {
  std::vector<WindowEventListener> listeners;
  {
    std::lock_guard lock(mutex_);
    if (destroyed_) return;
    listeners = listeners_;
  }
  // destroyed_ is still false here, so listeners can still emit events or create a viewport; after
  // it is set, both fail.
  for (auto& l : listeners) l(WindowEvent::CloseRequested);
  {
    std::lock_guard lock(mutex_);
    destroyed_ = true;
    state_->visible = false;
  }
  // This reuses the list copied at the start, so a listener added during CloseRequested is not
  // told of Destroyed.
  for (auto& l : listeners) l(WindowEvent::Destroyed);
  destroyed_cv_.notify_all();
}

Result<std::shared_ptr<ViewportSurface>> HeadlessShell::create_viewport(ViewportInputHandler input) {
  std::lock_guard lock(mutex_);
  if (destroyed_) return fail("主窗口已关闭");
  input_ = std::move(input);
  viewport_ = true;
  // The surface outlives destroy_viewport: creating a viewport again replaces the input handler
  // but returns the same surface.
  if (!surface_) surface_ = std::make_shared<ViewportSurface>();
  return surface_;
}

void HeadlessShell::destroy_viewport() {
  std::lock_guard lock(mutex_);
  viewport_ = false;
  viewport_visible_ = false;
  input_ = nullptr;
}

bool HeadlessShell::viewport_exists() const {
  std::lock_guard lock(mutex_);
  return viewport_;
}

void HeadlessShell::set_viewport_visible(bool visible) {
  std::lock_guard lock(mutex_);
  // Showing without a viewport is dropped, not remembered, so it must be repeated after
  // create_viewport.
  viewport_visible_ = viewport_ && visible;
}

Status HeadlessShell::check_web_view_above_viewport() const {
  std::lock_guard lock(mutex_);
  if (!web_view_present_) return fail(web_view_missing_message(k_web_view_host_class));
  return {};
}

int HeadlessShell::run() {
  std::unique_lock lock(mutex_);
  // The predicate is tested before waiting, so run() returns at once if the window is already
  // destroyed.
  destroyed_cv_.wait(lock, [&] { return destroyed_; });
  return 0;
}

void HeadlessShell::invoke_async(std::string_view command, nlohmann::json args,
                                 std::function<void(CommandResult)> done) {
  Invocation inv;
  inv.command = std::string(command);
  // Null arguments become an empty object, so the handler sees {} instead of null.
  inv.args = args.is_null() ? nlohmann::json::object() : std::move(args);
  inv.reply = CommandReply(std::move(done));
  InvokeHandler handler;
  {
    std::lock_guard lock(mutex_);
    handler = handler_;
  }
  // A missing handler and one that returns false end alike, with the unknown-command failure sent
  // as the reply.
  if (!handler || !handler(inv)) inv.reply(fail(unknown_command_message(command)));
}

CommandResult HeadlessShell::invoke(std::string_view command, nlohmann::json args) {
  // std::function needs a copyable callable and a promise can only be moved, hence the shared
  // pointer. The wait below blocks the caller, so the answer must not depend on this thread
  // continuing.
  auto answer = std::make_shared<std::promise<CommandResult>>();
  std::future<CommandResult> future = answer->get_future();
  invoke_async(command, std::move(args), [answer](CommandResult r) { answer->set_value(std::move(r)); });
  return future.get();
}

std::vector<EmittedEvent> HeadlessShell::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

void HeadlessShell::clear_events() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

void HeadlessShell::set_event_sink(std::function<void(const EmittedEvent&)> sink) {
  std::lock_guard lock(mutex_);
  sink_ = std::move(sink);
}

void HeadlessShell::set_client_size(int32_t width, int32_t height) {
  state_->client_width = width;
  state_->client_height = height;
}

void HeadlessShell::set_visible(bool visible) { state_->visible = visible; }

void HeadlessShell::set_minimized(bool minimized) { state_->minimized = minimized; }

void HeadlessShell::set_web_view_present(bool present) {
  std::lock_guard lock(mutex_);
  web_view_present_ = present;
}

void HeadlessShell::set_page_prevents_close(bool prevent) {
  std::lock_guard lock(mutex_);
  page_prevents_close_ = prevent;
}

void HeadlessShell::send_viewport_input(const ViewportInput& input) {
  ViewportInputHandler handler;
  {
    std::lock_guard lock(mutex_);
    handler = input_;
  }
  if (handler) handler(input);
}

bool HeadlessShell::main_window_destroyed() const {
  std::lock_guard lock(mutex_);
  return destroyed_;
}

bool HeadlessShell::viewport_visible() const {
  std::lock_guard lock(mutex_);
  return viewport_visible_;
}

std::shared_ptr<ViewportSurface> HeadlessShell::surface() const {
  std::lock_guard lock(mutex_);
  return surface_;
}

}  // namespace brelmanto
