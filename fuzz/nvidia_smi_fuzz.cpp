// Fuzz target: the parser of `nvidia-smi --format=csv,noheader,nounits` output, which the
// server and the client run on every hardware probe. The input is the tool's whole output.
// Properties: at most one GPU per input line; every GPU carries the tool's backend and the
// " / CUDA" name suffix; its utilisation and temperature are finite, so every status reply
// that lists it can be written.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "internal/runtime/hardware_inspector.h"
#include "pkg/types/json_records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view output(reinterpret_cast<const char*>(data), size);
  const auto gpus = tw::runtime::ParseNvidiaSMIOutput(output);

  const size_t lines = static_cast<size_t>(std::count(output.begin(), output.end(), '\n')) + 1;
  TW_FUZZ_CHECK(gpus.size() <= lines);
  tw::types::SystemStatus status;
  status.GPUs.emplace();
  for (const auto& g : gpus) {
    TW_FUZZ_CHECK(g.Backend == "cuda");
    TW_FUZZ_CHECK(g.Name.ends_with(" / CUDA"));
    TW_FUZZ_CHECK(std::isfinite(g.GPUUtilization) && std::isfinite(g.CoreTempCelsius));
    status.GPUs->push_back(g);
  }
  TW_FUZZ_CHECK(tw::types::ToJSON(status, tw::types::JsonForm::kLine).has_value());
  return 0;
}
