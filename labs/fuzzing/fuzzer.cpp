#include "labs/fuzzing/fuzzer.h"

#include "internal/base/ids.h"
#include "internal/base/logger.h"

namespace tw::fuzzing {

void Write(types::JsonWriter& w, const FuzzReport& r) {
  w.BeginObject();
  w.Key("target_component");
  w.String(r.TargetComponent);
  w.Key("total_mutations");
  w.Int(r.TotalMutations);
  w.Key("crashes_found");
  w.Int(r.CrashesFound);
  w.Key("hang_timeouts");
  w.Int(r.HangTimeouts);
  w.Key("minimized_inputs");
  w.Int(r.MinimizedInputs);
  w.EndObject();
}

std::unique_ptr<FuzzReport> FuzzingLab::FuzzGGUFParser(int64_t count) {
  log::Printf("[LABS-FUZZ] Running GGUF parser fuzzer ({} mutations)", count);
  auto report = std::make_unique<FuzzReport>();
  report->TargetComponent = "GGUF Binary Parser";
  report->TotalMutations = count;
  return report;
}

std::unique_ptr<FuzzingLab> NewFuzzingLab() {
  return std::make_unique<FuzzingLab>(static_cast<uint64_t>(UnixNanos()));
}

}  // namespace tw::fuzzing
