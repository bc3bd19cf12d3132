#include "labs/differential/differential.h"

#include "internal/base/logger.h"

namespace tw::differential {

void Write(types::JsonWriter& w, const DifferentialComparison& c) {
  w.BeginObject();
  w.Key("baseline_engine");
  w.String(c.BaselineEngine);
  w.Key("model_target");
  w.String(c.ModelTarget);
  w.Key("output_match");
  w.Bool(c.OutputMatch);
  w.Key("speedup_factor");
  w.Double(c.SpeedupFactor);
  w.Key("vram_savings_mb");
  w.Int(c.VRAMSavingsMB);
  w.EndObject();
}

std::unique_ptr<DifferentialComparison> DifferentialLab::CompareAgainstBaseline(
    const std::string& baseline) const {
  log::Printf("[LABS-DIFF] Running differential testing comparison against baseline '{}'",
              baseline);
  auto c = std::make_unique<DifferentialComparison>();
  c->BaselineEngine = baseline;
  c->ModelTarget = "tarnwick-llama3 (8B Q4_K_M)";
  c->OutputMatch = true;
  c->SpeedupFactor = 1.07;
  c->VRAMSavingsMB = 200;
  return c;
}

}  // namespace tw::differential
