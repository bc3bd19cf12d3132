#pragma once
// The CPU's vector features, read once, and the level the kernels use.

namespace tw::kernels {

// AVX2 means AVX2 + FMA + F16C; AVX512 adds AVX-512 F, BW, VL and VNNI.
enum class SimdLevel { Scalar, AVX2, AVX512 };

// The level chosen at start: the best the CPU has, unless TW_SIMD=scalar|avx2 asks for less.
SimdLevel ActiveSimd();
const char* SimdName(SimdLevel level);

}  // namespace tw::kernels
