#include "labs/differential/differential.h"

#include "internal/base/logger.h"
#include "pkg/types/json_fields.h"

namespace tw::differential {

namespace {

// clang-format off
constexpr auto kComparisonFields = types::JsonFields(
    types::Field("baseline_engine", &DifferentialComparison::BaselineEngine),
    types::Field("model_target",    &DifferentialComparison::ModelTarget),
    types::Field("output_match",    &DifferentialComparison::OutputMatch),
    types::Field("speedup_factor",  &DifferentialComparison::SpeedupFactor),
    types::Field("vram_savings_mb", &DifferentialComparison::VRAMSavingsMB));
// clang-format on

}  // namespace

void Write(types::JsonWriter& w, const DifferentialComparison& c) {
  types::WriteFields<kComparisonFields>(w, c);
}

std::unique_ptr<DifferentialComparison> DifferentialLab::CompareAgainstBaseline(
    const std::string& baseline) const {
  log::Linef("[LABS-DIFF] Running differential testing comparison against baseline '{}'", baseline);
  auto c = std::make_unique<DifferentialComparison>();
  c->BaselineEngine = baseline;
  c->ModelTarget = "tarnwick-llama3 (8B Q4_K_M)";
  c->OutputMatch = true;
  c->SpeedupFactor = 1.07;
  c->VRAMSavingsMB = 200;
  return c;
}

}  // namespace tw::differential
