#include "internal/kernels/cpu.h"

#include <cpuid.h>

#include <cstdlib>
#include <string_view>

namespace tw::kernels {
namespace {

// F16C from CPUID leaf 1 directly: not every compiler's __builtin_cpu_supports knows its name.
bool HasF16C() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  return __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_F16C) != 0;
}

// __builtin_cpu_supports reports a YMM/ZMM feature only when the OS also saves that register
// state (libgcc checks OSXSAVE and XGETBV), so no separate XGETBV test is needed here; F16C
// works on the same registers as AVX2.
SimdLevel DetectBest() {
  __builtin_cpu_init();
  const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && HasF16C();
  if (!avx2) return SimdLevel::Scalar;
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
      __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vnni")) {
    return SimdLevel::AVX512;
  }
  return SimdLevel::AVX2;
}

SimdLevel Choose() {
  const SimdLevel best = DetectBest();
  const char* env = std::getenv("TW_SIMD");
  if (env == nullptr) return best;
  const std::string_view want(env);
  // A request only ever lowers the level: asking for more than the CPU has would crash.
  if (want == "scalar") return SimdLevel::Scalar;
  if (want == "avx2" && best >= SimdLevel::AVX2) return SimdLevel::AVX2;
  return best;
}

}  // namespace

SimdLevel ActiveSimd() {
  static const SimdLevel level = Choose();
  return level;
}

const char* SimdName(SimdLevel level) {
  switch (level) {
    case SimdLevel::Scalar:
      return "scalar";
    case SimdLevel::AVX2:
      return "avx2";
    case SimdLevel::AVX512:
      return "avx512";
  }
  return "unknown";
}

}  // namespace tw::kernels
