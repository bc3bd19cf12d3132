/*
 * Checks how contexts end: by cancellation passed down a chain, by an inherited deadline, and from
 * another thread. It also checks how often OnDone callbacks run.
 */
#include "internal/base/context.h"

#include <gtest/gtest.h>

#include <thread>

namespace tw {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelEndsContextAndDescendants) {
  auto root = Context::Background();
  auto child = Context::WithCancel(root);
  auto grandchild = Context::WithTimeout(child, 1h);
  EXPECT_FALSE(grandchild->Done());
  child->Cancel();
  EXPECT_EQ(child->Err(), ContextEnd::kCancelled);
  // The child's end() ran the callback the grandchild had registered, long before its own 1h
  // deadline; the root is untouched because nothing travels upwards.
  EXPECT_EQ(grandchild->Err(), ContextEnd::kCancelled);
  EXPECT_EQ(grandchild->ErrText(), "context canceled");
  EXPECT_FALSE(root->Done());
}

TEST(Context, DeadlineIsTheEarliestOfTheChain) {
  auto parent = Context::WithTimeout(Context::Background(), 20ms);
  auto child = Context::WithTimeout(parent, 1h);
  ASSERT_TRUE(child->Deadline());
  EXPECT_EQ(*child->Deadline(), *parent->Deadline());
  // Returns after about 20ms, not 5s, because WaitFor shortens its wait to the inherited deadline.
  EXPECT_TRUE(child->WaitFor(5s));
  EXPECT_EQ(child->Err(), ContextEnd::kDeadlineExceeded);
  EXPECT_EQ(child->ErrText(), "context deadline exceeded");
}

TEST(Context, WaitForReturnsWhenCancelledFromAnotherThread) {
  auto ctx = Context::WithCancel(Context::Background());
  std::jthread canceller([&] {
    std::this_thread::sleep_for(10ms);
    ctx->Cancel();
  });
  EXPECT_TRUE(ctx->WaitFor(10s));
  // With neither a cancel nor a deadline, only the 1ms timeout ends this wait, hence false.
  EXPECT_FALSE(Context::Background()->WaitFor(1ms));
}

TEST(Context, OnDoneRunsOnceAndNotAfterRegistrationEnds) {
  auto ctx = Context::WithCancel(Context::Background());
  int calls = 0;
  {
    auto reg = ctx->OnDone([&] { ++calls; });
    auto gone = ctx->OnDone([&] { calls += 100; });
    gone.reset();
    ctx->Cancel();
    ctx->Cancel();
  }
  // A surviving `gone` callback would give 101, and a second run of `reg` would give 2.
  EXPECT_EQ(calls, 1);
  // Registering on an ended context runs the callback at once.
  auto late = ctx->OnDone([&] { ++calls; });
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace tw
