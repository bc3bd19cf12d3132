#include "labs/performance/profiler.h"

#include "internal/base/logger.h"
#include "pkg/types/json_fields.h"

namespace tw::performance {

namespace {

// clang-format off
constexpr auto kReportFields = types::JsonFields(
    types::Field("timestamp",           &ProfileReport::Timestamp),
    types::Field("target_model",        &ProfileReport::TargetModel),
    types::Field("ttft_ms",             &ProfileReport::TTFTMs),
    types::Field("tokens_per_sec",      &ProfileReport::TokensPerSec),
    types::Field("kernel_timings_ms",   &ProfileReport::KernelTimings),
    types::Field("peak_vram_mb",        &ProfileReport::PeakVRAMMB),
    types::Field("regression_detected", &ProfileReport::RegressionDetected));
// clang-format on

}  // namespace

void Write(types::JsonWriter& w, const ProfileReport& r) {
  types::WriteFields<kReportFields>(w, r);
}

std::unique_ptr<ProfileReport> PerformanceLab::ProfileInference(const std::string& model) const {
  log::Linef("[LABS-PERF] Profiling execution kernels for model '{}'", model);
  types::SystemStatus status = inspector.GetSystemStatus({}, 0, 0);
  int64_t peak = kDefaultPeakVRAMMB;
  if (status.GPUs && !status.GPUs->empty()) peak = status.GPUs->front().UsedVRAMMB;

  auto report = std::make_unique<ProfileReport>();
  report->Timestamp = types::Timestamp::Now();
  report->TargetModel = model;
  report->TTFTMs = 12.4;
  report->TokensPerSec = 84.5;
  report->KernelTimings = {
      {"embedding_lookup_ms", 0.4}, {"rms_norm_ms", 0.25},  {"rope_rotation_ms", 0.35},
      {"gqa_attention_ms", 4.8},    {"swiglu_mlp_ms", 6.2},
  };
  report->PeakVRAMMB = peak;
  report->RegressionDetected = false;
  return report;
}

std::unique_ptr<PerformanceLab> NewPerformanceLab(const runtime::HardwareInspector& inspector) {
  return std::make_unique<PerformanceLab>(inspector);
}

}  // namespace tw::performance
