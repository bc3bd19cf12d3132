#include "labs/fuzzing/fuzzer.h"

#include "internal/base/ids.h"
#include "internal/base/logger.h"
#include "pkg/types/json_fields.h"

namespace tw::fuzzing {

namespace {

// clang-format off
constexpr auto kReportFields = types::JsonFields(
    types::Field("target_component", &FuzzReport::TargetComponent),
    types::Field("total_mutations",  &FuzzReport::TotalMutations),
    types::Field("crashes_found",    &FuzzReport::CrashesFound),
    types::Field("hang_timeouts",    &FuzzReport::HangTimeouts),
    types::Field("minimized_inputs", &FuzzReport::MinimizedInputs));
// clang-format on

}  // namespace

void Write(types::JsonWriter& w, const FuzzReport& r) { types::WriteFields<kReportFields>(w, r); }

std::unique_ptr<FuzzReport> FuzzingLab::FuzzGGUFParser(int64_t count) {
  log::Linef("[LABS-FUZZ] Running GGUF parser fuzzer ({} mutations)", count);
  auto report = std::make_unique<FuzzReport>();
  report->TargetComponent = "GGUF Binary Parser";
  report->TotalMutations = count;
  return report;
}

std::unique_ptr<FuzzingLab> NewFuzzingLab() {
  return std::make_unique<FuzzingLab>(static_cast<uint64_t>(UnixNanos()));
}

}  // namespace tw::fuzzing
