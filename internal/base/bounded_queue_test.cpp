/*
 * Exercises a bounded queue through its blocking edges: full, empty, closed and cancelled. Helper
 * threads sleep briefly before they act, so the main thread is normally already blocked when the
 * event arrives, and each std::jthread joins at scope exit.
 */
#include "internal/base/bounded_queue.h"

#include <gtest/gtest.h>

#include <thread>

namespace tw {
namespace {

using namespace std::chrono_literals;

TEST(BoundedQueue, DrainsAfterCloseThenReportsClosed) {
  BoundedQueue<int> q(4);
  ASSERT_TRUE(q.Send(1));
  ASSERT_TRUE(q.Send(2));
  q.Close();
  EXPECT_FALSE(q.Send(3));
  EXPECT_EQ(q.Receive(), 1);
  EXPECT_EQ(q.Receive(), 2);
  // The empty result marks the end only after both queued values came out, so closing must not
  // discard them.
  EXPECT_EQ(q.Receive(), std::nullopt);
  EXPECT_TRUE(q.Drained());
}

TEST(BoundedQueue, SenderWaitsWhileFull) {
  BoundedQueue<int> q(2);
  ASSERT_TRUE(q.Send(1));
  ASSERT_TRUE(q.Send(2));
  std::atomic<bool> sent{false};
  std::jthread producer([&] {
    q.Send(3);
    sent = true;
  });
  // A producer that starts late cannot fail this check, because `sent` then stays false as well.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(q.Receive(), 1);
  producer.join();
  EXPECT_TRUE(sent.load());
  // Receiving 1 made room for 3, so 2 and 3 remain.
  EXPECT_EQ(q.Size(), 2u);
}

TEST(BoundedQueue, BlockedSendAndReceiveGiveUpWhenContextEnds) {
  BoundedQueue<int> full(1);
  ASSERT_TRUE(full.Send(1));
  auto ctx = Context::WithCancel(Context::Background());
  std::jthread canceller([&] {
    std::this_thread::sleep_for(10ms);
    ctx->Cancel();
  });
  EXPECT_FALSE(full.Send(2, ctx));

  BoundedQueue<int> empty(1);
  auto timed = Context::WithTimeout(Context::Background(), 10ms);
  EXPECT_EQ(empty.Receive(timed), std::nullopt);
  // Shows that the empty result came from the timeout and not from a closed queue.
  EXPECT_FALSE(empty.Closed());
}

TEST(BoundedQueue, CloseWakesBlockedReceiver) {
  BoundedQueue<int> q(1);
  std::jthread closer([&] {
    std::this_thread::sleep_for(10ms);
    q.Close();
  });
  EXPECT_EQ(q.Receive(), std::nullopt);
}

}  // namespace
}  // namespace tw
