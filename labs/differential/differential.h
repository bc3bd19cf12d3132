#pragma once
// DifferentialLab: compares the engine against a baseline engine. The comparison's figures are
// fixed; the lab keeps a seeded systems leaderboard that no operation reads.

#include <cstdint>
#include <memory>
#include <string>

#include "pkg/types/json_writer.h"
#include "research/leaderboards/leaderboard.h"

namespace tw::differential {

struct DifferentialComparison {
  std::string BaselineEngine;  // "baseline_engine"
  std::string ModelTarget;     // "model_target"
  bool OutputMatch = false;    // "output_match"
  double SpeedupFactor = 0;    // "speedup_factor"
  int64_t VRAMSavingsMB = 0;   // "vram_savings_mb"
};

void Write(types::JsonWriter& w, const DifferentialComparison& c);

class DifferentialLab {
 public:
  explicit DifferentialLab(std::unique_ptr<leaderboards::SystemsLeaderboard> leaderboard)
      : leaderboard(std::move(leaderboard)) {}

  // Logs "[LABS-DIFF] Running differential testing comparison against baseline '<baseline>'"
  // and returns the comparison of "tarnwick-llama3 (8B Q4_K_M)" against `baseline`.
  std::unique_ptr<DifferentialComparison> CompareAgainstBaseline(const std::string& baseline) const;

 private:
  std::unique_ptr<leaderboards::SystemsLeaderboard> leaderboard;
};

// A lab holding a freshly seeded leaderboard.
std::unique_ptr<DifferentialLab> NewDifferentialLab();

}  // namespace tw::differential
