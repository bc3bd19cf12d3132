#pragma once
// Element-wise and row kernels of the forward passes. Each has a scalar version; the vector
// versions are chosen once from ActiveSimd(). Row functions work in place where they say so.

#include <cstdint>

#include "internal/kernels/cpu.h"

namespace tw::kernels {

// y = x / sqrt(mean(x^2) + eps) * w   (w may be null: no scale)
void RMSNorm(const float* x, const float* w, float* y, int64_t n, float eps);
// y = (x - mean) / sqrt(var + eps) * w + b   (w, b may be null)
void LayerNorm(const float* x, const float* w, const float* b, float* y, int64_t n, float eps);

enum class RopeStyle {
  Interleaved,  // pairs (2i, 2i+1): the llama family as GGUF stores it
  NeoX,         // pairs (i, i + d/2): qwen2
};
// Rotates `heads` heads of `headDim` floats, in place, for position `pos`:
// theta_i = pos * base^(-2i/headDim) / freqFactors[i] (freqFactors may be null).
void Rope(float* x, int64_t heads, int64_t headDim, int64_t pos, float base, RopeStyle style,
          const float* freqFactors);
// Rope in two halves, for callers that rotate several vectors at one position: the headDim / 2
// angles' cosines and sines (computed in double so that large positions keep their precision),
// then the rotation by them. Together they give Rope's bits.
void RopeAngles(int64_t headDim, int64_t pos, float base, const float* freqFactors, float* cosines,
                float* sines);
void RopeRotate(float* x, int64_t heads, int64_t headDim, RopeStyle style, const float* cosines,
                const float* sines);

// In place: x = softmax(x) over n elements (max-subtracted).
void Softmax(float* x, int64_t n);
// In place: x = x * sigmoid(x).
void SiLU(float* x, int64_t n);
// In place: the erf form of GELU, as BERT uses (the vector version's erf is within 2e-7 of the
// exact one).
void GELU(float* x, int64_t n);
// gate = silu(gate) * up, in place on gate (SwiGLU).
void SwiGLU(float* gate, const float* up, int64_t n);
// y += x
void Add(float* y, const float* x, int64_t n);

// Attention helpers over half-precision rows (the KV cache): dot of n floats with n halves, and
// y += a * halves.
float DotF16(const uint16_t* h, const float* x, int64_t n);
void AxpyF16(float a, const uint16_t* h, float* y, int64_t n);
void FloatToHalf(const float* x, uint16_t* h, int64_t n);
float HalfToFloat(uint16_t h);
// Exact IEEE conversion of one float to half: round to nearest even, subnormals kept, overflow to
// infinity, a NaN stays a NaN (quieted, sign and top payload bits kept).
uint16_t FloatToHalfScalar(float x);

// The kernels above that have vector versions, as one table per level. Each entry is
// deterministic: the same inputs give the same bits on every call.
struct RowKernels {
  void (*rmsNorm)(const float* x, const float* w, float* y, int64_t n, float eps);
  void (*layerNorm)(const float* x, const float* w, const float* b, float* y, int64_t n, float eps);
  void (*softmax)(float* x, int64_t n);
  void (*silu)(float* x, int64_t n);
  void (*gelu)(float* x, int64_t n);
  void (*swiglu)(float* gate, const float* up, int64_t n);
  float (*dotF16)(const uint16_t* h, const float* x, int64_t n);
  void (*axpyF16)(float a, const uint16_t* h, float* y, int64_t n);
  void (*floatToHalf)(const float* x, uint16_t* h, int64_t n);
};
// The table of `level`: Scalar always works; a vector level the CPU lacks must not be called.
// AVX512 has no versions of its own here and gives the AVX2 table.
const RowKernels& RowKernelsFor(SimdLevel level);

}  // namespace tw::kernels
