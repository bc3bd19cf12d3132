#pragma once
// AVX2 building blocks of the dot products. Every function here is compiled for AVX2 and must be
// called only from a TW_AVX2 function.

#include <immintrin.h>

#include <cstdint>

#include "internal/kernels/quant_internal.h"

namespace tw::kernels::detail {

// Sum of the 8 lanes, in one fixed order: (lo half + hi half), then pairwise.
TW_AVX2 inline float HorizontalSum(__m256 v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_movehdup_ps(s));
  return _mm_cvtss_f32(s);
}

// Exact integer sum of the 8 lanes.
TW_AVX2 inline int32_t HorizontalSumI32(__m256i v) {
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(1, 0, 3, 2)));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm_cvtsi128_si32(s);
}

// Sums of adjacent pairs of the 16 int16 lanes, as 8 int32 lanes.
TW_AVX2 inline __m256i PairSums(__m256i p16) {
  return _mm256_madd_epi16(p16, _mm256_set1_epi16(1));
}

// 32 products of unsigned bytes u (at most 128) with signed bytes s, summed in groups of four
// into 8 int32 lanes. Exact: a pair of products stays within int16 when |s| <= 127.
TW_AVX2 inline __m256i DotU8I8(__m256i u, __m256i s) {
  return PairSums(_mm256_maddubs_epi16(u, s));
}

// The same for signed bytes w (any value) and signed activation bytes a (within [-127, 127], as
// our quantisers produce): |w| times a with w's sign moved onto a.
TW_AVX2 inline __m256i DotI8I8(__m256i w, __m256i a) {
  return DotU8I8(_mm256_sign_epi8(w, w), _mm256_sign_epi8(a, w));
}

// 16 bytes of packed nibbles as 32 bytes: the low nibbles first (bytes 0..15), then the high.
TW_AVX2 inline __m256i SplitNibbles(const uint8_t* p) {
  const __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m256i v = _mm256_set_m128i(_mm_srli_epi16(t, 4), t);
  return _mm256_and_si256(v, _mm256_set1_epi8(0x0f));
}

// 32 bits as 32 bytes: byte j is 0xFF where bit j of `bits` is set, else 0.
TW_AVX2 inline __m256i BitsToBytes(uint32_t bits) {
  const __m256i spread = _mm256_shuffle_epi8(
      _mm256_set1_epi32(static_cast<int32_t>(bits)),
      _mm256_set_epi64x(0x0303030303030303, 0x0202020202020202, 0x0101010101010101, 0));
  const __m256i select = _mm256_set1_epi64x(static_cast<int64_t>(0x8040201008040201ull));
  return _mm256_cmpeq_epi8(_mm256_and_si256(spread, select), select);
}

TW_AVX2 inline __m256i Load256(const uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

TW_AVX2 inline float HalfToFloatF16c(const uint8_t* p) { return _cvtsh_ss(LoadU16(p)); }

}  // namespace tw::kernels::detail
