/*
 * Exercises a closable queue, first from one thread and then with senders and receivers blocking
 * on each other. Closing refuses new items but lets queued ones out, and an empty optional from
 * the blocking Pop marks the end, which is how the receiver loops stop. Timed and non-blocking
 * calls return the same empty value for a queue that is still open, so Drained is what tells the
 * two cases apart.
 */
#include "base/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace zuvak::base {
namespace {

using namespace std::chrono_literals;

TEST(Queue, DeliversInOrderAndDrainsAfterClose) {
  Queue<std::string> q;
  EXPECT_TRUE(q.Push("a"));
  EXPECT_TRUE(q.Push("b"));
  q.Close();
  q.Close();  // twice is harmless
  EXPECT_FALSE(q.Push("c"));
  EXPECT_FALSE(q.TryPush("c"));
  EXPECT_TRUE(q.Closed());
  // Closed but still holding a and b; drained means both closed and empty.
  EXPECT_FALSE(q.Drained());
  EXPECT_EQ(q.Pop(), "a");
  EXPECT_EQ(q.PopFor(1ms), "b");
  EXPECT_EQ(q.Pop(), std::nullopt);
  EXPECT_EQ(q.PopFor(1h), std::nullopt);  // drained: returns at once
  EXPECT_TRUE(q.Drained());
}

TEST(Queue, TryPushDropsWhenFull) {
  // The signal queue: one slot, further signals dropped while one is pending.
  Queue<int> q(1);
  EXPECT_TRUE(q.TryPush(1));
  EXPECT_FALSE(q.TryPush(2));
  EXPECT_EQ(q.TryPop(), 1);
  EXPECT_EQ(q.TryPop(), std::nullopt);
  EXPECT_TRUE(q.TryPush(3));
  EXPECT_EQ(q.Size(), 1u);
  EXPECT_THROW(Queue<int>(0), std::invalid_argument);
}

TEST(Queue, PopForTimesOutWithoutClosing) {
  Queue<int> q;
  EXPECT_EQ(q.PopFor(5ms), std::nullopt);
  EXPECT_EQ(q.PopFor(-1s), std::nullopt);
  EXPECT_FALSE(q.Drained());
  std::thread sender([&] { q.Push(7); });
  EXPECT_EQ(q.PopFor(Duration::Nanoseconds(INT64_MAX)), 7);  // "forever" must not overflow
  sender.join();
}

TEST(Queue, CloseWakesBlockedReceiversAndSenders) {
  Queue<int> q(1);
  ASSERT_TRUE(q.Push(1));
  std::atomic<int> sender_result = -1;
  std::thread sender([&] { sender_result = q.Push(2) ? 1 : 0; });  // blocks: full
  Queue<int> empty;
  std::atomic<bool> receiver_got_nothing = false;
  std::thread receiver([&] { receiver_got_nothing = !empty.Pop().has_value(); });
  std::this_thread::sleep_for(20ms);  // let both block (the test holds without it too)
  // Must come before the joins: the sender waits on a full queue and the receiver on an empty one,
  // and nothing else would release them.
  q.Close();
  empty.Close();
  sender.join();
  receiver.join();
  EXPECT_EQ(sender_result, 0);
  EXPECT_TRUE(receiver_got_nothing);
  EXPECT_EQ(q.Pop(), 1);  // queued before the close: still delivered
  EXPECT_EQ(q.Pop(), std::nullopt);
}

TEST(Queue, BoundedPushWaitsForRoom) {
  Queue<int> q(2);
  std::thread sender([&] {
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(q.Push(i));
    // Ends the Pop loop below once the remaining items are out.
    q.Close();
  });
  std::vector<int> got;
  while (auto v = q.Pop()) {
    EXPECT_LE(q.Size(), 2u);
    got.push_back(*v);
  }
  sender.join();
  ASSERT_EQ(got.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(got[i], i);
}

TEST(Queue, ManySendersAndReceivers) {
  constexpr int kSenders = 4, kReceivers = 3, kPerSender = 500;
  Queue<int> q(8);
  std::atomic<long> sum = 0;
  std::atomic<int> count = 0;
  std::vector<std::thread> receivers;
  for (int r = 0; r < kReceivers; ++r) {
    receivers.emplace_back([&] {
      while (auto v = q.Pop()) {
        sum += *v;
        ++count;
      }
    });
  }
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&] {
      for (int i = 1; i <= kPerSender; ++i) ASSERT_TRUE(q.Push(i));
    });
  }
  for (auto& t : senders) t.join();
  // Closed after the senders are joined, or a late Push would be refused, and before the receivers
  // are joined, or they would wait in Pop forever.
  q.Close();
  for (auto& t : receivers) t.join();
  EXPECT_EQ(count, kSenders * kPerSender);
  // Four senders each push 1 to 500, so the sum is 4 * 500 * 501 / 2 = 501000; the count of 2000
  // also shows lost or repeated items.
  EXPECT_EQ(sum, long{kSenders} * kPerSender * (kPerSender + 1) / 2);
}

}  // namespace
}  // namespace zuvak::base
