#pragma once
// A pool of threads for blocking jobs (file decoding, waiting for the render thread's answer). It grows
// whenever no worker is idle, so a long job (an export) never holds up a short one (an import); workers
// that stay idle for the keep-alive time end.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

namespace brelmanto {

class WorkerPool {
 public:
  explicit WorkerPool(std::chrono::milliseconds keep_alive = std::chrono::seconds(10));
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  // Runs every job already submitted, then waits for all workers to end.
  ~WorkerPool();

  // Runs the job on an idle worker, or on a new one when none is idle.
  void submit(std::function<void()> job);

  // Runs the function on the pool; its result (or exception) arrives through the future.
  template <typename F>
  auto run(F&& f) -> std::future<std::invoke_result_t<std::decay_t<F>>> {
    using R = std::invoke_result_t<std::decay_t<F>>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
    auto future = task->get_future();
    submit([task] { (*task)(); });
    return future;
  }

  std::size_t worker_count() const;
  // Workers waiting for a job.
  std::size_t idle_count() const;

 private:
  void worker_loop();

  const std::chrono::milliseconds keep_alive_;
  mutable std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable all_ended_;
  std::deque<std::function<void()>> queue_;
  std::size_t workers_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

// The application's one pool for blocking work.
WorkerPool& blocking_pool();

// The number of threads that can run at once on this machine (at least 1).
std::size_t hardware_threads();

// Runs task(i) for every i below `count`, spread over up to `threads` threads: jobs on the blocking
// pool, and the thread that waits. Construction starts the jobs and returns at once; wait() (also
// run by the destructor) takes tasks on the calling thread until none is left and returns once
// every task has returned. A task that throws has its exception rethrown by wait(), after all
// tasks are done; the other tasks still run.
class ParallelTasks {
 public:
  ParallelTasks(std::size_t count, std::size_t threads, std::function<void(std::size_t)> task);
  ParallelTasks(const ParallelTasks&) = delete;
  ParallelTasks& operator=(const ParallelTasks&) = delete;
  ~ParallelTasks();
  void wait();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// ParallelTasks(count, threads, task).wait().
void run_parallel(std::size_t count, std::size_t threads, std::function<void(std::size_t)> task);

// Splits 0 .. count - 1 into consecutive ranges of at least `grain` items (at most four a thread)
// and runs run(first, end) for each on all cores.
void for_ranges(std::size_t count, std::size_t grain, const std::function<void(std::size_t, std::size_t)>& run);

}  // namespace brelmanto
