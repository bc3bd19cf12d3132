#pragma once
// SystemsLeaderboard: a fixed ranking of inference engines measured on comparable 8B models.
// The four entries are seeded at construction; GetRankings orders them by throughput.

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "pkg/types/json_writer.h"
#include "pkg/types/timestamp.h"

namespace tw::leaderboards {

struct LeaderboardEntry {
  std::string EngineName;       // "engine_name"
  std::string ModelTarget;      // "model_target"
  double TTFTMs = 0;            // "ttft_ms"
  double TokensPerSec = 0;      // "tokens_per_sec"
  int64_t PeakVRAMMB = 0;       // "peak_vram_mb"
  types::Timestamp MeasuredAt;  // "measured_at"
};

// Writes the entry's JSON object (keys in field order, nothing omitted).
void Write(types::JsonWriter& w, const LeaderboardEntry& e);

class SystemsLeaderboard {
 public:
  // Seeds the four measured entries, all stamped with `measuredAt`.
  explicit SystemsLeaderboard(types::Timestamp measuredAt);

  SystemsLeaderboard(const SystemsLeaderboard&) = delete;
  SystemsLeaderboard& operator=(const SystemsLeaderboard&) = delete;

  // A new list of the stored entries (the same objects), highest TokensPerSec first. The order
  // of entries with equal throughput is unspecified; the stored order is left unchanged.
  // Safe to call from several threads at once.
  std::vector<std::shared_ptr<LeaderboardEntry>> GetRankings() const;

 private:
  // Runs inside the constructor, before the leaderboard can be shared, so it takes no lock.
  void seedEmpiricalData(const types::Timestamp& measuredAt);

  std::vector<std::shared_ptr<LeaderboardEntry>> entries;
  mutable std::shared_mutex mu;
};

// A leaderboard seeded with the current time.
std::unique_ptr<SystemsLeaderboard> NewSystemsLeaderboard();

}  // namespace tw::leaderboards
