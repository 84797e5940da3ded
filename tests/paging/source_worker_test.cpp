// The page worker thread: replies, failures, the shared level grid and shutdown.
#include "paging/source_worker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "paging/paging_fixtures.h"
#include "support/wait.h"

namespace brelmanto {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// Blocks for the next reply. The tests expect replies in the order of their requests, so the
// caller names the key that is due. A closed reply channel comes back as a failed result instead
// of a crash on an empty value.
Result<SourcePage> next_reply(SourceWorker& worker, PageKey expected_key) {
  auto reply = worker.replies.recv();
  if (!reply) return fail("no reply");
  EXPECT_EQ(reply->key, expected_key);
  return std::move(reply->result);
}

SourceWorker spawn(const std::filesystem::path& path, std::shared_ptr<const LevelGrid> grid = nullptr) {
  auto spawned = spawn_source_worker(path, {0, 100}, 1, 1.0f, 0, std::move(grid));
  EXPECT_TRUE(spawned.ok() && spawned->has_value());
  // The first * opens the Result, the second the optional inside it, which is empty for files that
  // get no worker.
  return std::move(**spawned);
}

TEST(SourceWorker, OnlyTiffSourcesGetAWorker) {
  for (const char* name : {"a.png", "a.jpg", "a.asc", "a.TIF.png"}) {
    auto spawned = spawn_source_worker(name, {0, 1}, 1, 1.0f, 0, nullptr);
    ASSERT_TRUE(spawned.ok());
    // No worker is an empty optional, not an error, and the last extension decides: a.TIF.png
    // counts as a PNG.
    EXPECT_FALSE(spawned->has_value()) << name;
  }
}

TEST(SourceWorker, BuildsPagesAndAnswersFailuresPerRequest) {
  TempDir dir;
  const auto path = dir / "w.TIF";
  testing::make_tiff({.width = 600, .height = 40, .values = testing::ramp(600, 40)}).write(path);
  SourceWorker worker = spawn(path);
  EXPECT_EQ(worker.max_in_flight, 16u);
  // Both requests go out before a reply is read, so the refused page must neither end the worker
  // nor hold back the page after it.
  ASSERT_EQ(worker.requests.try_send(make_page_key(0, 2)), SendStatus::kSent);
  ASSERT_EQ(worker.requests.try_send(make_page_key(1, 0)), SendStatus::kSent);
  auto outside = next_reply(worker, make_page_key(0, 2));
  ASSERT_FALSE(outside.ok());
  EXPECT_EQ(outside.error(), "源分页超出范围");
  auto page = next_reply(worker, make_page_key(1, 0));
  ASSERT_TRUE(page.ok()) << page.error();
  // The same file, opened with the same settings and built directly, gives the samples the worker
  // must match.
  auto own = open_paged_source(path, {0, 100}, 1, 1.0f, 0, kSessionChunkBudget);
  ASSERT_TRUE(own.ok());
  auto expected = build_source_page(*own, 1, 0);
  ASSERT_TRUE(expected.ok());
  EXPECT_EQ(page->levels[0].samples, expected->levels[0].samples);
  EXPECT_TRUE(page->tight_levels.empty());
}

TEST(SourceWorker, FailedOpenIsAnsweredForEveryRequestWithoutOpeningAgain) {
  TempDir dir;
  const auto path = dir / "later.tif";
  // The file does not exist yet and spawning still succeeds: a failed open arrives as a reply, not
  // as a failed spawn.
  SourceWorker worker = spawn(path);
  ASSERT_EQ(worker.requests.try_send(make_page_key(0, 0)), SendStatus::kSent);
  auto first = next_reply(worker, make_page_key(0, 0));
  ASSERT_FALSE(first.ok());
  // The file appears now; the worker keeps its first answer.
  testing::make_tiff({.width = 4, .height = 4, .values = testing::ramp(4, 4)}).write(path);
  // Opening again would now find a valid file, so an unchanged error shows that the first outcome
  // was kept.
  ASSERT_EQ(worker.requests.try_send(make_page_key(0, 0)), SendStatus::kSent);
  auto second = next_reply(worker, make_page_key(0, 0));
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), first.error());
}

TEST(SourceWorker, PagesComeFromTheSharedLevelGrid) {
  TempDir dir;
  const auto path = dir / "g.tif";
  testing::make_tiff({.width = 4, .height = 3, .values = testing::ramp(4, 3)}).write(path);
  auto grid = std::make_shared<LevelGrid>(12);
  // The file holds a ramp, so a page of nothing but 0.25 comes from the grid. The grid has 4 * 3 =
  // 12 values and the page 640 * 640 samples, so those beyond the image take grid values too.
  std::fill(grid->data(), grid->data() + grid->size(), 0.25f);
  SourceWorker worker = spawn(path, grid);
  ASSERT_EQ(worker.requests.try_send(make_page_key(0, 0)), SendStatus::kSent);
  auto page = next_reply(worker, make_page_key(0, 0));
  ASSERT_TRUE(page.ok()) << page.error();
  EXPECT_EQ(page->levels[0].samples, std::vector<float>(640 * 640, 0.25f));
}

TEST(SourceWorker, ShutdownEndsAWaitingOrBlockedWorker) {
  TempDir dir;
  const auto path = dir / "s.tif";
  testing::make_tiff({.width = 4, .height = 4, .values = testing::ramp(4, 4)}).write(path);
  {
    SourceWorker idle = spawn(path);
    // Gives the thread time to start waiting for a request.
    std::this_thread::sleep_for(10ms);
    shutdown_source_worker(idle);
    EXPECT_FALSE(idle.thread.joinable());
    EXPECT_FALSE(idle.stop);
  }
  SourceWorker busy = spawn(path);
  for (int i = 0; i < 16; ++i) ASSERT_EQ(busy.requests.try_send(make_page_key(0, 0)), SendStatus::kSent);
  // Sixteen queued replies mean that all sixteen requests were taken, so the request queue has
  // room for one more.
  testing::wait_until([&] { return busy.replies.queued() == 16; });
  ASSERT_EQ(busy.requests.try_send(make_page_key(0, 0)), SendStatus::kSent);  // its reply finds no room
  std::this_thread::sleep_for(50ms);
  // A key still marked as in flight must be cleared by the shutdown, since its reply will not be
  // read.
  busy.in_flight.insert(make_page_key(0, 0));
  shutdown_source_worker(busy);
  EXPECT_FALSE(busy.thread.joinable());
  EXPECT_TRUE(busy.in_flight.empty());
}

}  // namespace
}  // namespace brelmanto
