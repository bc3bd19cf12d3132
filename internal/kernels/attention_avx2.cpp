// The AVX2 steps of Attention, built with AVX2, FMA and F16C and entered only when ActiveSimd()
// found them. A score is summed exactly as DotF16Avx2 sums (8 lanes over i = lane mod 8, the
// lanes in HorizontalSum's order, then the tail in order); each output element takes the values
// one position after the other with a fused multiply-add, as AxpyF16Avx2 does.

#include <immintrin.h>

#include "internal/kernels/attention.h"
#include "internal/kernels/quant_avx2.h"
#include "internal/kernels/quant_internal.h"

namespace tw::kernels::detail {
namespace {

void HalfToFloatAvx2(const uint16_t* h, float* x, int64_t n) {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    _mm256_storeu_ps(x + i,
                     _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i))));
  }
  for (; i < n; ++i) x[i] = HalfToFloatBits(h[i]);
}

inline float Finish(__m256 acc, const float* q, const float* key, int64_t from, int64_t d) {
  float sum = HorizontalSum(acc);
  for (int64_t i = from; i < d; ++i) sum += key[i] * q[i];
  return sum;
}

void ScoresAvx2(const float* q, const float* k, int64_t count, int64_t d, float scale, float* s) {
  const int64_t whole = d / 8 * 8;
  int64_t t = 0;
  // Four keys at a time: four independent chains, each the same as a single key's.
  for (; t + 4 <= count; t += 4) {
    const float* k0 = k + t * d;
    const float* k1 = k0 + d;
    const float* k2 = k1 + d;
    const float* k3 = k2 + d;
    __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
    __m256 a2 = _mm256_setzero_ps(), a3 = _mm256_setzero_ps();
    for (int64_t i = 0; i < whole; i += 8) {
      const __m256 qv = _mm256_loadu_ps(q + i);
      a0 = _mm256_fmadd_ps(_mm256_loadu_ps(k0 + i), qv, a0);
      a1 = _mm256_fmadd_ps(_mm256_loadu_ps(k1 + i), qv, a1);
      a2 = _mm256_fmadd_ps(_mm256_loadu_ps(k2 + i), qv, a2);
      a3 = _mm256_fmadd_ps(_mm256_loadu_ps(k3 + i), qv, a3);
    }
    s[t] = Finish(a0, q, k0, whole, d) * scale;
    s[t + 1] = Finish(a1, q, k1, whole, d) * scale;
    s[t + 2] = Finish(a2, q, k2, whole, d) * scale;
    s[t + 3] = Finish(a3, q, k3, whole, d) * scale;
  }
  for (; t < count; ++t) {
    const float* key = k + t * d;
    __m256 acc = _mm256_setzero_ps();
    for (int64_t i = 0; i < whole; i += 8) {
      acc = _mm256_fmadd_ps(_mm256_loadu_ps(key + i), _mm256_loadu_ps(q + i), acc);
    }
    s[t] = Finish(acc, q, key, whole, d) * scale;
  }
}

void AccumulateAvx2(const float* p, const float* v, int64_t count, int64_t d, float* out) {
  int64_t i = 0;
  // 32 output floats stay in registers over the whole block.
  for (; i + 32 <= d; i += 32) {
    __m256 o0 = _mm256_loadu_ps(out + i), o1 = _mm256_loadu_ps(out + i + 8);
    __m256 o2 = _mm256_loadu_ps(out + i + 16), o3 = _mm256_loadu_ps(out + i + 24);
    for (int64_t t = 0; t < count; ++t) {
      const __m256 a = _mm256_set1_ps(p[t]);
      const float* value = v + t * d + i;
      o0 = _mm256_fmadd_ps(a, _mm256_loadu_ps(value), o0);
      o1 = _mm256_fmadd_ps(a, _mm256_loadu_ps(value + 8), o1);
      o2 = _mm256_fmadd_ps(a, _mm256_loadu_ps(value + 16), o2);
      o3 = _mm256_fmadd_ps(a, _mm256_loadu_ps(value + 24), o3);
    }
    _mm256_storeu_ps(out + i, o0);
    _mm256_storeu_ps(out + i + 8, o1);
    _mm256_storeu_ps(out + i + 16, o2);
    _mm256_storeu_ps(out + i + 24, o3);
  }
  for (; i + 8 <= d; i += 8) {
    __m256 o = _mm256_loadu_ps(out + i);
    for (int64_t t = 0; t < count; ++t) {
      o = _mm256_fmadd_ps(_mm256_set1_ps(p[t]), _mm256_loadu_ps(v + t * d + i), o);
    }
    _mm256_storeu_ps(out + i, o);
  }
  for (; i < d; ++i) {
    float o = out[i];
    for (int64_t t = 0; t < count; ++t) o += p[t] * v[t * d + i];
    out[i] = o;
  }
}

constexpr AttentionKernels kAvx2 = {
    .halfToFloat = HalfToFloatAvx2,
    .scores = ScoresAvx2,
    .accumulate = AccumulateAvx2,
};

}  // namespace

const AttentionKernels& Avx2AttentionKernels() { return kAvx2; }

}  // namespace tw::kernels::detail
