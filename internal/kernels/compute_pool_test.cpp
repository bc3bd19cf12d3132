#include "internal/kernels/compute_pool.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

namespace tw::kernels {
namespace {

TEST(ComputePool, CpuMaxText) {
  struct Case {
    const char* text;
    std::optional<int> cpus;
  };
  const Case cases[] = {
      {"max 100000\n", std::nullopt},
      {"200000 100000\n", 2},
      {"150000 100000", 2},
      {"50000 100000", 1},
      {"100000 100000", 1},
      {"0 100000", std::nullopt},
      {"-5 100000", std::nullopt},
      {"abc 100000", std::nullopt},
      {"", std::nullopt},
      {"100000", std::nullopt},
      {"100000 0", std::nullopt},
      {"100000 x", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(CpuQuotaFromCpuMax(c.text), c.cpus) << c.text;
}

TEST(ComputePool, DefaultThreadsHonoursTheVariable) {
  const char* old = std::getenv("TW_COMPUTE_THREADS");
  const std::string saved = old ? old : "";
  setenv("TW_COMPUTE_THREADS", "3", 1);
  EXPECT_EQ(DefaultComputeThreads(), 3);
  for (const char* ignored : {"0", "-2", "many", ""}) {
    setenv("TW_COMPUTE_THREADS", ignored, 1);
    const int n = DefaultComputeThreads();
    EXPECT_GE(n, 1) << ignored;
    EXPECT_LE(n, static_cast<int>(std::thread::hardware_concurrency())) << ignored;
  }
  if (old) {
    setenv("TW_COMPUTE_THREADS", saved.c_str(), 1);
  } else {
    unsetenv("TW_COMPUTE_THREADS");
  }
}

TEST(ComputePool, RunCallsEveryWorkerOnceAndNestsInline) {
  for (int threads : {1, 2, 5}) {
    ComputePool pool(threads);
    EXPECT_EQ(pool.threads(), threads);
    for (int round = 0; round < 200; ++round) {
      std::vector<std::atomic<int>> calls(static_cast<size_t>(threads));
      std::atomic<int> nested{0};
      pool.Run([&](int worker, int workers) {
        ASSERT_EQ(workers, threads);
        calls[static_cast<size_t>(worker)]++;
        pool.Run([&](int w, int n) {
          EXPECT_EQ(w, 0);
          EXPECT_EQ(n, 1);
          nested++;
        });
      });
      for (auto& c : calls) ASSERT_EQ(c.load(), 1);
      ASSERT_EQ(nested.load(), threads);
    }
  }
}

TEST(ComputePool, ParallelForCoversTheRangeInGrainAlignedPieces) {
  ComputePool pool(4);
  for (int64_t n : {1, 3, 4, 17, 100, 1001}) {
    for (int64_t grain : {1, 4, 7}) {
      std::vector<std::atomic<int>> hits(static_cast<size_t>(n));
      pool.ParallelFor(n, grain, [&](int64_t b, int64_t e) {
        EXPECT_EQ(b % grain, 0);
        EXPECT_TRUE(e == n || e % grain == 0);
        for (int64_t i = b; i < e; ++i) hits[static_cast<size_t>(i)]++;
      });
      for (auto& h : hits) ASSERT_EQ(h.load(), 1) << n << " " << grain;
    }
  }
}

TEST(ComputePool, ConcurrentCallersAreSerialised) {
  ComputePool pool(3);
  std::atomic<int64_t> total{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < 4; ++c) {
    callers.emplace_back([&] {
      for (int i = 0; i < 300; ++i)
        pool.ParallelFor(30, 1, [&](int64_t b, int64_t e) { total += e - b; });
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(total.load(), 4 * 300 * 30);
}

double ProcessCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// Idle workers sleep: after a job, four workers left alone for 300 ms use far less than the
// 1.2 CPU-seconds that spinning would cost. (A CPU-time bound, not a wall-clock one.)
TEST(ComputePool, IdleWorkersDoNotSpin) {
  ComputePool pool(5);
  pool.Run([](int, int) {});
  const double before = ProcessCpuSeconds();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const double used = ProcessCpuSeconds() - before;
  EXPECT_LT(used, 0.1);
}

}  // namespace
}  // namespace tw::kernels
