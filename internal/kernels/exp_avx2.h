#pragma once
// The AVX2 e^x of the row kernels (the softmax, SiLU) and their softmax, shared by every vector
// level that must give their bits. Compiled for AVX2 and FMA; to be called only from such code.

#include <immintrin.h>

#include <cmath>
#include <cstdint>

#include "internal/kernels/quant_avx2.h"
#include "internal/kernels/quant_internal.h"

namespace tw::kernels::detail {

// e^x for 8 floats: x = n ln2 + r with |r| <= ln2/2, e^r by a degree-6 polynomial, 2^n put into
// the exponent. Relative error about 2 ulp. Below -87.3 the result is 0 (as e^x is there, to
// within 1e-38); above 88 it stays at e^88, so 2^n is always a normal float; NaN stays NaN.
TW_AVX2 inline __m256 Exp(const __m256 in) {
  const __m256 hi = _mm256_set1_ps(88.0f);
  const __m256 lo = _mm256_set1_ps(-87.3365447504f);
  const __m256 nan = _mm256_cmp_ps(in, in, _CMP_UNORD_Q);
  const __m256 x = _mm256_min_ps(_mm256_max_ps(in, lo), hi);
  const __m256 n = _mm256_round_ps(_mm256_mul_ps(x, _mm256_set1_ps(1.44269504088896341f)),
                                   _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m256 r = _mm256_fnmadd_ps(n, _mm256_set1_ps(0.693359375f), x);
  r = _mm256_fnmadd_ps(n, _mm256_set1_ps(-2.12194440e-4f), r);
  __m256 p = _mm256_set1_ps(1.9875691500e-4f);
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.3981999507e-3f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(8.3334519073e-3f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(4.1665795894e-2f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.6666665459e-1f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(5.0000001201e-1f));
  p = _mm256_fmadd_ps(p, _mm256_mul_ps(r, r), _mm256_add_ps(r, _mm256_set1_ps(1.0f)));
  // n is within [-126, 127] here, so 2^n is a normal float; the product at the low end may
  // round into the subnormals, which is fine.
  const __m256i e =
      _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
  const __m256 result = _mm256_mul_ps(p, _mm256_castsi256_ps(e));
  const __m256 under = _mm256_cmp_ps(in, lo, _CMP_LT_OQ);
  return _mm256_blendv_ps(_mm256_andnot_ps(under, result), in, nan);
}

// x = softmax(x) over n elements: the maximum (8 lanes, then the lanes in a fixed order, then the
// tail), e^(x - max) per element, their sum in an 8-lane accumulator taking the elements in order
// (then HorizontalSum, then the tail's in order), and a multiplication by 1 / sum. A wider vector
// level gives the same bits through `wide`, whose steps each return how many leading elements
// they did (a multiple of 8): wide.max(x, n, mv) folds them into the 8-lane maximum mv (any
// grouping: a maximum does not depend on the order); wide.exp(x, n, m, acc) computes their
// exponentials by the same arithmetic, adding them to acc in the same order; wide.scale(x, n, inv)
// multiplies them by inv.
struct NoWideSoftmax {
  int64_t max(const float*, int64_t, __m256&) const { return 0; }
  int64_t exp(float*, int64_t, float, __m256&) const { return 0; }
  int64_t scale(float*, int64_t, float) const { return 0; }
};

template <class Wide>
TW_AVX2 inline void SoftmaxWith(float* x, int64_t n, const Wide& wide) {
  if (n <= 0) return;
  __m256 mv = _mm256_set1_ps(x[0]);
  int64_t i = wide.max(x, n, mv);
  for (; i + 8 <= n; i += 8) mv = _mm256_max_ps(mv, _mm256_loadu_ps(x + i));
  __m128 m4 = _mm_max_ps(_mm256_castps256_ps128(mv), _mm256_extractf128_ps(mv, 1));
  m4 = _mm_max_ps(m4, _mm_movehl_ps(m4, m4));
  m4 = _mm_max_ss(m4, _mm_movehdup_ps(m4));
  float m = _mm_cvtss_f32(m4);
  for (; i < n; ++i) m = std::fmax(m, x[i]);

  const __m256 mb = _mm256_set1_ps(m);
  __m256 acc = _mm256_setzero_ps();
  i = wide.exp(x, n, m, acc);
  for (; i + 8 <= n; i += 8) {
    const __m256 e = Exp(_mm256_sub_ps(_mm256_loadu_ps(x + i), mb));
    _mm256_storeu_ps(x + i, e);
    acc = _mm256_add_ps(acc, e);
  }
  float sum = HorizontalSum(acc);
  for (; i < n; ++i) {
    x[i] = std::exp(x[i] - m);
    sum += x[i];
  }
  const float inv = 1.0f / sum;
  const __m256 iv = _mm256_set1_ps(inv);
  i = wide.scale(x, n, inv);
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(x + i, _mm256_mul_ps(_mm256_loadu_ps(x + i), iv));
  for (; i < n; ++i) x[i] *= inv;
}

}  // namespace tw::kernels::detail
