#include "internal/gateway/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <thread>

namespace tw::gateway {
namespace {

// Blocking work that holds its thread until the test opens the gate.
struct Gate {
  std::promise<void> opened;
  std::shared_future<void> open = opened.get_future().share();
  void Open() { opened.set_value(); }
};

// No thread before there is work; one thread serves work that comes one item at a time.
TEST(WorkerPoolTest, ThreadsStartOnlyForWork) {
  WorkerPools pools(4, 3);
  EXPECT_EQ(pools.Threads(Lane::kInference), 0u);
  EXPECT_EQ(pools.Threads(Lane::kGeneral), 0u);
  for (int i = 0; i < 20; ++i) {
    std::promise<void> done;
    pools.Post(Lane::kGeneral, [&] { done.set_value(); });
    done.get_future().wait();
    // Once the thread is back waiting, the next item is its.
    for (int spin = 0; spin < 1'000'000 && pools.IdleThreads(Lane::kGeneral) == 0; ++spin) {
      std::this_thread::yield();
    }
    ASSERT_EQ(pools.IdleThreads(Lane::kGeneral), 1u);
  }
  EXPECT_EQ(pools.Threads(Lane::kGeneral), 1u);
  EXPECT_EQ(pools.Threads(Lane::kInference), 0u);
}

// Work beyond the bound queues for a free thread; the lane never starts more than its bound,
// every item runs, and a saturated inference lane leaves the general lane free.
TEST(WorkerPoolTest, BoundedLanesQueueTheRestAndStayIndependent) {
  struct Case {
    unsigned bound;
    int items;
  };
  for (const Case c : {Case{1, 3}, Case{4, 4}, Case{4, 11}}) {
    SCOPED_TRACE(testing::Message() << "bound " << c.bound << ", items " << c.items);
    WorkerPools pools(c.bound, 2);
    Gate gate;
    const int first = std::min<int>(c.items, static_cast<int>(c.bound));
    std::latch running(first);
    std::atomic<int> ran{0};
    for (int i = 0; i < c.items; ++i) {
      pools.Post(Lane::kInference, [&, i] {
        if (i < first) running.count_down();
        gate.open.wait();
        ++ran;
      });
    }
    running.wait();  // the bound's worth of items hold every thread of the lane
    EXPECT_EQ(pools.Threads(Lane::kInference), static_cast<size_t>(first));

    std::promise<void> general;
    pools.Post(Lane::kGeneral, [&] { general.set_value(); });
    general.get_future().wait();  // never waits for the blocked inference lane

    // Every thread is still held, so what is queued is still queued: Stop drops it.
    pools.Stop();
    gate.Open();
    pools.Join();
    EXPECT_LE(pools.Threads(Lane::kInference), static_cast<size_t>(c.bound));
    EXPECT_EQ(ran.load(), first) << "Stop drops what was still queued";
  }
}

// Everything posted runs when the pool is not stopped early; after Stop nothing more runs.
TEST(WorkerPoolTest, AllWorkRunsAndNothingAfterStop) {
  std::atomic<int> ran{0};
  {
    WorkerPools pools(3, 2);
    std::latch done(200);
    for (int i = 0; i < 200; ++i) {
      pools.Post(i % 2 ? Lane::kInference : Lane::kGeneral, [&] {
        ++ran;
        done.count_down();
      });
    }
    done.wait();
    EXPECT_EQ(ran.load(), 200);
    EXPECT_LE(pools.Threads(Lane::kInference), 3u);
    EXPECT_LE(pools.Threads(Lane::kGeneral), 2u);
    pools.Stop();
    auto token = std::make_shared<int>(0);
    pools.Post(Lane::kGeneral, [&, token] { ++ran; });
    EXPECT_EQ(token.use_count(), 1) << "work posted after Stop is released at once";
  }
  EXPECT_EQ(ran.load(), 200);
}

}  // namespace
}  // namespace tw::gateway
