// The AVX2 dot products, tiles and activation quantiser of every weight type (the templates are
// in quant_avx2_tiles.h). This file is compiled with AVX2, FMA and F16C enabled; nothing here
// runs unless ActiveSimd() found them.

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

// QuantizeQ8_0Block's arithmetic in 8 lanes: the same largest |x| (NaN ignored: max returns its
// second operand when the first is NaN), the same scalar scale and reciprocal, the same products
// x * inv, and round-half-away-from-zero done exactly as truncation plus a step of one where the
// (exact) remainder is at least a half; NaN gives 0 and the codes are clamped to [-127, 127].
void QuantizeQ8_0Avx2(const float* src, void* dst, int64_t n) {
  const __m256 signBit = _mm256_set1_ps(-0.0f);
  const __m256 half = _mm256_set1_ps(0.5f);
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 lo = _mm256_set1_ps(-127.0f), hi = _mm256_set1_ps(127.0f);
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  uint8_t* out = static_cast<uint8_t*>(dst);
  for (int64_t b = 0; b < n / 32; ++b) {
    const float* x = src + b * 32;
    __m256 v[4];
    __m256 amax = _mm256_setzero_ps();
    for (int k = 0; k < 4; ++k) {
      v[k] = _mm256_loadu_ps(x + 8 * k);
      amax = _mm256_max_ps(_mm256_andnot_ps(signBit, v[k]), amax);
    }
    __m128 m = _mm_max_ps(_mm256_castps256_ps128(amax), _mm256_extractf128_ps(amax, 1));
    m = _mm_max_ps(m, _mm_movehl_ps(m, m));
    m = _mm_max_ss(m, _mm_movehdup_ps(m));
    const uint16_t dh = ScaleToHalf(_mm_cvtss_f32(m) / 127.0f);
    const __m256 inv = _mm256_set1_ps(Inverse(HalfToFloatBits(dh)));
    __m256i q[4];
    for (int k = 0; k < 4; ++k) {
      const __m256 s = _mm256_mul_ps(v[k], inv);
      const __m256 t = _mm256_round_ps(s, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
      const __m256 rest = _mm256_andnot_ps(signBit, _mm256_sub_ps(s, t));
      const __m256 step = _mm256_and_ps(_mm256_cmp_ps(rest, half, _CMP_GE_OQ),
                                        _mm256_or_ps(one, _mm256_and_ps(signBit, s)));
      __m256 r = _mm256_and_ps(_mm256_add_ps(t, step), _mm256_cmp_ps(s, s, _CMP_ORD_Q));
      r = _mm256_min_ps(_mm256_max_ps(r, lo), hi);
      q[k] = _mm256_cvttps_epi32(r);
    }
    const __m256i q16 =
        _mm256_packs_epi16(_mm256_packs_epi32(q[0], q[1]), _mm256_packs_epi32(q[2], q[3]));
    uint8_t* o = out + b * 34;
    StoreU16(o, dh);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + 2), _mm256_permutevar8x32_epi32(q16, order));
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
