#pragma once
// PerformanceLab: profiles a model's execution kernels. Every figure of the report is fixed
// except the peak VRAM, which is the used memory of the first GPU the hardware inspector reports.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "internal/runtime/hardware_inspector.h"
#include "pkg/types/json_writer.h"
#include "pkg/types/timestamp.h"

namespace tw::performance {

struct ProfileReport {
  types::Timestamp Timestamp;                   // "timestamp"
  std::string TargetModel;                      // "target_model"
  double TTFTMs = 0;                            // "ttft_ms"
  double TokensPerSec = 0;                      // "tokens_per_sec"
  std::map<std::string, double> KernelTimings;  // "kernel_timings_ms", milliseconds
  int64_t PeakVRAMMB = 0;                       // "peak_vram_mb"
  bool RegressionDetected = false;              // "regression_detected"
};

void Write(types::JsonWriter& w, const ProfileReport& r);

// Peak VRAM reported when the snapshot lists no GPU.
inline constexpr int64_t kDefaultPeakVRAMMB = 5600;

class PerformanceLab {
 public:
  // `inspector` must outlive the lab.
  explicit PerformanceLab(const runtime::HardwareInspector& inspector) : inspector(inspector) {}

  // Logs "[LABS-PERF] Profiling execution kernels for model '<model>'", takes one hardware
  // snapshot and returns the report on `model`.
  std::unique_ptr<ProfileReport> ProfileInference(const std::string& model) const;

 private:
  const runtime::HardwareInspector& inspector;
};

std::unique_ptr<PerformanceLab> NewPerformanceLab(const runtime::HardwareInspector& inspector);

}  // namespace tw::performance
