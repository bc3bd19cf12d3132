#pragma once
// DeveloperDashboard: combines a kernel profile of tarnwick-llama3 and a 5000-mutation parser
// fuzzing report with fixed coverage figures.

#include <cstdint>
#include <memory>

#include "internal/runtime/hardware_inspector.h"
#include "labs/fuzzing/fuzzer.h"
#include "labs/performance/profiler.h"
#include "pkg/types/json_writer.h"
#include "pkg/types/timestamp.h"

namespace tw::dashboard {

struct DevDashboardSummary {
  types::Timestamp Timestamp;                                 // "timestamp"
  int64_t ActiveRegressions = 0;                              // "active_regressions"
  double CompilerPassCoverage = 0;                            // "compiler_pass_coverage", percent
  double RuntimePassCoverage = 0;                             // "runtime_pass_coverage", percent
  std::unique_ptr<performance::ProfileReport> RecentProfile;  // "recent_profile"
  std::unique_ptr<fuzzing::FuzzReport> FuzzingStatus;         // "fuzzing_status"
};

// Absent reports are written null.
void Write(types::JsonWriter& w, const DevDashboardSummary& s);

class DeveloperDashboard {
 public:
  // The dashboard owns its inspector; the performance lab reads it.
  DeveloperDashboard(std::unique_ptr<runtime::HardwareInspector> inspector,
                     std::unique_ptr<fuzzing::FuzzingLab> fuzzLab);

  // Profiles "tarnwick-llama3", then fuzzes with 5000 mutations (their log lines in this order),
  // and returns the summary stamped after both.
  std::unique_ptr<DevDashboardSummary> GetSummary();

 private:
  std::unique_ptr<runtime::HardwareInspector> inspector;
  std::unique_ptr<performance::PerformanceLab> perfLab;
  std::unique_ptr<fuzzing::FuzzingLab> fuzzLab;
};

// A dashboard on a new hardware inspector (uptime from now) and a time-seeded fuzzing lab.
std::unique_ptr<DeveloperDashboard> NewDeveloperDashboard();

}  // namespace tw::dashboard
