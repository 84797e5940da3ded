#pragma once
// One-shot reply channel: the sending half answers once; the receiving half waits for the answer and
// sees a sender dropped without answering as closed.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/check.h"

namespace brelmanto {

namespace detail {
template <typename T>
struct OneshotState {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
};
}  // namespace detail

template <typename T>
class OneshotSender {
 public:
  OneshotSender() = default;
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  OneshotSender(const OneshotSender&) = delete;
  OneshotSender& operator=(const OneshotSender&) = delete;
  ~OneshotSender() { close(); }

  bool valid() const { return s_ != nullptr; }

  // Answers once; false when the receiver is already gone. The sender is spent afterwards.
  bool send(T value) {
    CHECK(s_);
    bool delivered;
    {
      std::lock_guard lock(s_->mutex);
      delivered = !s_->receiver_gone;
      if (delivered) s_->value.emplace(std::move(value));
      s_->sender_gone = true;
    }
    s_->ready.notify_all();
    s_.reset();
    return delivered;
  }

 private:
  void close() {
    if (!s_) return;
    {
      std::lock_guard lock(s_->mutex);
      s_->sender_gone = true;
    }
    s_->ready.notify_all();
    s_.reset();
  }

  std::shared_ptr<detail::OneshotState<T>> s_;
};

template <typename T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  OneshotReceiver(const OneshotReceiver&) = delete;
  OneshotReceiver& operator=(const OneshotReceiver&) = delete;
  ~OneshotReceiver() { close(); }

  // Waits for the answer; nothing when the sender was dropped unanswered.
  std::optional<T> recv() {
    CHECK(s_);
    std::unique_lock lock(s_->mutex);
    s_->ready.wait(lock, [&] { return s_->sender_gone; });
    return std::move(s_->value);
  }

  // Nothing when the time ran out or the sender was dropped; `closed` tells the two apart.
  template <typename Rep, typename Period>
  std::optional<T> recv_timeout(std::chrono::duration<Rep, Period> timeout, bool* closed = nullptr) {
    CHECK(s_);
    std::unique_lock lock(s_->mutex);
    const bool done = s_->ready.wait_for(lock, timeout, [&] { return s_->sender_gone; });
    if (closed) *closed = done && !s_->value;
    if (!done) return std::nullopt;
    return std::move(s_->value);
  }

 private:
  void close() {
    if (!s_) return;
    {
      std::lock_guard lock(s_->mutex);
      s_->receiver_gone = true;
    }
    // No answer can arrive any more; an answer already there goes with the last owner of the state.
    s_.reset();
  }

  std::shared_ptr<detail::OneshotState<T>> s_;
};

template <typename T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto s = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(s), OneshotReceiver<T>(s)};
}

}  // namespace brelmanto
