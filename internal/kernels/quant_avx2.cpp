// The AVX2 dot products and tiles of every weight type, and the activation quantisers (the
// templates are in quant_avx2_tiles.h). This file is compiled with AVX2, FMA and F16C enabled;
// nothing here runs unless ActiveSimd() found them.

#include <cmath>

#include "internal/kernels/quant_avx2_tiles.h"

namespace tw::kernels::detail {

float DotF32Avx2(int64_t n, const void* w, const void* a) { return DotOf<F32T>(n, w, a); }
float DotF16Avx2(int64_t n, const void* w, const void* a) { return DotOf<F16T>(n, w, a); }
float DotBF16Avx2(int64_t n, const void* w, const void* a) { return DotOf<BF16T>(n, w, a); }
float DotQ4_0Avx2(int64_t n, const void* w, const void* a) { return DotOf<Q4_0T>(n, w, a); }
float DotQ4_1Avx2(int64_t n, const void* w, const void* a) { return DotOf<Q4_1T>(n, w, a); }
float DotQ5_0Avx2(int64_t n, const void* w, const void* a) { return BlockDotOf<Q5_0T>(n, w, a); }
float DotQ5_1Avx2(int64_t n, const void* w, const void* a) { return DotOf<Q5_1T>(n, w, a); }
float DotQ8_0Avx2(int64_t n, const void* w, const void* a) { return BlockDotOf<Q8_0T>(n, w, a); }
float DotQ4_KAvx2(int64_t n, const void* w, const void* a) { return DotOf<Q4_KT>(n, w, a); }
float DotQ5_KAvx2(int64_t n, const void* w, const void* a) { return DotOf<Q5_KT>(n, w, a); }
float DotQ6_KAvx2(int64_t n, const void* w, const void* a) { return DotOf<Q6_KT>(n, w, a); }
float DotQ8_KAvx2(int64_t n, const void* w, const void* a) { return DotOf<Q8_KT>(n, w, a); }

namespace {

// The largest |x| of the 8 * count floats at x (NaN ignored: max returns its second operand when
// the first is NaN), as FindExtreme gives it.
float LargestMagnitude(const float* x, int count) {
  const __m256 signBit = _mm256_set1_ps(-0.0f);
  __m256 amax = _mm256_setzero_ps();
  for (int k = 0; k < count; ++k) {
    amax = _mm256_max_ps(_mm256_andnot_ps(signBit, _mm256_loadu_ps(x + 8 * k)), amax);
  }
  __m128 m = _mm_max_ps(_mm256_castps256_ps128(amax), _mm256_extractf128_ps(amax, 1));
  m = _mm_max_ps(m, _mm_movehl_ps(m, m));
  m = _mm_max_ss(m, _mm_movehdup_ps(m));
  return _mm_cvtss_f32(m);
}

// ClampRound(x[i] * inv, -127, 127) for 8 floats: the same products, and round-half-away-from-
// zero done exactly as truncation plus a step of one where the (exact) remainder is at least a
// half; NaN gives 0.
__m256i RoundCodes(const float* x, __m256 inv) {
  const __m256 signBit = _mm256_set1_ps(-0.0f);
  const __m256 s = _mm256_mul_ps(_mm256_loadu_ps(x), inv);
  const __m256 t = _mm256_round_ps(s, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
  const __m256 rest = _mm256_andnot_ps(signBit, _mm256_sub_ps(s, t));
  const __m256 step = _mm256_and_ps(_mm256_cmp_ps(rest, _mm256_set1_ps(0.5f), _CMP_GE_OQ),
                                    _mm256_or_ps(_mm256_set1_ps(1.0f), _mm256_and_ps(signBit, s)));
  __m256 r = _mm256_and_ps(_mm256_add_ps(t, step), _mm256_cmp_ps(s, s, _CMP_ORD_Q));
  r = _mm256_min_ps(_mm256_max_ps(r, _mm256_set1_ps(-127.0f)), _mm256_set1_ps(127.0f));
  return _mm256_cvttps_epi32(r);
}

// 32 codes (4 x 8 int32 lanes, in order) as 32 bytes.
void StoreCodes(const __m256i* q, uint8_t* out) {
  const __m256i q16 =
      _mm256_packs_epi16(_mm256_packs_epi32(q[0], q[1]), _mm256_packs_epi32(q[2], q[3]));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                      _mm256_permutevar8x32_epi32(q16, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7)));
}

}  // namespace

// QuantizeQ8_0Block's arithmetic in 8 lanes: the same largest |x|, the same scalar scale and
// reciprocal, the same rounding of the same products.
void QuantizeQ8_0Avx2(const float* src, void* dst, int64_t n) {
  uint8_t* out = static_cast<uint8_t*>(dst);
  for (int64_t b = 0; b < n / 32; ++b) {
    const float* x = src + b * 32;
    const uint16_t dh = ScaleToHalf(LargestMagnitude(x, 4) / 127.0f);
    const __m256 inv = _mm256_set1_ps(Inverse(HalfToFloatBits(dh)));
    __m256i q[4];
    for (int k = 0; k < 4; ++k) q[k] = RoundCodes(x + 8 * k, inv);
    uint8_t* o = out + b * 34;
    StoreU16(o, dh);
    StoreCodes(q, o + 2);
  }
}

// QuantizeQ8_K's arithmetic the same way, with the sums of each 16 codes.
void QuantizeQ8_KAvx2(const float* src, void* dst, int64_t n) {
  uint8_t* out = static_cast<uint8_t*>(dst);
  for (int64_t b = 0; b < n / 256; ++b) {
    const float* x = src + b * 256;
    uint8_t* o = out + b * 292;
    float d = LargestMagnitude(x, 32) / 127.0f;
    if (!std::isfinite(d)) d = 0.0f;
    const __m256 inv = _mm256_set1_ps(Inverse(d));
    StoreF32(o, d);
    for (int c = 0; c < 8; ++c) {  // 32 codes: two groups of 16
      __m256i q[4];
      for (int k = 0; k < 4; ++k) q[k] = RoundCodes(x + 32 * c + 8 * k, inv);
      StoreCodes(q, o + 4 + 32 * c);
      for (int g = 0; g < 2; ++g) {
        const int32_t sum = HorizontalSumI32(_mm256_add_epi32(q[2 * g], q[2 * g + 1]));
        StoreI16(o + 260 + 2 * (2 * c + g), static_cast<int16_t>(sum));
      }
    }
  }
}

DotFn Avx2DotFor(WeightType t) {
  switch (t) {
    case WeightType::F32:
      return DotF32Avx2;
    case WeightType::F16:
      return DotF16Avx2;
    case WeightType::BF16:
      return DotBF16Avx2;
    case WeightType::Q4_0:
      return DotQ4_0Avx2;
    case WeightType::Q4_1:
      return DotQ4_1Avx2;
    case WeightType::Q5_0:
      return DotQ5_0Avx2;
    case WeightType::Q5_1:
      return DotQ5_1Avx2;
    case WeightType::Q8_0:
      return DotQ8_0Avx2;
    case WeightType::Q4_K:
      return DotQ4_KAvx2;
    case WeightType::Q5_K:
      return DotQ5_KAvx2;
    case WeightType::Q6_K:
      return DotQ6_KAvx2;
    case WeightType::Q8_K:
      return DotQ8_KAvx2;
    default:
      return nullptr;
  }
}

const VectorTiles* Avx2TilesFor(WeightType t) {
  switch (t) {
    case WeightType::F32:
      return &kTiles<F32T>;
    case WeightType::F16:
      return &kTiles<F16T>;
    case WeightType::BF16:
      return &kTiles<BF16T>;
    case WeightType::Q4_0:
      return &kTiles<Q4_0T>;
    case WeightType::Q4_1:
      return &kTiles<Q4_1T>;
    case WeightType::Q5_0:
      return &kBlockTiles<Q5_0T>;
    case WeightType::Q5_1:
      return &kTiles<Q5_1T>;
    case WeightType::Q8_0:
      return &kBlockTiles<Q8_0T>;
    case WeightType::Q4_K:
      return &kTiles<Q4_KT>;
    case WeightType::Q5_K:
      return &kTiles<Q5_KT>;
    case WeightType::Q6_K:
      return &kTiles<Q6_KT>;
    case WeightType::Q8_K:
      return &kTiles<Q8_KT>;
    default:
      return nullptr;
  }
}

}  // namespace tw::kernels::detail
