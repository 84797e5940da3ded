#pragma once
// Multi-producer, single-consumer channels over a mutex and condition variables.
//
// channel<T>() is unbounded: a send never blocks. bounded_channel<T>(n) holds at most n messages: a
// send waits for room. Disconnection is seen on both sides: once every Sender is gone, the receiver
// drains what is queued and then reports kDisconnected; once the Receiver is gone, every send fails
// and the messages still queued are dropped (so reply channels inside them close unanswered).
// Messages from one sender arrive in the order sent.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <variant>

#include "platform/check.h"

namespace brelmanto {

enum class RecvError { kEmpty, kTimeout, kDisconnected };
enum class SendStatus { kSent, kFull, kDisconnected };

// A received message or why there is none.
template <typename T>
class RecvResult {
 public:
  RecvResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  RecvResult(RecvError error) : v_(std::in_place_index<1>, error) {}
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & {
    CHECK(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    CHECK(ok());
    return std::get<0>(std::move(v_));
  }
  const T& value() const& {
    CHECK(ok());
    return std::get<0>(v_);
  }
  T& operator*() & { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  RecvError error() const {
    CHECK(!ok());
    return std::get<1>(v_);
  }

 private:
  std::variant<T, RecvError> v_;
};

namespace detail {
template <typename T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}
  std::mutex mutex;
  std::condition_variable readable;  // a message arrived or the last sender left
  std::condition_variable writable;  // room appeared or the receiver left
  std::deque<T> queue;
  const std::size_t capacity;  // 0: unbounded
  std::size_t senders = 1;
  bool receiver_alive = true;
};
}  // namespace detail

template <typename T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  Sender(const Sender& o) : s_(o.s_) {
    if (s_) {
      std::lock_guard lock(s_->mutex);
      ++s_->senders;
    }
  }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { reset(); }

  // Drops this sending half now.
  void reset() {
    if (!s_) return;
    bool last;
    {
      std::lock_guard lock(s_->mutex);
      last = --s_->senders == 0;
    }
    if (last) s_->readable.notify_all();
    s_.reset();
  }

  bool valid() const { return s_ != nullptr; }

  // Queues the message; waits for room on a bounded channel. False when the receiver is gone (the
  // message is dropped).
  bool send(T value) const {
    CHECK(s_);
    std::unique_lock lock(s_->mutex);
    if (s_->capacity != 0) {
      s_->writable.wait(lock, [&] { return !s_->receiver_alive || s_->queue.size() < s_->capacity; });
    }
    if (!s_->receiver_alive) return false;
    s_->queue.push_back(std::move(value));
    lock.unlock();
    s_->readable.notify_one();
    return true;
  }

  // Never waits. `value` is moved from only when the result is kSent.
  SendStatus try_send(T&& value) const {
    CHECK(s_);
    std::unique_lock lock(s_->mutex);
    if (!s_->receiver_alive) return SendStatus::kDisconnected;
    if (s_->capacity != 0 && s_->queue.size() >= s_->capacity) return SendStatus::kFull;
    s_->queue.push_back(std::move(value));
    lock.unlock();
    s_->readable.notify_one();
    return SendStatus::kSent;
  }

  bool is_disconnected() const {
    CHECK(s_);
    std::lock_guard lock(s_->mutex);
    return !s_->receiver_alive;
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <typename T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      reset();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { reset(); }

  // Drops the receiving half now, with every queued message.
  void reset() {
    if (!s_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(s_->mutex);
      s_->receiver_alive = false;
      dropped.swap(s_->queue);
    }
    s_->writable.notify_all();
    s_.reset();
    // `dropped` goes out of scope here, outside the lock.
  }

  bool valid() const { return s_ != nullptr; }

  RecvResult<T> try_recv() {
    CHECK(s_);
    std::unique_lock lock(s_->mutex);
    return take(lock, RecvError::kEmpty);
  }

  // Waits for a message; kDisconnected once every sender is gone and the queue is empty.
  RecvResult<T> recv() {
    CHECK(s_);
    std::unique_lock lock(s_->mutex);
    s_->readable.wait(lock, [&] { return !s_->queue.empty() || s_->senders == 0; });
    return take(lock, RecvError::kDisconnected);
  }

  template <typename Rep, typename Period>
  RecvResult<T> recv_timeout(std::chrono::duration<Rep, Period> timeout) {
    return recv_deadline(std::chrono::steady_clock::now() + timeout);
  }

  RecvResult<T> recv_deadline(std::chrono::steady_clock::time_point deadline) {
    CHECK(s_);
    std::unique_lock lock(s_->mutex);
    s_->readable.wait_until(lock, deadline, [&] { return !s_->queue.empty() || s_->senders == 0; });
    return take(lock, RecvError::kTimeout);
  }

  std::size_t queued() const {
    CHECK(s_);
    std::lock_guard lock(s_->mutex);
    return s_->queue.size();
  }

 private:
  // With the lock held: the front message, kDisconnected when nothing is left to come, else `none`.
  RecvResult<T> take(std::unique_lock<std::mutex>& lock, RecvError none) {
    if (s_->queue.empty()) return s_->senders == 0 ? RecvError::kDisconnected : none;
    T value = std::move(s_->queue.front());
    s_->queue.pop_front();
    const bool bounded = s_->capacity != 0;
    lock.unlock();
    if (bounded) s_->writable.notify_one();
    return RecvResult<T>(std::move(value));
  }

  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto s = std::make_shared<detail::ChannelState<T>>(0);
  return {Sender<T>(s), Receiver<T>(s)};
}

template <typename T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(std::size_t capacity) {
  CHECK_GT(capacity, std::size_t{0});
  auto s = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace brelmanto
