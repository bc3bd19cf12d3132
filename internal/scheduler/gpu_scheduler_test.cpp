#include "internal/scheduler/gpu_scheduler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tw::scheduler {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

types::ModelManifest Manifest(std::string name, bool pinned = false, int64_t vram = 5000) {
  types::ModelManifest m;
  m.Name = std::move(name);
  m.Pinned = pinned;
  m.VRAMRequiredMB = vram;
  return m;
}

std::vector<std::string> ResidentNames(const GPUScheduler& s) {
  std::vector<std::string> names;
  for (const auto& m : s.GetLoadedModels()) names.push_back(m.Name);
  std::sort(names.begin(), names.end());
  return names;
}

// The scheduler's log lines, without the date-and-time prefix (which is checked for form).
std::vector<std::string> SchedulerLines(const std::string& stderrText) {
  static const std::regex kLine(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (\[SCHEDULER\] .*)$)");
  std::vector<std::string> out;
  std::istringstream in(stderrText);
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_match(line, m, kLine)) out.push_back(m[1]);
  }
  return out;
}

std::string Evicting(const std::string& name) {
  return "[SCHEDULER] LRU Evicting model '" + name + "' from VRAM";
}

struct Use {
  std::string name;
  bool pinned = false;
  bool fails = false;
};

struct ResidencyCase {
  std::string label;
  int64_t limit;
  std::vector<Use> uses;
  std::vector<std::string> wantResident;  // sorted
  std::vector<std::string> wantEvicted;   // in order
};

TEST(GPUSchedulerResidencyTest, LRUEvictionTable) {
  const std::vector<ResidencyCase> cases = {
      {"W X Y Z evicts W", 3, {{"W"}, {"X"}, {"Y"}, {"Z"}}, {"X", "Y", "Z"}, {"W"}},
      {"W X Y W Z evicts X", 3, {{"W"}, {"X"}, {"Y"}, {"W"}, {"Z"}}, {"W", "Y", "Z"}, {"X"}},
      {"limit 0 becomes 3", 0, {{"A"}, {"B"}, {"C"}, {"D"}}, {"B", "C", "D"}, {"A"}},
      {"negative limit becomes 3", -4, {{"A"}, {"B"}, {"C"}}, {"A", "B", "C"}, {}},
      {"limit 1: every switch evicts the previous model",
       1,
       {{"A"}, {"B"}, {"B"}, {"A"}},
       {"A"},
       {"A", "B"}},
      {"pinned model is skipped",
       3,
       {{"W", true}, {"X"}, {"Y"}, {"Z"}, {"V"}},
       {"V", "W", "Z"},
       {"X", "Y"}},
      {"all pinned and full: refused, unchanged; resident one still succeeds",
       2,
       {{"A", true}, {"B", true}, {"C", false, true}, {"A", true}},
       {"A", "B"},
       {}},
      {"pinned later protects from its next use on",
       2,
       {{"A"}, {"B"}, {"A", true}, {"C"}, {"D"}},
       {"A", "D"},
       {"B", "C"}},
      {"unpinned later becomes evictable",
       2,
       {{"A", true}, {"B"}, {"A", false}, {"B"}, {"C"}},
       {"B", "C"},
       {"A"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto s = std::make_unique<GPUScheduler>(c.limit);
    ::testing::internal::CaptureStderr();
    for (const auto& u : c.uses) {
      auto st = s->EnsureModelLoaded(Manifest(u.name, u.pinned));
      EXPECT_EQ(!st.has_value(), u.fails) << u.name;
      if (!st) {
        EXPECT_EQ(st.error().message(),
                  "all loaded models in VRAM are pinned or active; cannot allocate capacity "
                  "for " +
                      u.name);
      }
    }
    auto lines = SchedulerLines(::testing::internal::GetCapturedStderr());
    EXPECT_EQ(ResidentNames(*s), c.wantResident);
    std::vector<std::string> evicted;
    for (const auto& l : lines) {
      if (l.find("LRU Evicting") != std::string::npos) evicted.push_back(l);
    }
    std::vector<std::string> want;
    for (const auto& n : c.wantEvicted) want.push_back(Evicting(n));
    EXPECT_EQ(evicted, want);
  }
}

TEST(GPUSchedulerResidencyTest, LogLinesAndRefreshKeepsLoadFacts) {
  auto s = std::make_unique<GPUScheduler>(1);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(s->EnsureModelLoaded(Manifest("tarnwick-llama3", false, 5600)).has_value());
  auto first = s->GetLoadedModels();
  ASSERT_EQ(first.size(), 1u);
  // A later use with another manifest figure refreshes only the access time and the pin flag.
  ASSERT_TRUE(s->EnsureModelLoaded(Manifest("tarnwick-llama3", true, 9999)).has_value());
  ASSERT_TRUE(s->UnloadModel("tarnwick-llama3").has_value());
  ASSERT_TRUE(s->EnsureModelLoaded(Manifest("tarnwick-coder", false, 22000)).has_value());
  ASSERT_TRUE(s->EnsureModelLoaded(Manifest("tarnwick-vision", true, 5200)).has_value());
  auto lines = SchedulerLines(::testing::internal::GetCapturedStderr());
  EXPECT_THAT(lines, ElementsAre("[SCHEDULER] Model 'tarnwick-llama3' resident in VRAM (5600 MB, "
                                 "Pinned: false)",
                                 "[SCHEDULER] Model 'tarnwick-llama3' manually unloaded from VRAM",
                                 "[SCHEDULER] Model 'tarnwick-coder' resident in VRAM (22000 MB, "
                                 "Pinned: false)",
                                 Evicting("tarnwick-coder"),
                                 "[SCHEDULER] Model 'tarnwick-vision' resident in VRAM (5200 MB, "
                                 "Pinned: true)"));

  const auto& m = first[0];
  EXPECT_EQ(m.Name, "tarnwick-llama3");
  EXPECT_EQ(m.VRAMUsageMB, 5600);
  EXPECT_EQ(m.Priority, 1);
  EXPECT_FALSE(m.Pinned);
  EXPECT_EQ(m.LoadedAt, m.LastAccessAt);
}

TEST(GPUSchedulerResidencyTest, RefreshUpdatesAccessAndPinOnly) {
  int64_t nowNanos = 1'700'000'000'000'000'000;
  auto s = std::make_unique<GPUScheduler>(
      3, [&nowNanos] { return types::Timestamp::FromUnixNanos(nowNanos); });
  ASSERT_TRUE(s->EnsureModelLoaded(Manifest("m", false, 100)).has_value());
  auto before = s->GetLoadedModels().at(0);
  nowNanos += 2'000'000;
  ASSERT_TRUE(s->EnsureModelLoaded(Manifest("m", true, 777)).has_value());
  auto after = s->GetLoadedModels().at(0);
  EXPECT_EQ(after.VRAMUsageMB, 100);
  EXPECT_EQ(after.LoadedAt, before.LoadedAt);
  EXPECT_GT(after.LastAccessAt, before.LastAccessAt);
  EXPECT_TRUE(after.Pinned);
}

TEST(GPUSchedulerResidencyTest, UnloadRemovesPinnedThenReportsNotLoaded) {
  auto s = std::make_unique<GPUScheduler>(3);
  ASSERT_TRUE(s->EnsureModelLoaded(Manifest("p", true)).has_value());
  EXPECT_TRUE(s->UnloadModel("p").has_value());
  EXPECT_THAT(s->GetLoadedModels(), IsEmpty());
  auto again = s->UnloadModel("p");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "model p is not currently loaded in VRAM");
}

TEST(GPUSchedulerResidencyTest, ObserverHearsEveryModelThatStopsBeingResident) {
  auto s = std::make_unique<GPUScheduler>(2);
  std::vector<std::string> gone;
  s->SetUnloadObserver([&](const std::string& name) { gone.push_back(name); });
  ASSERT_TRUE(s->EnsureModelLoaded(Manifest("a")).has_value());
  ASSERT_TRUE(s->EnsureModelLoaded(Manifest("b")).has_value());
  ASSERT_TRUE(s->EnsureModelLoaded(Manifest("a")).has_value());  // a refresh: nothing goes
  ASSERT_TRUE(s->EnsureModelLoaded(Manifest("c")).has_value());  // evicts b
  ASSERT_TRUE(s->UnloadModel("a").has_value());
  EXPECT_FALSE(s->UnloadModel("a").has_value());  // not resident: no second report
  EXPECT_THAT(gone, ElementsAre("b", "a"));
}

TEST(GPUSchedulerResidencyTest, ConcurrentUsesNeverExceedLimitAndLoadOnce) {
  auto s = std::make_unique<GPUScheduler>(3);
  ::testing::internal::CaptureStderr();
  std::atomic<bool> failed{false};
  std::atomic<bool> overLimit{false};
  std::latch start(6);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        // All threads ask for the same new (pinned, so never evicted) model at once: it must
        // become resident exactly once. Then they churn through the two remaining places.
        if (!s->EnsureModelLoaded(Manifest("shared", true))) failed = true;
        for (int i = 0; i < 200; ++i) {
          if (!s->EnsureModelLoaded(Manifest("m" + std::to_string((i + t) % 5)))) failed = true;
          if (s->GetLoadedModels().size() > 3) overLimit = true;
        }
      });
    }
  }
  auto lines = SchedulerLines(::testing::internal::GetCapturedStderr());
  EXPECT_FALSE(failed);
  EXPECT_FALSE(overLimit);
  EXPECT_EQ(s->GetLoadedModels().size(), 3u);
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "[SCHEDULER] Model 'shared' resident in VRAM (5000 MB, Pinned: true)"),
            1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), Evicting("shared")), 0);
}

struct PriorityCase {
  int64_t priority;
  bool high;
};

TEST(GPUSchedulerSlotsTest, PriorityChoosesSemaphore) {
  const std::vector<PriorityCase> cases = {
      {5, true}, {100, true}, {4, false}, {0, false}, {-7, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.priority);
    auto s = std::make_unique<GPUScheduler>(3);
    ASSERT_TRUE(s->AcquireConcurrencySlot(Context::Background(), c.priority).has_value());
    EXPECT_EQ(s->HighPrioritySlotsTaken(), c.high ? 1 : 0);
    EXPECT_EQ(s->NormalPrioritySlotsTaken(), c.high ? 0 : 1);
  }
}

TEST(GPUSchedulerSlotsTest, FullSemaphoreWaitsUntilDeadlineOtherStillServes) {
  auto s = std::make_unique<GPUScheduler>(3);
  auto bg = Context::Background();
  for (int i = 0; i < kHighPrioritySlots; ++i) {
    ASSERT_TRUE(s->AcquireConcurrencySlot(bg, 5).has_value());
  }
  auto start = Clock::now();
  auto ninth = s->AcquireConcurrencySlot(Context::WithTimeout(bg, 60ms), 9);
  auto waited = Clock::now() - start;
  ASSERT_FALSE(ninth.has_value());
  EXPECT_EQ(ninth.error().message(), "context deadline exceeded");
  EXPECT_GE(waited, 55ms);
  EXPECT_LT(waited, 5s);
  EXPECT_EQ(s->HighPrioritySlotsTaken(), kHighPrioritySlots);

  for (int i = 0; i < kNormalPrioritySlots; ++i) {
    ASSERT_TRUE(s->AcquireConcurrencySlot(Context::WithTimeout(bg, 1s), 1).has_value()) << i;
  }
  auto seventeenth = s->AcquireConcurrencySlot(Context::WithTimeout(bg, 30ms), 0);
  ASSERT_FALSE(seventeenth.has_value());
  EXPECT_EQ(seventeenth.error().message(), "context deadline exceeded");
  EXPECT_EQ(s->NormalPrioritySlotsTaken(), kNormalPrioritySlots);
}

TEST(GPUSchedulerSlotsTest, WaitEndsOnCancellationAndOnRelease) {
  auto s = std::make_unique<GPUScheduler>(3);
  auto bg = Context::Background();
  for (int i = 0; i < kHighPrioritySlots; ++i) {
    ASSERT_TRUE(s->AcquireConcurrencySlot(bg, 5).has_value());
  }

  // Cancelled while waiting: the wait ends with the cancellation error long before the
  // deadline (which only keeps the test bounded should the wake-up be lost).
  auto ctx = Context::WithTimeout(bg, 10s);
  auto waiter = std::async(std::launch::async, [&] { return s->AcquireConcurrencySlot(ctx, 5); });
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
  ctx->Cancel();
  ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
  auto cancelled = waiter.get();
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().message(), "context canceled");
  EXPECT_EQ(s->HighPrioritySlotsTaken(), kHighPrioritySlots);

  // Already cancelled before the call, semaphore full: fails at once.
  auto dead = Context::WithCancel(bg);
  dead->Cancel();
  auto r = s->AcquireConcurrencySlot(dead, 5);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "context canceled");

  // A release hands the freed slot to a waiter well before its deadline.
  auto patient = std::async(std::launch::async, [&] {
    return s->AcquireConcurrencySlot(Context::WithTimeout(bg, 10s), 5);
  });
  EXPECT_EQ(patient.wait_for(50ms), std::future_status::timeout);
  s->ReleaseConcurrencySlot(5);
  ASSERT_EQ(patient.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(patient.get().has_value());
  EXPECT_EQ(s->HighPrioritySlotsTaken(), kHighPrioritySlots);
}

TEST(GPUSchedulerSlotsTest, ReleasePrefersHighPrioritySemaphore) {
  auto s = std::make_unique<GPUScheduler>(3);
  auto bg = Context::Background();
  ASSERT_TRUE(s->AcquireConcurrencySlot(bg, 0).has_value());  // normal
  ASSERT_TRUE(s->AcquireConcurrencySlot(bg, 5).has_value());  // high
  s->ReleaseConcurrencySlot(0);                               // the normal request finishes first
  EXPECT_EQ(s->HighPrioritySlotsTaken(), 0);
  EXPECT_EQ(s->NormalPrioritySlotsTaken(), 1);
  s->ReleaseConcurrencySlot(5);
  EXPECT_EQ(s->HighPrioritySlotsTaken(), 0);
  EXPECT_EQ(s->NormalPrioritySlotsTaken(), 0);
  s->ReleaseConcurrencySlot();  // nothing taken: no effect
  EXPECT_EQ(s->HighPrioritySlotsTaken(), 0);
  EXPECT_EQ(s->NormalPrioritySlotsTaken(), 0);
  // All slots are free again: a full set of each can be taken.
  for (int i = 0; i < kHighPrioritySlots; ++i) {
    ASSERT_TRUE(s->AcquireConcurrencySlot(Context::WithTimeout(bg, 1s), 5).has_value());
  }
  for (int i = 0; i < kNormalPrioritySlots; ++i) {
    ASSERT_TRUE(s->AcquireConcurrencySlot(Context::WithTimeout(bg, 1s), 0).has_value());
  }
}

}  // namespace
}  // namespace tw::scheduler
