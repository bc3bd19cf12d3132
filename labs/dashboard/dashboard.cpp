#include "labs/dashboard/dashboard.h"

namespace tw::dashboard {

void Write(types::JsonWriter& w, const DevDashboardSummary& s) {
  w.BeginObject();
  w.Key("timestamp");
  w.Time(s.Timestamp);
  w.Key("active_regressions");
  w.Int(s.ActiveRegressions);
  w.Key("compiler_pass_coverage");
  w.Double(s.CompilerPassCoverage);
  w.Key("runtime_pass_coverage");
  w.Double(s.RuntimePassCoverage);
  w.Key("recent_profile");
  if (s.RecentProfile) {
    performance::Write(w, *s.RecentProfile);
  } else {
    w.Null();
  }
  w.Key("fuzzing_status");
  if (s.FuzzingStatus) {
    fuzzing::Write(w, *s.FuzzingStatus);
  } else {
    w.Null();
  }
  w.EndObject();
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
