// The AVX2 row kernels. This file is compiled with AVX2, FMA and F16C enabled; nothing here runs
// unless ActiveSimd() found them. Each kernel keeps one fixed order: 8 lanes accumulate elements
// i = lane (mod 8), the lanes are summed in one fixed order, then the tail follows in order.

#include <immintrin.h>

#include <cmath>

#include "internal/kernels/exp_avx2.h"
#include "internal/kernels/ops_internal.h"
#include "internal/kernels/quant_avx2.h"
#include "internal/kernels/quant_internal.h"

namespace tw::kernels::detail {
namespace {

// 1 / (1 + e^-x), as x * Sigmoid is SiLU. A true division keeps it within a few ulp.
inline __m256 SiluVec(__m256 x) {
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 e = Exp(_mm256_sub_ps(_mm256_setzero_ps(), x));
  return _mm256_div_ps(x, _mm256_add_ps(one, e));
}

inline float SiluOne(float x) { return x / (1.0f + std::exp(-x)); }

void RmsNormAvx2(const float* x, const float* w, float* y, int64_t n, float eps) {
  __m256 acc = _mm256_setzero_ps();
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 v = _mm256_loadu_ps(x + i);
    acc = _mm256_fmadd_ps(v, v, acc);
  }
  float ss = HorizontalSum(acc);
  for (; i < n; ++i) ss += x[i] * x[i];
  const float scale = 1.0f / std::sqrt(ss / static_cast<float>(n) + eps);
  const __m256 s = _mm256_set1_ps(scale);
  i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256 v = _mm256_mul_ps(_mm256_loadu_ps(x + i), s);
    if (w) v = _mm256_mul_ps(v, _mm256_loadu_ps(w + i));
    _mm256_storeu_ps(y + i, v);
  }
  for (; i < n; ++i) y[i] = w ? x[i] * scale * w[i] : x[i] * scale;
}

void LayerNormAvx2(const float* x, const float* w, const float* b, float* y, int64_t n, float eps) {
  if (n <= 0) return;
  __m256 acc = _mm256_setzero_ps();
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) acc = _mm256_add_ps(acc, _mm256_loadu_ps(x + i));
  float sum = HorizontalSum(acc);
  for (; i < n; ++i) sum += x[i];
  const float mean = sum / static_cast<float>(n);
  const __m256 m = _mm256_set1_ps(mean);
  acc = _mm256_setzero_ps();
  for (i = 0; i + 8 <= n; i += 8) {
    const __m256 d = _mm256_sub_ps(_mm256_loadu_ps(x + i), m);
    acc = _mm256_fmadd_ps(d, d, acc);
  }
  float var = HorizontalSum(acc);
  for (; i < n; ++i) var += (x[i] - mean) * (x[i] - mean);
  const float scale = 1.0f / std::sqrt(var / static_cast<float>(n) + eps);
  const __m256 s = _mm256_set1_ps(scale);
  for (i = 0; i + 8 <= n; i += 8) {
    __m256 v = _mm256_mul_ps(_mm256_sub_ps(_mm256_loadu_ps(x + i), m), s);
    if (w) v = _mm256_mul_ps(v, _mm256_loadu_ps(w + i));
    if (b) v = _mm256_add_ps(v, _mm256_loadu_ps(b + i));
    _mm256_storeu_ps(y + i, v);
  }
  for (; i < n; ++i) {
    float v = (x[i] - mean) * scale;
    if (w) v *= w[i];
    if (b) v += b[i];
    y[i] = v;
  }
}

void SoftmaxAvx2(float* x, int64_t n) { SoftmaxWith(x, n, NoWideSoftmax{}); }

void SiluAvx2(float* x, int64_t n) {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(x + i, SiluVec(_mm256_loadu_ps(x + i)));
  for (; i < n; ++i) x[i] = SiluOne(x[i]);
}

// GELU(x) = x/2 (1 + erf(x / sqrt 2)), with erf(z) for z >= 0 as 1 - t P(t) e^(-z^2), t = 1 / (1 +
// p z), P of degree 5 (Abramowitz and Stegun 7.1.26, absolute error below 1.5e-7), and
// erf(-z) = -erf(z).
inline __m256 GeluVec(__m256 x) {
  const __m256 sign = _mm256_set1_ps(-0.0f);
  const __m256 z = _mm256_mul_ps(_mm256_andnot_ps(sign, x), _mm256_set1_ps(0.70710678118654752f));
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 t = _mm256_div_ps(one, _mm256_fmadd_ps(_mm256_set1_ps(0.3275911f), z, one));
  __m256 p = _mm256_set1_ps(1.061405429f);
  p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(-1.453152027f));
  p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(1.421413741f));
  p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(-0.284496736f));
  p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(0.254829592f));
  p = _mm256_mul_ps(p, t);
  const __m256 e = Exp(_mm256_sub_ps(_mm256_setzero_ps(), _mm256_mul_ps(z, z)));
  __m256 erf = _mm256_sub_ps(one, _mm256_mul_ps(p, e));
  erf = _mm256_or_ps(erf, _mm256_and_ps(sign, x));  // erf is >= 0 here: copy x's sign
  return _mm256_mul_ps(_mm256_mul_ps(_mm256_set1_ps(0.5f), x), _mm256_add_ps(one, erf));
}

void GeluAvx2(float* x, int64_t n) {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(x + i, GeluVec(_mm256_loadu_ps(x + i)));
  if (i < n) {
    alignas(32) float tail[8] = {};
    for (int64_t j = i; j < n; ++j) tail[j - i] = x[j];
    _mm256_store_ps(tail, GeluVec(_mm256_load_ps(tail)));
    for (int64_t j = i; j < n; ++j) x[j] = tail[j - i];
  }
}

void SwigluAvx2(float* gate, const float* up, int64_t n) {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 g = SiluVec(_mm256_loadu_ps(gate + i));
    _mm256_storeu_ps(gate + i, _mm256_mul_ps(g, _mm256_loadu_ps(up + i)));
  }
  for (; i < n; ++i) gate[i] = SiluOne(gate[i]) * up[i];
}

inline __m256 LoadHalves(const uint16_t* h) {
  return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h)));
}

float DotF16Avx2(const uint16_t* h, const float* x, int64_t n) {
  __m256 acc = _mm256_setzero_ps();
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) acc = _mm256_fmadd_ps(LoadHalves(h + i), _mm256_loadu_ps(x + i), acc);
  float sum = HorizontalSum(acc);
  for (; i < n; ++i) sum += HalfToFloatBits(h[i]) * x[i];
  return sum;
}

void AxpyF16Avx2(float a, const uint16_t* h, float* y, int64_t n) {
  const __m256 av = _mm256_set1_ps(a);
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    _mm256_storeu_ps(y + i, _mm256_fmadd_ps(av, LoadHalves(h + i), _mm256_loadu_ps(y + i)));
  }
  for (; i < n; ++i) y[i] += a * HalfToFloatBits(h[i]);
}

void FloatToHalfAvx2(const float* x, uint16_t* h, int64_t n) {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i v = _mm256_cvtps_ph(_mm256_loadu_ps(x + i), _MM_FROUND_TO_NEAREST_INT);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(h + i), v);
  }
  for (; i < n; ++i) h[i] = FloatToHalfBits(x[i]);
}

constexpr RowKernels kAvx2Kernels = {
    .rmsNorm = RmsNormAvx2,
    .layerNorm = LayerNormAvx2,
    .softmax = SoftmaxAvx2,
    .silu = SiluAvx2,
    .gelu = GeluAvx2,
    .swiglu = SwigluAvx2,
    .dotF16 = DotF16Avx2,
    .axpyF16 = AxpyF16Avx2,
    .floatToHalf = FloatToHalfAvx2,
};

}  // namespace

const RowKernels& Avx2RowKernels() { return kAvx2Kernels; }

}  // namespace tw::kernels::detail
