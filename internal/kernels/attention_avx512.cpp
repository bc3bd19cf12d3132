// The AVX-512 steps of Attention, built with AVX-512 F as well as AVX2, FMA and F16C, and entered
// only when ActiveSimd() found AVX-512 and the head size is a multiple of 8.
//
// They give exactly the AVX2 steps' bits (attention_avx2.cpp). A 16-lane register holds two of
// the AVX2 steps' 8-lane chains side by side and takes each lane through the same fused
// multiply-adds in the same order:
// - a score's 8 lanes (lane l sums elements i = l mod 8, in order of i) sit beside the next
//   key's, so the keys of a block are laid out in pairs (PairedKeyChunk) when they are loaded;
//   the two halves are then summed as HorizontalSum sums 8 lanes;
// - a value sum's output elements are independent chains over the positions, 16 to a register
//   instead of 8 (the elements past the last multiple of 16 go 8 at a time as in AVX2).

#include <immintrin.h>

#include <cmath>

#include "internal/kernels/attention.h"
#include "internal/kernels/exp_avx2.h"
#include "internal/kernels/quant_avx2.h"
#include "internal/kernels/quant_internal.h"

// GCC 12's AVX-512 intrinsics start several results from an undefined register, which its own
// uninitialised-use warnings then flag at every call site.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace tw::kernels::detail {
namespace {

// Keeps a loaded vector in a register: without it the compiler folds the load into every
// multiply-add that uses it, and the loads, not the multiply-adds, bound the loop.
template <class Vec>
[[gnu::always_inline]] inline void InRegister(Vec& v) {
  asm("" : "+v"(v));
}

// Where position t's elements [8c, 8c + 8) go in a paired key block: positions 2p and 2p + 1
// share 2 * d floats, chunk by chunk, the even position's chunk first.
inline int64_t PairedKeyChunk(int64_t t, int64_t c, int64_t d) {
  return (t / 2) * 2 * d + c * 16 + (t % 2) * 8;
}

// Chunks c and c + 1 of one position's elements (16 of them) as floats.
[[gnu::always_inline]] inline __m512 SixteenOf(const void* rows, bool half, int64_t at) {
  if (half) {
    return _mm512_cvtph_ps(_mm256_loadu_si256(
        reinterpret_cast<const __m256i*>(static_cast<const uint16_t*>(rows) + at)));
  }
  return _mm512_loadu_ps(static_cast<const float*>(rows) + at);
}

void PairKeys(const void* rows, bool half, int64_t t0, int64_t run, int64_t d, float* block) {
  for (int64_t t = 0; t < run;) {
    int64_t c = 0;
    const bool pair = (t0 + t) % 2 == 0 && t + 1 < run;
    if (pair) {
      // Both positions of a pair, two chunks at a time: chunk c of each lies side by side, then
      // chunk c + 1 of each, 32 floats in a row.
      float* to = block + PairedKeyChunk(t0 + t, 0, d);
      for (; c + 2 <= d / 8; c += 2) {
        const __m512 even = SixteenOf(rows, half, t * d + c * 8);
        const __m512 odd = SixteenOf(rows, half, (t + 1) * d + c * 8);
        _mm512_storeu_ps(to + c * 16, _mm512_shuffle_f32x4(even, odd, _MM_SHUFFLE(1, 0, 1, 0)));
        _mm512_storeu_ps(to + c * 16 + 16,
                         _mm512_shuffle_f32x4(even, odd, _MM_SHUFFLE(3, 2, 3, 2)));
      }
    }
    const int64_t positions = pair ? 2 : 1;
    for (int64_t p = t; p < t + positions; ++p) {
      for (int64_t k = c; k < d / 8; ++k) {
        float* to = block + PairedKeyChunk(t0 + p, k, d);
        if (half) {
          const auto* h = static_cast<const uint16_t*>(rows) + p * d + k * 8;
          _mm256_storeu_ps(to,
                           _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h))));
        } else {
          _mm256_storeu_ps(to, _mm256_loadu_ps(static_cast<const float*>(rows) + p * d + k * 8));
        }
      }
    }
    t += positions;
  }
}

void PadKeys(int64_t count, int64_t d, float* block) {
  if (count % 2 == 0) return;
  for (int64_t c = 0; c < d / 8; ++c) {
    _mm256_storeu_ps(block + PairedKeyChunk(count, c, d), _mm256_setzero_ps());
  }
}

void HalfToFloatAvx512(const uint16_t* h, float* x, int64_t n) {
  int64_t i = 0;
  for (; i + 16 <= n; i += 16) {
    _mm512_storeu_ps(x + i,
                     _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + i))));
  }
  for (; i < n; ++i) x[i] = HalfToFloatBits(h[i]);
}

// Both halves' HorizontalSum at once: per half, its low four lanes plus its high four, then
// (s0 + s2) + (s1 + s3). The results are lanes 0 and 8.
[[gnu::always_inline]] inline void HalfSums(__m512 v, float* a, float* b) {
  __m512 s = _mm512_add_ps(v, _mm512_shuffle_f32x4(v, v, _MM_SHUFFLE(2, 3, 0, 1)));
  s = _mm512_add_ps(s, _mm512_permute_ps(s, _MM_SHUFFLE(3, 2, 3, 2)));
  s = _mm512_add_ps(s, _mm512_movehdup_ps(s));
  *a = _mm512_cvtss_f32(s);
  *b = _mm_cvtss_f32(_mm512_extractf32x4_ps(s, 2));
}

// The scores of Q queries (d apart) against the 2P keys of P pairs from position 2 * pair on;
// `keys` of them (2P - 1 or 2P) are stored.
template <int Q, int P>
[[gnu::always_inline]] inline void ScoreTile(const float* q, const float* k, int64_t d, float scale,
                                             float* s, int64_t stride, int keys) {
  __m512 acc[Q][P];
  for (int m = 0; m < Q; ++m) {
    for (int p = 0; p < P; ++p) acc[m][p] = _mm512_setzero_ps();
  }
  for (int64_t c = 0; c < d / 8; ++c) {
    __m512 pairs[P];
    for (int p = 0; p < P; ++p) {
      pairs[p] = _mm512_loadu_ps(k + p * 2 * d + c * 16);
      InRegister(pairs[p]);
    }
    for (int m = 0; m < Q; ++m) {
      // Eight floats to both halves (as four doubles: AVX-512 F has that broadcast).
      const __m512 qv = _mm512_castpd_ps(
          _mm512_broadcast_f64x4(_mm256_castps_pd(_mm256_loadu_ps(q + m * d + c * 8))));
      for (int p = 0; p < P; ++p) acc[m][p] = _mm512_fmadd_ps(pairs[p], qv, acc[m][p]);
    }
  }
  for (int m = 0; m < Q; ++m) {
    for (int p = 0; p < P; ++p) {
      float a = 0, b = 0;
      HalfSums(acc[m][p], &a, &b);
      s[m * stride + 2 * p] = a * scale;
      if (2 * p + 1 < keys) s[m * stride + 2 * p + 1] = b * scale;
    }
  }
}

// HalfSums of the four pairs x[0..3] (keys 0..7) by the same additions, as eight lanes in key
// order: each half's low four lanes plus its high four, two pairs at a time, then the
// (s0 + s2) + (s1 + s3) of HorizontalSums4.
[[gnu::always_inline]] inline __m256 EightSums(const __m512 x[4]) {
  // 128-bit lanes {p0.A, p0.B, p1.A, p1.B}: keys 0..3, each as four sums s0..s3; then keys 4..7.
  const __m512 s03 = _mm512_add_ps(_mm512_shuffle_f32x4(x[0], x[1], _MM_SHUFFLE(2, 0, 2, 0)),
                                   _mm512_shuffle_f32x4(x[0], x[1], _MM_SHUFFLE(3, 1, 3, 1)));
  const __m512 s47 = _mm512_add_ps(_mm512_shuffle_f32x4(x[2], x[3], _MM_SHUFFLE(2, 0, 2, 0)),
                                   _mm512_shuffle_f32x4(x[2], x[3], _MM_SHUFFLE(3, 1, 3, 1)));
  // Lane j: {a0 + a2, b0 + b2, a1 + a3, b1 + b3} for keys a = j, b = j + 4.
  const __m512 ab = _mm512_add_ps(_mm512_unpacklo_ps(s03, s47), _mm512_unpackhi_ps(s03, s47));
  // Lane j's first two: keys j and j + 4.
  const __m512 sums = _mm512_add_ps(ab, _mm512_permute_ps(ab, _MM_SHUFFLE(3, 2, 3, 2)));
  const __m512i order = _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 0, 0, 0, 0, 0, 0, 0, 0);
  return _mm512_castps512_ps256(_mm512_permutexvar_ps(order, sums));
}

// The scores of Q queries against the 8 keys of 4 pairs.
template <int Q>
[[gnu::always_inline]] inline void ScoreTile8(const float* q, const float* k, int64_t d,
                                              float scale, float* s, int64_t stride) {
  __m512 acc[Q][4];
  for (int m = 0; m < Q; ++m) {
    for (int p = 0; p < 4; ++p) acc[m][p] = _mm512_setzero_ps();
  }
  for (int64_t c = 0; c < d / 8; ++c) {
    __m512 pairs[4];
    for (int p = 0; p < 4; ++p) {
      pairs[p] = _mm512_loadu_ps(k + p * 2 * d + c * 16);
      InRegister(pairs[p]);
    }
    for (int m = 0; m < Q; ++m) {
      const __m512 qv = _mm512_castpd_ps(
          _mm512_broadcast_f64x4(_mm256_castps_pd(_mm256_loadu_ps(q + m * d + c * 8))));
      for (int p = 0; p < 4; ++p) acc[m][p] = _mm512_fmadd_ps(pairs[p], qv, acc[m][p]);
    }
  }
  for (int m = 0; m < Q; ++m) {
    _mm256_storeu_ps(s + m * stride, _mm256_mul_ps(EightSums(acc[m]), _mm256_set1_ps(scale)));
  }
}

template <int Q>
[[gnu::always_inline]] inline void ScoreRows(const float* q, const float* k, int64_t count,
                                             int64_t d, float scale, float* s, int64_t stride) {
  int64_t t = 0;
  for (; t + 8 <= count; t += 8) ScoreTile8<Q>(q, k + t * d, d, scale, s + t, stride);
  for (; t + 4 <= count; t += 4) ScoreTile<Q, 2>(q, k + t * d, d, scale, s + t, stride, 4);
  for (; t < count; t += 2) {
    ScoreTile<Q, 1>(q, k + t * d, d, scale, s + t, stride, static_cast<int>(count - t));
  }
}

// `k` is a paired block (PairKeys) whose first position is the block's first.
void ScoresAvx512(const float* q, int64_t queries, const float* k, int64_t count, int64_t d,
                  float scale, float* s, int64_t stride) {
  int64_t m = 0;
  for (; m + 3 <= queries; m += 3) {
    ScoreRows<3>(q + m * d, k, count, d, scale, s + m * stride, stride);
  }
  if (queries - m == 2) ScoreRows<2>(q + m * d, k, count, d, scale, s + m * stride, stride);
  if (queries - m == 1) ScoreRows<1>(q + m * d, k, count, d, scale, s + m * stride, stride);
}

// Output elements [i, i + L * W) of Q queries, held in registers over the block; Vec is __m512
// (L = 16) or __m256 (L = 8).
template <int Q, int W, class Vec>
[[gnu::always_inline]] inline void AccumulateTile(const float* p, int64_t stride, const float* v,
                                                  int64_t count, int64_t d, float* out, int64_t i) {
  constexpr int L = sizeof(Vec) / sizeof(float);
  const auto load = [](const float* x) {
    if constexpr (L == 16) {
      return _mm512_loadu_ps(x);
    } else {
      return _mm256_loadu_ps(x);
    }
  };
  Vec o[Q][W];
  for (int m = 0; m < Q; ++m) {
    for (int w = 0; w < W; ++w) o[m][w] = load(out + m * d + i + L * w);
  }
  for (int64_t t = 0; t < count; ++t) {
    Vec values[W];
    for (int w = 0; w < W; ++w) {
      values[w] = load(v + t * d + i + L * w);
      InRegister(values[w]);
    }
    for (int m = 0; m < Q; ++m) {
      if constexpr (L == 16) {
        const __m512 a = _mm512_set1_ps(p[m * stride + t]);
        for (int w = 0; w < W; ++w) o[m][w] = _mm512_fmadd_ps(a, values[w], o[m][w]);
      } else {
        const __m256 a = _mm256_set1_ps(p[m * stride + t]);
        for (int w = 0; w < W; ++w) o[m][w] = _mm256_fmadd_ps(a, values[w], o[m][w]);
      }
    }
  }
  for (int m = 0; m < Q; ++m) {
    for (int w = 0; w < W; ++w) {
      if constexpr (L == 16) {
        _mm512_storeu_ps(out + m * d + i + L * w, o[m][w]);
      } else {
        _mm256_storeu_ps(out + m * d + i + L * w, o[m][w]);
      }
    }
  }
}

template <int Q>
[[gnu::always_inline]] inline void AccumulateRows(const float* p, int64_t stride, const float* v,
                                                  int64_t count, int64_t d, float* out) {
  int64_t i = 0;
  for (; i + 64 <= d; i += 64) AccumulateTile<Q, 4, __m512>(p, stride, v, count, d, out, i);
  for (; i + 16 <= d; i += 16) AccumulateTile<Q, 1, __m512>(p, stride, v, count, d, out, i);
  for (; i + 8 <= d; i += 8) AccumulateTile<Q, 1, __m256>(p, stride, v, count, d, out, i);
}

// d is a multiple of 8 here.
void AccumulateAvx512(const float* p, int64_t stride, int64_t queries, const float* v,
                      int64_t count, int64_t d, float* out) {
  int64_t m = 0;
  for (; m + 3 <= queries; m += 3) {
    AccumulateRows<3>(p + m * stride, stride, v, count, d, out + m * d);
  }
  if (queries - m == 2) AccumulateRows<2>(p + m * stride, stride, v, count, d, out + m * d);
  if (queries - m == 1) AccumulateRows<1>(p + m * stride, stride, v, count, d, out + m * d);
}

// Exp of 16 lanes, each by exactly Exp's (exp_avx2.h) operations.
[[gnu::always_inline]] inline __m512 Exp16(const __m512 in) {
  const __m512 hi = _mm512_set1_ps(88.0f);
  const __m512 lo = _mm512_set1_ps(-87.3365447504f);
  const __mmask16 nan = _mm512_cmp_ps_mask(in, in, _CMP_UNORD_Q);
  const __m512 x = _mm512_min_ps(_mm512_max_ps(in, lo), hi);
  const __m512 n = _mm512_roundscale_ps(_mm512_mul_ps(x, _mm512_set1_ps(1.44269504088896341f)),
                                        _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m512 r = _mm512_fnmadd_ps(n, _mm512_set1_ps(0.693359375f), x);
  r = _mm512_fnmadd_ps(n, _mm512_set1_ps(-2.12194440e-4f), r);
  __m512 p = _mm512_set1_ps(1.9875691500e-4f);
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.3981999507e-3f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(8.3334519073e-3f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(4.1665795894e-2f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.6666665459e-1f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(5.0000001201e-1f));
  p = _mm512_fmadd_ps(p, _mm512_mul_ps(r, r), _mm512_add_ps(r, _mm512_set1_ps(1.0f)));
  const __m512i e =
      _mm512_slli_epi32(_mm512_add_epi32(_mm512_cvtps_epi32(n), _mm512_set1_epi32(127)), 23);
  const __m512 result = _mm512_mul_ps(p, _mm512_castsi512_ps(e));
  const __mmask16 under = _mm512_cmp_ps_mask(in, lo, _CMP_LT_OQ);
  return _mm512_mask_mov_ps(_mm512_maskz_mov_ps(static_cast<__mmask16>(~under), result), nan, in);
}

// The AVX2 row kernels' softmax 16 lanes at a time: the maximum's two halves folded into its 8
// lanes, each half of the exponentials added to the 8-lane sum in turn (so the elements reach it
// in the same order), and the scaling.
struct WideSoftmax {
  int64_t max(const float* v, int64_t count, __m256& mv) const {
    if (count < 16) return 0;
    __m512 m = _mm512_loadu_ps(v);
    int64_t i = 16;
    for (; i + 16 <= count; i += 16) m = _mm512_max_ps(m, _mm512_loadu_ps(v + i));
    const __m256 halves =
        _mm256_max_ps(_mm512_castps512_ps256(m),
                      _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(m), 1)));
    mv = _mm256_max_ps(mv, halves);
    return i;
  }
  int64_t exp(float* v, int64_t count, float m, __m256& acc) const {
    const __m512 mb = _mm512_set1_ps(m);
    int64_t i = 0;
    for (; i + 16 <= count; i += 16) {
      const __m512 e = Exp16(_mm512_sub_ps(_mm512_loadu_ps(v + i), mb));
      _mm512_storeu_ps(v + i, e);
      acc = _mm256_add_ps(acc, _mm512_castps512_ps256(e));
      acc = _mm256_add_ps(acc, _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(e), 1)));
    }
    return i;
  }
  int64_t scale(float* v, int64_t count, float inv) const {
    const __m512 iv = _mm512_set1_ps(inv);
    int64_t i = 0;
    for (; i + 16 <= count; i += 16)
      _mm512_storeu_ps(v + i, _mm512_mul_ps(_mm512_loadu_ps(v + i), iv));
    return i;
  }
};

void SoftmaxAvx512(float* x, int64_t n) { SoftmaxWith(x, n, WideSoftmax{}); }

constexpr AttentionKernels kAvx512 = {
    .halfToFloat = HalfToFloatAvx512,
    .scores = ScoresAvx512,
    .accumulate = AccumulateAvx512,
    .pairKeys = PairKeys,
    .padKeys = PadKeys,
    .softmax = SoftmaxAvx512,
};

}  // namespace

const AttentionKernels& Avx512AttentionKernels() { return kAvx512; }

}  // namespace tw::kernels::detail
