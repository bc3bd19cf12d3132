// The limits of model downloads: concurrency, stalls and size.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/storage/download_limiter.h"
#include "internal/storage/model_store.h"
#include "tests/support/fake_upstream.h"
#include "tests/support/temp_dir.h"

namespace tw::storage {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeUpstream;

TEST(DownloadLimiterTest, SlotsUpToTheMaximum) {
  DownloadLimiter limiter(2);
  auto a = limiter.TryAcquire();
  auto b = limiter.TryAcquire();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(limiter.TryAcquire());
  EXPECT_EQ(limiter.InUse(), 2);
  {
    auto moved = std::move(*a);  // the slot travels with the move and is released once
    a.reset();
    EXPECT_EQ(limiter.InUse(), 2);
    EXPECT_FALSE(limiter.TryAcquire());
  }
  EXPECT_EQ(limiter.InUse(), 1);
  auto c = limiter.TryAcquire();
  EXPECT_TRUE(c);
  b.reset();
  c.reset();
  EXPECT_EQ(limiter.InUse(), 0);
  EXPECT_EQ(limiter.RefusalMessage(),
            "too many model downloads in progress (at most 2 at a time); try again later");

  for (int64_t max : {0, -1}) {
    DownloadLimiter none(max);
    EXPECT_FALSE(none.TryAcquire()) << max;
  }
}

TEST(DownloadLimiterTest, WaitersGetSlotsInTurnAndTheQueueIsBounded) {
  DownloadLimiter limiter(1, 2);
  std::vector<std::string> log;
  std::map<std::string, std::optional<DownloadLimiter::Slot>> held;
  auto job = [&](std::string name) {
    return [&, name](std::optional<DownloadLimiter::Slot> slot) {
      log.push_back(name + (slot ? "+" : "-"));
      held[name] = std::move(slot);
    };
  };
  std::vector<int64_t> queuedAt;
  auto queued = [&](int64_t position) { queuedAt.push_back(position); };
  EXPECT_EQ(limiter.Enqueue(job("a"), queued).position, 0);
  const auto b = limiter.Enqueue(job("b"), queued);
  const auto c = limiter.Enqueue(job("c"), queued);
  EXPECT_EQ(b.position, 1);
  EXPECT_EQ(c.position, 2);
  EXPECT_EQ(limiter.Enqueue(job("d"), queued).position, -1);  // the queue is full
  EXPECT_FALSE(limiter.TryAcquire());                         // waiters come first
  EXPECT_TRUE(limiter.Withdraw(b.id));
  EXPECT_FALSE(limiter.Withdraw(b.id));
  held["c"];  // made before a's slot passes to c, so no map insertion happens during a release
  held["a"].reset();
  EXPECT_EQ(limiter.InUse(), 1);
  held["c"].reset();
  EXPECT_EQ(limiter.InUse(), 0);
  EXPECT_EQ(log, (std::vector<std::string>{"a+", "b-", "c+"}));
  EXPECT_EQ(queuedAt, (std::vector<int64_t>{1, 2}));
  DownloadLimiter none(0);
  EXPECT_EQ(none.Enqueue(job("e")).position, -1);
}

class DownloadLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {}
  std::unique_ptr<ModelStore> Open(DownloadLimits limits) {
    auto s = NewModelStore((root_ / "models").string(), limits);
    EXPECT_TRUE(s.has_value());
    return s ? std::move(*s) : nullptr;
  }
  // Failures leave the directory empty: no file, no temporary, no catalogue.
  void ExpectNothingLeft(const ModelStore& s) {
    EXPECT_TRUE(fs::is_empty(root_ / "models"));
    EXPECT_EQ(s.ListModels().size(), 4u);
  }
  tw::testing::TempDir tmp_;
  const fs::path root_ = tmp_.Path();
};

TEST_F(DownloadLimitsTest, StalledDownloadFailsAndLeavesNothing) {
  struct Case {
    std::string name;
    FakeUpstream::Handler handler;
  };
  const std::vector<Case> cases = {
      {"body stops",
       [](testing::ResponseWriter& w, testing::Request& r) {
         w.Header().Set("Content-Length", "100");
         w.WriteHeader(200);
         w.Write("abc");
         w.Flush();
         r.ctx->WaitFor(30s);  // until the client gives up
       }},
      {"no reply at all",
       [](testing::ResponseWriter&, testing::Request& r) { r.ctx->WaitFor(30s); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    FakeUpstream up(c.handler);
    auto s = Open({.stallTimeout = 1s});
    ASSERT_TRUE(s);
    const auto started = std::chrono::steady_clock::now();
    auto st = s->DownloadModel("stuck", up.URL() + "/w", nullptr);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), "error during download stream: no data received for 1 s");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);  // not the upstream's 30 s
    ExpectNothingLeft(*s);
  }
}

TEST_F(DownloadLimitsTest, MaximumSize) {
  struct Case {
    std::string name;
    FakeUpstream::Handler handler;
    bool ok;
    size_t wantRequests;
  };
  const std::string ten(10, 'x');
  const std::vector<Case> cases = {
      {"declared size at the limit", FakeUpstream::Reply(200, ten, "application/octet-stream"),
       true, 1},
      {"declared size over the limit",
       FakeUpstream::Reply(200, ten + "y", "application/octet-stream"), false, 1},
      {"undeclared body over the limit", FakeUpstream::Stream(200, {"xxxxxx", "xxxxx"}, 10ms),
       false, 1},
      {"undeclared body at the limit", FakeUpstream::Stream(200, {"xxxxx", "xxxxx"}, 10ms), true,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    FakeUpstream up(c.handler);
    auto s = Open({.maxBytes = 10});
    ASSERT_TRUE(s);
    auto st = s->DownloadModel("sized", up.URL() + "/w", nullptr);
    EXPECT_EQ(st.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(fs::file_size(root_ / "models" / "sized.gguf"), 10u);
      ASSERT_TRUE(s->GetModel("sized"));
      EXPECT_EQ(s->GetModel("sized")->Size, 10);
    } else {
      EXPECT_EQ(st.error().message(),
                "error during download stream: download exceeds the maximum size of 10 bytes");
      ExpectNothingLeft(*s);
    }
  }
}

}  // namespace
}  // namespace tw::storage
