#pragma once
// PaperGenerator: the Markdown research paper of an experiment.

#include <string>

#include "research/experiments/experiment.h"

namespace tw::papers {

class PaperGenerator {
 public:
  // The 42-line paper, every line ended by "\n". Reads the first GPU of the experiment's hardware
  // (a missing GPU reads as an empty name and 0 MB) and the metrics "ttft_ms", "tokens_per_sec"
  // and "peak_vram_mb" (missing ones read as 0).
  std::string GeneratePaper(const experiments::Experiment& e) const;
};

// "March 05, 2025": the full English month, the two-digit day and the year of `t` in its own
// zone offset.
std::string PaperDate(const types::Timestamp& t);

}  // namespace tw::papers
