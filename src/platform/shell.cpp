/*
 * Settles page commands, builds the shell's message texts and passes frames from a render thread
 * to the painter. Copies of a CommandReply share one State, whose atomic flag lets a single answer
 * through. A frame moves from latest_ to showing_ to spare_, where recycle() picks up its buffer;
 * show_mutex_ is locked before mutex_ wherever both are held.
 */
#include "platform/shell.h"

namespace brelmanto {

CommandReply::CommandReply(Sink sink) : state_(std::make_shared<State>()) { state_->sink = std::move(sink); }

void CommandReply::operator()(CommandResult result) const {
  // The exchange tests and claims in one step, so of two threads answering at once only one
  // reaches the sink.
  if (!state_ || state_->answered.exchange(true)) return;
  if (state_->sink) state_->sink(std::move(result));
}

CommandReply::State::~State() {
  if (!answered.exchange(true) && sink) sink(fail(unanswered_command_message()));
}

bool CommandReply::answered() const { return state_ && state_->answered.load(); }

std::string unknown_command_message(std::string_view command) {
  return "command " + std::string(command) + " not found";
}

std::string unanswered_command_message() { return "command ended without an answer"; }

std::string invalid_argument_message(std::string_view command, std::string_view key, std::string_view reader_text) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " +
         std::string(reader_text);
}

std::string web_view_missing_message(std::string_view host_class) {
  return "未找到与原生视口同父的" + std::string(host_class) + "窗口";
}

ViewportSurface::ViewportSurface(PaintRequest request_paint) : request_paint_(std::move(request_paint)) {}

void ViewportSurface::present(Frame frame) {
  {
    std::lock_guard lock(mutex_);
    frame.serial = ++serial_;
    // An untaken frame gives its buffer to the spare: presenting serials 1, 2, 3 without a paint
    // leaves 3 in latest_ and 2 in spare_.
    if (latest_) spare_ = std::move(*latest_);
    latest_ = std::move(frame);
  }
  // One paint request until the main thread has taken the frame: a render thread that presents
  // faster than the window paints does not flood the main loop.
  if (!paint_requested_.exchange(true) && request_paint_) request_paint_();
}

Frame ViewportSurface::recycle() {
  std::lock_guard lock(mutex_);
  Frame out = std::move(spare_);
  spare_ = Frame{};
  return out;
}

bool ViewportSurface::paint_latest(const std::function<void(const Frame&)>& paint) {
  // Cleared before the frame is taken; clearing afterwards could erase the request for a frame
  // presented in between.
  paint_requested_.store(false);
  // Held through the callback to keep showing_ in place, so `paint` must not call the peek or take
  // methods, which lock it again.
  std::lock_guard show(show_mutex_);
  {
    std::lock_guard lock(mutex_);
    if (latest_) {
      if (showing_) spare_ = std::move(*showing_);
      showing_ = std::move(latest_);
      latest_.reset();
    }
  }
  if (!showing_) return false;
  paint(*showing_);
  return true;
}

std::optional<Frame> ViewportSurface::take_latest() {
  std::optional<Frame> out;
  paint_latest([&](const Frame& f) { out = f; });
  return out;
}

std::optional<Frame> ViewportSurface::peek_latest() const {
  std::lock_guard show(show_mutex_);
  std::lock_guard lock(mutex_);
  return latest_ ? latest_ : showing_;
}

std::pair<int, int> ViewportSurface::peek_size() const {
  std::lock_guard show(show_mutex_);
  std::lock_guard lock(mutex_);
  const std::optional<Frame>& f = latest_ ? latest_ : showing_;
  return f ? std::pair<int, int>{f->width, f->height} : std::pair<int, int>{0, 0};
}

uint64_t ViewportSurface::presented_count() const {
  std::lock_guard lock(mutex_);
  return serial_;
}

bool ViewportSurface::frame_waiting() const {
  std::lock_guard lock(mutex_);
  return latest_.has_value();
}

}  // namespace brelmanto
