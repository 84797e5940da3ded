#include "platform/worker_pool.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>
#include <utility>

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

std::size_t hardware_threads() { return std::max<std::size_t>(1, std::thread::hardware_concurrency()); }

struct ParallelTasks::State {
  std::function<void(std::size_t)> task;
  std::size_t count = 0;
  std::atomic<std::size_t> next{0};
  std::mutex mutex;
  std::condition_variable all_done;
  std::size_t done = 0;  // under mutex
  std::exception_ptr error;

  // Takes tasks until none is left. A job that starts after the last task was taken finds nothing
  // to do and never touches the task function, whose captures may be gone by then.
  void drain() {
    std::size_t finished = 0;
    std::exception_ptr failure;
    for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) {
      try {
        task(i);
      } catch (...) {
        if (!failure) failure = std::current_exception();
      }
      ++finished;
    }
    if (finished == 0) return;
    std::lock_guard lock(mutex);
    if (failure && !error) error = failure;
    done += finished;
    if (done == count) all_done.notify_all();
  }
};

ParallelTasks::ParallelTasks(std::size_t count, std::size_t threads, std::function<void(std::size_t)> task)
    : state_(std::make_shared<State>()) {
  state_->task = std::move(task);
  state_->count = count;
  const std::size_t jobs = std::min(count, std::max<std::size_t>(threads, 1)) - (count > 0 ? 1 : 0);
  for (std::size_t j = 0; j < jobs; ++j) blocking_pool().submit([state = state_] { state->drain(); });
}

ParallelTasks::~ParallelTasks() {
  if (!state_) return;
  try {
    wait();
  } catch (...) {
    // The owner did not ask for the outcome.
  }
}

void ParallelTasks::wait() {
  state_->drain();
  std::unique_lock lock(state_->mutex);
  state_->all_done.wait(lock, [&] { return state_->done == state_->count; });
  if (std::exception_ptr e = std::exchange(state_->error, nullptr)) std::rethrow_exception(e);
}

void run_parallel(std::size_t count, std::size_t threads, std::function<void(std::size_t)> task) {
  ParallelTasks(count, threads, std::move(task)).wait();
}

void for_ranges(std::size_t count, std::size_t grain, const std::function<void(std::size_t, std::size_t)>& run) {
  const std::size_t threads = hardware_threads();
  const std::size_t parts = std::clamp<std::size_t>(count / std::max<std::size_t>(grain, 1), 1, threads * 4);
  run_parallel(parts, threads, [&](std::size_t part) { run(count * part / parts, count * (part + 1) / parts); });
}

}  // namespace brelmanto
