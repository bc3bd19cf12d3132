/*
 * Fills a list of shared entries once, in the constructor, and hands out sorted copies of that
 * list. The copies point to the same entry objects, so a change made through one ranking shows in
 * the next. The JSON form of an entry comes from one table of keys and members.
 */
#include "research/leaderboards/leaderboard.h"

#include <algorithm>
#include <mutex>

#include "pkg/types/json_fields.h"

namespace tw::leaderboards {

namespace {

// clang-format off
constexpr auto kEntryFields = types::JsonFields(
    types::Field("engine_name",    &LeaderboardEntry::EngineName),
    types::Field("model_target",   &LeaderboardEntry::ModelTarget),
    types::Field("ttft_ms",        &LeaderboardEntry::TTFTMs),
    types::Field("tokens_per_sec", &LeaderboardEntry::TokensPerSec),
    types::Field("peak_vram_mb",   &LeaderboardEntry::PeakVRAMMB),
    types::Field("measured_at",    &LeaderboardEntry::MeasuredAt));
// clang-format on

}  // namespace

void Write(types::JsonWriter& w, const LeaderboardEntry& e) {
  // The table is a template argument, fixed at compile time. Its row order is the key order, and a
  // new member appears in the JSON only once it has a row.
  types::WriteFields<kEntryFields>(w, e);
}

SystemsLeaderboard::SystemsLeaderboard(types::Timestamp measuredAt) {
  seedEmpiricalData(measuredAt);
}

void SystemsLeaderboard::seedEmpiricalData(const types::Timestamp& measuredAt) {
  // The braces below fill LeaderboardEntry by member order; swapping its two double members would
  // still compile and exchange the figures.
  auto add = [&](std::string engine, std::string model, double ttft, double tps, int64_t vram) {
    entries.push_back(std::make_shared<LeaderboardEntry>(
        LeaderboardEntry{std::move(engine), std::move(model), ttft, tps, vram, measuredAt}));
  };
  add("Tarnwick Engine (Native Core)", "tarnwick-llama3 (8B Q4_K_M)", 12.4, 84.5, 5600);
  add("llama.cpp (b3200)", "llama3-8b-q4_k_m", 14.1, 79.2, 5800);
  add("vLLM (v0.6.0)", "llama3-8b-fp16", 18.5, 71.0, 16000);
  add("SGLang (v0.3.0)", "llama3-8b-fp16", 17.8, 73.4, 15800);
}

std::vector<std::shared_ptr<LeaderboardEntry>> SystemsLeaderboard::GetRankings() const {
  std::shared_lock lock(mu);
  std::vector<std::shared_ptr<LeaderboardEntry>> ranked(entries);
  // Sorts the copy, not entries. The comparison must stay strict: >= would break the ordering
  // std::sort requires. The last two seeds change places here, 73.4 before 71.0.
  std::sort(ranked.begin(), ranked.end(),
            [](const auto& a, const auto& b) { return a->TokensPerSec > b->TokensPerSec; });
  return ranked;
}

std::unique_ptr<SystemsLeaderboard> NewSystemsLeaderboard() {
  return std::make_unique<SystemsLeaderboard>(types::Timestamp::Now());
}

}  // namespace tw::leaderboards
