/*
 * Pins the seeded figures and their order, the sharing of entries between rankings, concurrent
 * reads and the JSON form. Most boards are built with FixedTime so that the stamps can be compared
 * exactly; only the factory test uses the current time.
 */
#include "research/leaderboards/leaderboard.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace tw::leaderboards {
namespace {

types::Timestamp FixedTime() { return types::Timestamp::Parse("2025-03-05T10:00:00Z").value(); }

TEST(SystemsLeaderboardTest, RanksSeededEntriesByThroughput) {
  SystemsLeaderboard board(FixedTime());
  auto ranked = board.GetRankings();
  struct Want {
    const char* engine;
    const char* model;
    double ttft;
    double tps;
    int64_t vram;
  };
  // In ranked order: SGLang stands above vLLM, the reverse of how they are seeded, so an unsorted
  // list would fail.
  const Want want[] = {
      {"Tarnwick Engine (Native Core)", "tarnwick-llama3 (8B Q4_K_M)", 12.4, 84.5, 5600},
      {"llama.cpp (b3200)", "llama3-8b-q4_k_m", 14.1, 79.2, 5800},
      {"SGLang (v0.3.0)", "llama3-8b-fp16", 17.8, 73.4, 15800},
      {"vLLM (v0.6.0)", "llama3-8b-fp16", 18.5, 71.0, 16000},
  };
  // Stops here on a mismatch, because the loop indexes want by the size of ranked.
  ASSERT_EQ(ranked.size(), std::size(want));
  for (size_t i = 0; i < ranked.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ranked[i]->EngineName, want[i].engine);
    EXPECT_EQ(ranked[i]->ModelTarget, want[i].model);
    // Exact comparison of doubles works because both sides come from the same literals and no
    // arithmetic touches them.
    EXPECT_EQ(ranked[i]->TTFTMs, want[i].ttft);
    EXPECT_EQ(ranked[i]->TokensPerSec, want[i].tps);
    EXPECT_EQ(ranked[i]->PeakVRAMMB, want[i].vram);
    EXPECT_EQ(ranked[i]->MeasuredAt, FixedTime());
  }
}

TEST(SystemsLeaderboardTest, RankingsShareTheStoredEntries) {
  SystemsLeaderboard board(FixedTime());
  auto first = board.GetRankings();
  // Drops 84.5 to 1, below the 71.0 of the last entry, through a pointer the board also holds.
  first[0]->TokensPerSec = 1;  // now the slowest
  auto second = board.GetRankings();
  ASSERT_EQ(second.size(), 4u);
  // Compares pointers: the changed object itself has moved to the end, and the former second now
  // leads.
  EXPECT_EQ(second.back(), first[0]);
  EXPECT_EQ(second.front(), first[1]);
}

TEST(SystemsLeaderboardTest, ConcurrentReadersSeeTheSameRanking) {
  SystemsLeaderboard board(FixedTime());
  auto want = board.GetRankings();
  std::vector<std::vector<std::shared_ptr<LeaderboardEntry>>> got(4);
  {
    // The jthreads join when this scope ends, so got is read only after the writers are done. Each
    // thread assigns its own slot, and the vector is sized beforehand, so no slot moves.
    std::vector<std::jthread> readers;
    for (auto& g : got) readers.emplace_back([&board, &g] { g = board.GetRankings(); });
  }
  // Equal here means the same entry objects in the same order.
  for (const auto& g : got) EXPECT_EQ(g, want);
}

TEST(SystemsLeaderboardTest, NewLeaderboardStampsAllEntriesAlike) {
  auto board = NewSystemsLeaderboard();
  auto ranked = board->GetRankings();
  ASSERT_EQ(ranked.size(), 4u);
  EXPECT_FALSE(ranked[0]->MeasuredAt.IsZero());
  for (const auto& e : ranked) EXPECT_EQ(e->MeasuredAt, ranked[0]->MeasuredAt);
}

TEST(LeaderboardEntryTest, JsonKeysInFieldOrder) {
  LeaderboardEntry e{"A<B", "m", 12.4, 84.5, 5600, FixedTime()};
  types::JsonWriter w(types::JsonForm::kCompact);
  Write(w, e);
  EXPECT_EQ(w.Finish(),
            R"({"engine_name":"A\u003cB","model_target":"m","ttft_ms":12.4,"tokens_per_sec":84.5,)"
            R"("peak_vram_mb":5600,"measured_at":"2025-03-05T10:00:00Z"})");
}

}  // namespace
}  // namespace tw::leaderboards
