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

// Keeps a loaded vector in a register: without it the compiler folds the load into every
// multiply-add that uses it, and the loads, not the multiply-adds, bound the loop.
[[gnu::always_inline]] inline void InRegister(__m256& v) { asm("" : "+x"(v)); }

// HorizontalSum of each of a, b, c and d, as four lanes, by the same additions: per vector
// s = low half + high half, then (s0 + s2) + (s1 + s3).
[[gnu::always_inline]] inline __m128 HorizontalSums4(__m256 a, __m256 b, __m256 c, __m256 d) {
  const auto halves = [](__m256 v) {
    return _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  };
  const __m128 sa = halves(a), sb = halves(b), sc = halves(c), sd = halves(d);
  // {a0 + a2, b0 + b2, a1 + a3, b1 + b3} and the same for c, d.
  const __m128 ab = _mm_add_ps(_mm_unpacklo_ps(sa, sb), _mm_unpackhi_ps(sa, sb));
  const __m128 cd = _mm_add_ps(_mm_unpacklo_ps(sc, sd), _mm_unpackhi_ps(sc, sd));
  return _mm_add_ps(_mm_movelh_ps(ab, cd), _mm_movehl_ps(cd, ab));
}

// The scores of Q queries (d apart) against K keys (d apart): Q x K independent chains, each
// the same as a single dot product's.
template <int Q, int K>
[[gnu::always_inline]] inline void ScoreTile(const float* q, const float* k, int64_t d, float scale,
                                             float* s, int64_t stride) {
  const int64_t whole = d / 8 * 8;
  __m256 acc[Q][K];
  for (int m = 0; m < Q; ++m) {
    for (int t = 0; t < K; ++t) acc[m][t] = _mm256_setzero_ps();
  }
  for (int64_t i = 0; i < whole; i += 8) {
    __m256 keys[K];
    for (int t = 0; t < K; ++t) {
      keys[t] = _mm256_loadu_ps(k + t * d + i);
      InRegister(keys[t]);
    }
    for (int m = 0; m < Q; ++m) {
      const __m256 qv = _mm256_loadu_ps(q + m * d + i);
      for (int t = 0; t < K; ++t) acc[m][t] = _mm256_fmadd_ps(keys[t], qv, acc[m][t]);
    }
  }
  if constexpr (K == 4) {
    if (whole == d) {
      for (int m = 0; m < Q; ++m) {
        _mm_storeu_ps(s + m * stride,
                      _mm_mul_ps(HorizontalSums4(acc[m][0], acc[m][1], acc[m][2], acc[m][3]),
                                 _mm_set1_ps(scale)));
      }
      return;
    }
  }
  for (int m = 0; m < Q; ++m) {
    for (int t = 0; t < K; ++t) {
      float sum = HorizontalSum(acc[m][t]);
      for (int64_t i = whole; i < d; ++i) sum += k[t * d + i] * q[m * d + i];
      s[m * stride + t] = sum * scale;
    }
  }
}

template <int Q>
[[gnu::always_inline]] inline void ScoreRows(const float* q, const float* k, int64_t count,
                                             int64_t d, float scale, float* s, int64_t stride) {
  int64_t t = 0;
  for (; t + 4 <= count; t += 4) ScoreTile<Q, 4>(q, k + t * d, d, scale, s + t, stride);
  for (; t < count; ++t) ScoreTile<Q, 1>(q, k + t * d, d, scale, s + t, stride);
}

void ScoresAvx2(const float* q, int64_t queries, const float* k, int64_t count, int64_t d,
                float scale, float* s, int64_t stride) {
  int64_t m = 0;
  for (; m + 2 <= queries; m += 2)
    ScoreRows<2>(q + m * d, k, count, d, scale, s + m * stride, stride);
  if (m < queries) ScoreRows<1>(q + m * d, k, count, d, scale, s + m * stride, stride);
}

// Output elements [i, i + 8 * W) of Q queries, held in registers over the block.
template <int Q, int W>
[[gnu::always_inline]] inline void AccumulateTile(const float* p, int64_t stride, const float* v,
                                                  int64_t count, int64_t d, float* out, int64_t i) {
  __m256 o[Q][W];
  for (int m = 0; m < Q; ++m) {
    for (int w = 0; w < W; ++w) o[m][w] = _mm256_loadu_ps(out + m * d + i + 8 * w);
  }
  for (int64_t t = 0; t < count; ++t) {
    __m256 values[W];
    for (int w = 0; w < W; ++w) {
      values[w] = _mm256_loadu_ps(v + t * d + i + 8 * w);
      InRegister(values[w]);
    }
    for (int m = 0; m < Q; ++m) {
      const __m256 a = _mm256_set1_ps(p[m * stride + t]);
      for (int w = 0; w < W; ++w) o[m][w] = _mm256_fmadd_ps(a, values[w], o[m][w]);
    }
  }
  for (int m = 0; m < Q; ++m) {
    for (int w = 0; w < W; ++w) _mm256_storeu_ps(out + m * d + i + 8 * w, o[m][w]);
  }
}

template <int Q>
[[gnu::always_inline]] inline void AccumulateRows(const float* p, int64_t stride, const float* v,
                                                  int64_t count, int64_t d, float* out) {
  int64_t i = 0;
  for (; i + 32 <= d; i += 32) AccumulateTile<Q, 4>(p, stride, v, count, d, out, i);
  for (; i + 8 <= d; i += 8) AccumulateTile<Q, 1>(p, stride, v, count, d, out, i);
  for (; i < d; ++i) {
    for (int m = 0; m < Q; ++m) {
      float o = out[m * d + i];
      for (int64_t t = 0; t < count; ++t) o += p[m * stride + t] * v[t * d + i];
      out[m * d + i] = o;
    }
  }
}

void AccumulateAvx2(const float* p, int64_t stride, int64_t queries, const float* v, int64_t count,
                    int64_t d, float* out) {
  int64_t m = 0;
  for (; m + 2 <= queries; m += 2)
    AccumulateRows<2>(p + m * stride, stride, v, count, d, out + m * d);
  if (m < queries) AccumulateRows<1>(p + m * stride, stride, v, count, d, out + m * d);
}

constexpr AttentionKernels kAvx2 = {
    .halfToFloat = HalfToFloatAvx2,
    .scores = ScoresAvx2,
    .accumulate = AccumulateAvx2,
    .pairKeys = nullptr,
    .padKeys = nullptr,
    .softmax = nullptr,
};

}  // namespace

const AttentionKernels& Avx2AttentionKernels() { return kAvx2; }

}  // namespace tw::kernels::detail
