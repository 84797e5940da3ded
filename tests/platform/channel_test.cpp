/*
 * Checks how messages and closing pass between the two ends of channel, bounded_channel and
 * oneshot. Dropping an end is itself a signal: receivers learn that no sender is left, senders
 * that nobody will receive, and a thread blocked on the other end has to wake. The sleeps only
 * make it likely that the other thread is already blocked; the expected results are the same if it
 * is not.
 */
#include "platform/channel.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/oneshot.h"

namespace brelmanto {
namespace {

using namespace std::chrono_literals;

TEST(ChannelTest, ManySendersKeepTheirOwnOrder) {
  auto [tx, rx] = channel<std::pair<int, int>>();
  constexpr int kThreads = 4, kEach = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, s = tx] () mutable {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(s.send({t, i}));
    });
  }
  // The threads hold copies of the sender. While this original lived, recv would never report
  // kDisconnected and the loop below would not end.
  tx.reset();
  std::vector<int> next(kThreads, 0);
  int total = 0;
  while (true) {
    auto m = rx.recv();
    if (!m) {
      EXPECT_EQ(m.error(), RecvError::kDisconnected);
      break;
    }
    // next[t] is the number due from thread t. Messages of different threads may mix freely, but
    // after {2, 0} the next one from thread 2 must be {2, 1}.
    EXPECT_EQ(m->second, next[m->first]++);
    ++total;
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(total, kThreads * kEach);
}

TEST(ChannelTest, EmptyTimeoutAndDisconnectedAreToldApart) {
  auto [tx, rx] = channel<int>();
  EXPECT_EQ(rx.try_recv().error(), RecvError::kEmpty);
  EXPECT_EQ(rx.recv_timeout(5ms).error(), RecvError::kTimeout);
  ASSERT_TRUE(tx.send(7));
  tx.reset();
  // What was queued before the last sender left is still delivered.
  EXPECT_EQ(*rx.try_recv(), 7);
  EXPECT_EQ(rx.try_recv().error(), RecvError::kDisconnected);
  // With no sender left, the closed channel is reported rather than the timeout.
  EXPECT_EQ(rx.recv_timeout(1s).error(), RecvError::kDisconnected);
}

TEST(ChannelTest, BlockedReceiverWakesWhenTheLastSenderLeaves) {
  auto [tx, rx] = channel<int>();
  // With two senders, the first reset must not count as the end; only the second one does.
  Sender<int> second = tx;
  std::thread dropper([&] {
    std::this_thread::sleep_for(20ms);
    tx.reset();
    second.reset();
  });
  EXPECT_EQ(rx.recv().error(), RecvError::kDisconnected);
  dropper.join();
}

TEST(ChannelTest, DroppedReceiverFailsSendsAndDropsQueuedMessages) {
  auto [tx, rx] = channel<std::shared_ptr<int>>();
  auto payload = std::make_shared<int>(1);
  ASSERT_TRUE(tx.send(payload));
  EXPECT_EQ(payload.use_count(), 2);
  rx.reset();
  // The queued copy is destroyed with the receiver, so the count falls from 2 to 1 while the
  // sender still exists.
  EXPECT_EQ(payload.use_count(), 1);
  EXPECT_TRUE(tx.is_disconnected());
  EXPECT_FALSE(tx.send(payload));
  EXPECT_EQ(payload.use_count(), 1);
}

TEST(ChannelTest, QueuedReplyChannelsCloseWithTheReceiver) {
  auto [tx, rx] = channel<OneshotSender<int>>();
  auto [reply_tx, reply_rx] = oneshot<int>();
  ASSERT_TRUE(tx.send(std::move(reply_tx)));
  rx.reset();
  // The reply sender sat unread in the queue. It must be destroyed with the receiver, or whoever
  // waits for the answer would wait forever.
  EXPECT_FALSE(reply_rx.recv().has_value());
}

TEST(ChannelTest, BoundedChannelWaitsForRoom) {
  auto [tx, rx] = bounded_channel<int>(2);
  int value = 3;
  EXPECT_EQ(tx.try_send(1), SendStatus::kSent);
  EXPECT_EQ(tx.try_send(2), SendStatus::kSent);
  EXPECT_EQ(tx.try_send(std::move(value)), SendStatus::kFull);
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    ASSERT_TRUE(tx.send(3));
    sent = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(sent.load());
  // Taking 1 frees the slot that the blocked send of 3 needs, so the join below returns before 2
  // is taken.
  EXPECT_EQ(*rx.recv(), 1);
  sender.join();
  EXPECT_EQ(*rx.recv(), 2);
  EXPECT_EQ(*rx.recv(), 3);
}

TEST(ChannelTest, BoundedSenderIsReleasedWhenTheReceiverLeaves) {
  auto [tx, rx] = bounded_channel<int>(1);
  ASSERT_TRUE(tx.send(1));
  std::thread dropper([&] {
    std::this_thread::sleep_for(20ms);
    rx.reset();
  });
  EXPECT_FALSE(tx.send(2));
  // The single slot was full, yet a missing receiver is reported before a full queue.
  EXPECT_EQ(tx.try_send(3), SendStatus::kDisconnected);
  dropper.join();
}

TEST(OneshotTest, AnswerDroppedSenderAndGoneReceiver) {
  {
    auto [tx, rx] = oneshot<std::string>();
    std::thread t([s = std::move(tx)]() mutable { EXPECT_TRUE(s.send("done")); });
    EXPECT_EQ(rx.recv(), "done");
    t.join();
  }
  {
    auto [tx, rx] = oneshot<std::string>();
    // The sender lives in the lambda and is destroyed with it, so the thread ends without an
    // answer.
    std::thread t([s = std::move(tx)]() mutable { std::this_thread::sleep_for(10ms); });
    EXPECT_FALSE(rx.recv().has_value());
    t.join();
  }
  {
    auto [tx, rx] = oneshot<int>();
    // Assigning an empty receiver drops the old end, as a reset would.
    rx = OneshotReceiver<int>();
    EXPECT_FALSE(tx.send(1));
  }
  {
    auto [tx, rx] = oneshot<int>();
    // Starts as true so that the false after the timeout must have been written by the call.
    bool closed = true;
    EXPECT_FALSE(rx.recv_timeout(5ms, &closed).has_value());
    EXPECT_FALSE(closed);
    tx = OneshotSender<int>();
    EXPECT_FALSE(rx.recv_timeout(1s, &closed).has_value());
    EXPECT_TRUE(closed);
  }
}

}  // namespace
}  // namespace brelmanto
