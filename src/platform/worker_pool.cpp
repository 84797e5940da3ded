#include "platform/worker_pool.h"

#include <thread>

namespace brelmanto {

WorkerPool::WorkerPool(std::chrono::milliseconds keep_alive) : keep_alive_(keep_alive) {}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  work_ready_.notify_all();
  all_ended_.wait(lock, [&] { return workers_ == 0; });
}

void WorkerPool::submit(std::function<void()> job) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(job));
  // Each queued job that no idle worker will pick up gets a worker of its own.
  if (idle_ < queue_.size()) {
    ++workers_;
    std::thread([this] { worker_loop(); }).detach();
  } else {
    work_ready_.notify_one();
  }
}

std::size_t WorkerPool::worker_count() const {
  std::lock_guard lock(mutex_);
  return workers_;
}

std::size_t WorkerPool::idle_count() const {
  std::lock_guard lock(mutex_);
  return idle_;
}

void WorkerPool::worker_loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!queue_.empty()) {
      auto job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    bool woke = work_ready_.wait_for(lock, keep_alive_, [&] { return !queue_.empty() || stopping_; });
    --idle_;
    if (!woke) break;
  }
  // The last touch of the pool: the destructor may run as soon as the lock is released.
  if (--workers_ == 0) all_ended_.notify_all();
}

WorkerPool& blocking_pool() {
  static WorkerPool* pool = new WorkerPool();  // never destroyed: workers may outlive static teardown
  return *pool;
}

}  // namespace brelmanto
