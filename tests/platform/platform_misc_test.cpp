#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/memory.h"
#include "platform/os_error.h"
#include "platform/worker_pool.h"
#include "support/wait.h"

namespace brelmanto {

TEST(WorkerPoolTest, LongJobDoesNotStarveAnother) {
  WorkerPool pool;
  std::promise<void> release_long;
  auto long_job = pool.run([gate = release_long.get_future()]() mutable { gate.wait(); return 1; });
  // The short job must finish while the long one still blocks its worker.
  auto short_job = pool.run([] { return 2; });
  EXPECT_EQ(short_job.get(), 2);
  release_long.set_value();
  EXPECT_EQ(long_job.get(), 1);
}

TEST(WorkerPoolTest, ReusesIdleWorkersEndsIdleOnesAndRunsQueuedJobsBeforeDestruction) {
  std::atomic<int> done{0};
  {
    // Workers stay idle for as long as the test takes.
    WorkerPool pool(std::chrono::hours(1));
    for (int i = 0; i < 5; ++i) {
      pool.run([] {}).get();
      testing::wait_until([&] { return pool.idle_count() == 1; });  // the worker is idle again
    }
    EXPECT_EQ(pool.worker_count(), 1u);
    for (int i = 0; i < 100; i++) pool.submit([&] { done++; });
    auto thrown = pool.run([]() -> int { throw std::runtime_error("x"); });
    EXPECT_THROW(thrown.get(), std::runtime_error);
  }
  EXPECT_EQ(done.load(), 100);

  WorkerPool pool(std::chrono::milliseconds(20));
  pool.run([] {}).get();
  testing::wait_until([&] { return pool.worker_count() == 0; });  // the idle worker ends
  EXPECT_EQ(pool.run([] { return 3; }).get(), 3);
}

// Every task runs exactly once on several threads; wait returns after the last one, and a task's
// exception comes out of wait once the others have run.
TEST(WorkerPoolTest, ParallelTasksRunEachTaskOnceAndPassOnAFailure) {
  constexpr std::size_t kCount = 500;
  std::vector<std::atomic<int>> runs(kCount);
  std::mutex mutex;
  std::set<std::thread::id> threads;
  run_parallel(kCount, 4, [&](std::size_t i) {
    runs[i]++;
    {
      std::lock_guard lock(mutex);
      threads.insert(std::this_thread::get_id());
    }
    // The first thread holds its task until another thread has taken one, however late that comes.
    testing::wait_until([&] {
      std::lock_guard lock(mutex);
      return threads.size() > 1;
    });
  });
  for (const auto& r : runs) EXPECT_EQ(r.load(), 1);
  EXPECT_GT(threads.size(), 1u);
  EXPECT_LE(threads.size(), 4u);

  run_parallel(0, 4, [](std::size_t) { ADD_FAILURE(); });

  std::atomic<int> done{0};
  ParallelTasks failing(50, 3, [&](std::size_t i) {
    if (i == 7) throw std::runtime_error("task 7");
    done++;
  });
  EXPECT_THROW(failing.wait(), std::runtime_error);
  EXPECT_EQ(done.load(), 49);
}

TEST(OsErrorTest, SystemMessageThenCode) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  errno = EACCES;
  EXPECT_EQ(last_os_error_text(), "Permission denied (os error 13)");
}

TEST(MemoryTest, ReadsMemAvailableInBytesAndZeroWhenUnreadable) {
  auto dir = std::filesystem::temp_directory_path() / ("brelmanto_meminfo_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  struct Case {
    const char* text;
    std::uint64_t expected;
  } cases[] = {
      {"MemTotal:  100 kB\nMemFree: 5 kB\nMemAvailable:    2048 kB\n", 2048u * 1024},
      {"MemTotal:  100 kB\n", 0},
      {"MemAvailable: lots\n", 0},
  };
  for (const auto& c : cases) {
    std::ofstream(dir / "meminfo") << c.text;
    EXPECT_EQ(available_physical_memory_from((dir / "meminfo").string()), c.expected) << c.text;
  }
  EXPECT_EQ(available_physical_memory_from((dir / "missing").string()), 0u);
  EXPECT_GT(available_physical_memory(), 0u);
  std::filesystem::remove_all(dir);
}

}  // namespace brelmanto
