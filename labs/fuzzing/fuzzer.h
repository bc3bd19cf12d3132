#pragma once
// FuzzingLab: reports on fuzzing of the GGUF parser. The report's figures are fixed; the
// generator is seeded but never drawn from.

#include <cstdint>
#include <memory>
#include <random>
#include <string>

#include "pkg/types/json_writer.h"

namespace tw::fuzzing {

struct FuzzReport {
  std::string TargetComponent;  // "target_component"
  int64_t TotalMutations = 0;   // "total_mutations"
  int64_t CrashesFound = 0;     // "crashes_found"
  int64_t HangTimeouts = 0;     // "hang_timeouts"
  int64_t MinimizedInputs = 0;  // "minimized_inputs"
};

void Write(types::JsonWriter& w, const FuzzReport& r);

class FuzzingLab {
 public:
  explicit FuzzingLab(uint64_t seed) : rng(seed) {}

  // Logs "[LABS-FUZZ] Running GGUF parser fuzzer (<count> mutations)" and returns the report:
  // target "GGUF Binary Parser", `count` mutations, no crashes, hangs or minimized inputs.
  std::unique_ptr<FuzzReport> FuzzGGUFParser(int64_t count);

 private:
  std::mt19937_64 rng;
};

// A lab whose generator is seeded with the current time in nanoseconds.
std::unique_ptr<FuzzingLab> NewFuzzingLab();

}  // namespace tw::fuzzing
