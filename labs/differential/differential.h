#pragma once
// DifferentialLab: compares the engine against a baseline engine. The comparison's figures are
// fixed. Stateless: safe to use from any thread.

#include <cstdint>
#include <memory>
#include <string>

#include "pkg/types/json_writer.h"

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
  // Logs "[LABS-DIFF] Running differential testing comparison against baseline '<baseline>'"
  // and returns the comparison of "tarnwick-llama3 (8B Q4_K_M)" against `baseline`.
  std::unique_ptr<DifferentialComparison> CompareAgainstBaseline(const std::string& baseline) const;
};

}  // namespace tw::differential
