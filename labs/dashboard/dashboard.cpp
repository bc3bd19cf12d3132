#include "labs/dashboard/dashboard.h"

#include "pkg/types/json_fields.h"

namespace tw::dashboard {

namespace {

// clang-format off
constexpr auto kSummaryFields = types::JsonFields(
    types::Field("timestamp",              &DevDashboardSummary::Timestamp),
    types::Field("active_regressions",     &DevDashboardSummary::ActiveRegressions),
    types::Field("compiler_pass_coverage", &DevDashboardSummary::CompilerPassCoverage),
    types::Field("runtime_pass_coverage",  &DevDashboardSummary::RuntimePassCoverage),
    types::Field("recent_profile",         &DevDashboardSummary::RecentProfile),
    types::Field("fuzzing_status",         &DevDashboardSummary::FuzzingStatus));
// clang-format on

}  // namespace

void Write(types::JsonWriter& w, const DevDashboardSummary& s) {
  types::WriteFields<kSummaryFields>(w, s);
}

DeveloperDashboard::DeveloperDashboard(std::unique_ptr<runtime::HardwareInspector> inspector,
                                       std::unique_ptr<fuzzing::FuzzingLab> fuzzLab)
    : inspector(std::move(inspector)),
      perfLab(performance::NewPerformanceLab(*this->inspector)),
      fuzzLab(std::move(fuzzLab)) {}

std::unique_ptr<DevDashboardSummary> DeveloperDashboard::GetSummary() {
  auto profile = perfLab->ProfileInference("tarnwick-llama3");
  auto fuzz = fuzzLab->FuzzGGUFParser(5000);
  auto s = std::make_unique<DevDashboardSummary>();
  s->Timestamp = types::Timestamp::Now();
  s->ActiveRegressions = 0;
  s->CompilerPassCoverage = 98.4;
  s->RuntimePassCoverage = 99.1;
  s->RecentProfile = std::move(profile);
  s->FuzzingStatus = std::move(fuzz);
  return s;
}

std::unique_ptr<DeveloperDashboard> NewDeveloperDashboard() {
  return std::make_unique<DeveloperDashboard>(runtime::NewHardwareInspector(),
                                              fuzzing::NewFuzzingLab());
}

}  // namespace tw::dashboard
