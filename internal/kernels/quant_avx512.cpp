// The AVX-512 (VNNI) matrix-product tiles of the types whose signed codes pair with Q8_0
// activation blocks (Q8_0, Q4_0 and Q5_0), and of the float types; the K-quants' are the AVX2
// ones (quant_avx2_tiles.h) built with AVX-512's 32 registers. This file is compiled with
// AVX-512 F, BW, VL and VNNI enabled; nothing here runs unless ActiveSimd() is AVX512.
//
// They give exactly the bits of the AVX2 tiles (quant_avx2.cpp): per output element, for each
// block in row order, the block's 8 exact int32 lane sums (lane l: elements 4l..4l+3) converted
// to float, one fused multiply-add with the product of the two block scales into an 8-lane
// accumulator, and at the end the same fixed-order sum of the 8 lanes. Only the way the integer
// sums are formed differs, and they are exact either way.
//
// A 16-lane register holds two activation rows' accumulators side by side (lanes 0..7 and
// 8..15), so the activation rows are packed in pairs first: per block, both rows' 32 codes, both
// scales spread over their 8 lanes, and the starting value of the integer sums (below). The
// weight block is broadcast to both halves and one vpdpbusd (unsigned x signed bytes, four
// products into each int32 lane, exact) serves both rows. The weight codes are made unsigned by
// an offset c (q + c for the signed code q: 128 for Q8_0 by flipping the top bit, 8 for Q4_0 and
// 16 for Q5_0 as stored); the offset's share c * sum(a) is the negated starting value, so every
// lane ends holding exactly sum(q * a) over its four elements.

#include <immintrin.h>

#include "internal/kernels/quant_avx2_tiles.h"
#include "internal/kernels/quant_internal.h"

// GCC 12's AVX-512 intrinsics pass an undefined register as the pass-through of their masked
// builtins, which its own uninitialised-use warnings then flag at every call site.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace tw::kernels::detail {
namespace {

constexpr int64_t kActBlock = 34;  // a Q8_0 activation block: half d, 32 signed bytes
// One block of a packed pair: 64 code bytes, 16 float scales, 16 int32 starting sums.
constexpr int64_t kPackedBlock = 192;

// Per type: block bytes, the code offset, and one block's 32 unsigned codes q + offset in both
// 256-bit halves.
struct Q8_0Z {
  static constexpr int64_t kW = 34;
  static constexpr uint8_t kOffset = 128;
  static __m256i Codes256(const uint8_t* p) {
    return _mm256_xor_si256(Load256(p + 2), _mm256_set1_epi8(static_cast<char>(0x80)));
  }
  static __m512i Codes(const uint8_t* p) {
    const __m512i q = _mm512_broadcast_i64x4(Load256(p + 2));
    return _mm512_xor_si512(q, _mm512_set1_epi8(static_cast<char>(0x80)));
  }
};

// 16 bytes of packed nibbles as the 32 codes (low nibbles, then high), in both halves.
inline __m512i Nibbles(const uint8_t* p) {
  const __m512i v = _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  // Shift the 16-bit lanes of 128-bit quarters 1 and 3 (the high nibbles) right by 4.
  const __m512i shifted = _mm512_mask_srli_epi16(v, 0xFF00FF00u, v, 4);
  return _mm512_and_si512(shifted, _mm512_set1_epi8(0x0f));
}

struct Q4_0Z {
  static constexpr int64_t kW = 18;
  static constexpr uint8_t kOffset = 8;
  static __m256i Codes256(const uint8_t* p) { return SplitNibbles(p + 2); }
  static __m512i Codes(const uint8_t* p) { return Nibbles(p + 2); }
};

struct Q5_0Z {
  static constexpr int64_t kW = 22;
  static constexpr uint8_t kOffset = 16;
  static __m256i Codes256(const uint8_t* p) {
    const __m256i q = SplitNibbles(p + 6);
    return _mm256_mask_add_epi8(q, _cvtu32_mask32(LoadU32(p + 2)), q, _mm256_set1_epi8(0x10));
  }
  static __m512i Codes(const uint8_t* p) {
    // The fifth bits: bit j of the 32 gives code j its 16, in both halves.
    const uint64_t bits = LoadU32(p + 2);
    const __m512i q = Nibbles(p + 6);
    return _mm512_mask_add_epi8(q, _cvtu64_mask64(bits | bits << 32), q, _mm512_set1_epi8(0x10));
  }
};

template <class T>
size_t PackedBytes(int64_t n) {
  return static_cast<size_t>(n / 32 * kPackedBlock);
}

template <class T>
void Pack(const uint8_t* first, const uint8_t* second, int64_t n, uint8_t* out) {
  const __m512i offset = _mm512_set1_epi8(static_cast<char>(T::kOffset));
  for (int64_t b = 0; b < n / 32; ++b) {
    const uint8_t* p0 = first + b * kActBlock;
    const uint8_t* p1 = second + b * kActBlock;
    uint8_t* o = out + b * kPackedBlock;
    const __m512i codes =
        _mm512_inserti64x4(_mm512_castsi256_si512(Load256(p0 + 2)), Load256(p1 + 2), 1);
    const __m512 scales = _mm512_castpd_ps(
        _mm512_insertf64x4(_mm512_castpd256_pd512(_mm256_castps_pd(_mm256_set1_ps(HalfAt(p0)))),
                           _mm256_castps_pd(_mm256_set1_ps(HalfAt(p1))), 1));
    const __m512i start = _mm512_sub_epi32(
        _mm512_setzero_si512(), _mm512_dpbusd_epi32(_mm512_setzero_si512(), offset, codes));
    _mm512_storeu_si512(o, codes);
    _mm512_storeu_ps(o + 64, scales);
    _mm512_storeu_si512(o + 128, start);
  }
}

// RW weight rows times one activation row (decoding), in 8-lane registers.
template <class T, int RW>
void VectorTile(int64_t n, const uint8_t* const* w, const uint8_t* const* a, float* out) {
  const int64_t blocks = n / 32;
  const __m256i offset = _mm256_set1_epi8(static_cast<char>(T::kOffset));
  __m256 acc[RW];
#pragma GCC unroll 8
  for (int i = 0; i < RW; ++i) acc[i] = _mm256_setzero_ps();
  for (int64_t b = 0; b < blocks; ++b) {
    const uint8_t* pa = a[0] + b * kActBlock;
    const __m256i codes = Load256(pa + 2);
    const float da = HalfAt(pa);
    const __m256i start = _mm256_sub_epi32(
        _mm256_setzero_si256(), _mm256_dpbusd_epi32(_mm256_setzero_si256(), offset, codes));
#pragma GCC unroll 8
    for (int i = 0; i < RW; ++i) {
      const uint8_t* p = w[i] + b * T::kW;
      _mm_prefetch(reinterpret_cast<const char*>(p + kPrefetchBytes), _MM_HINT_T0);
      const __m256i sums = _mm256_dpbusd_epi32(start, T::Codes256(p), codes);
      acc[i] = _mm256_fmadd_ps(_mm256_set1_ps(HalfAt(p) * da), _mm256_cvtepi32_ps(sums), acc[i]);
    }
  }
  for (int i = 0; i < RW; ++i) out[i] = HorizontalSum(acc[i]);
}

// HorizontalSum of each 8-lane half of v, both at once: the same additions of the same lanes
// (lane k + lane k + 4, then lanes 0 + 2 and 1 + 3, then those two), so the same bits.
struct PairSums {
  float first;
  float second;
};
inline PairSums HorizontalSums(__m512 v) {
  v = _mm512_add_ps(v, _mm512_shuffle_f32x4(v, v, _MM_SHUFFLE(2, 3, 0, 1)));
  v = _mm512_add_ps(v, _mm512_permute_ps(v, _MM_SHUFFLE(1, 0, 3, 2)));
  v = _mm512_add_ps(v, _mm512_permute_ps(v, _MM_SHUFFLE(2, 3, 0, 1)));
  return {_mm512_cvtss_f32(v), _mm512_cvtss_f32(_mm512_castps256_ps512(_mm256_castpd_ps(
                                   _mm512_extractf64x4_pd(_mm512_castps_pd(v), 1))))};
}

// How far ahead of its reads a matrix tile asks for each weight row. A matrix tile spends more
// time per weight byte than a one-row tile, so it can ask further ahead; measured best of
// 1, 2, 4 and 8 KB on SmolLM2-135M's shapes at 8 activation rows.
constexpr int64_t kMatrixPrefetchBytes = 4096;

// RW weight rows times RP packed pairs (2 * RP activation rows).
template <class T, int RW, int RP>
void MatrixTile(int64_t n, const uint8_t* const* w, const uint8_t* const* a, float* out) {
  const int64_t blocks = n / 32;
  __m512 acc[RW * RP];
#pragma GCC unroll 16
  for (int k = 0; k < RW * RP; ++k) acc[k] = _mm512_setzero_ps();
  for (int64_t b = 0; b < blocks; ++b) {
    __m512i wq[RW];
    __m512 wd[RW];
#pragma GCC unroll 4
    for (int i = 0; i < RW; ++i) {
      const uint8_t* p = w[i] + b * T::kW;
      _mm_prefetch(reinterpret_cast<const char*>(p + kMatrixPrefetchBytes), _MM_HINT_T0);
      wq[i] = T::Codes(p);
      wd[i] = _mm512_set1_ps(HalfAt(p));
    }
#pragma GCC unroll 4
    for (int j = 0; j < RP; ++j) {
      const uint8_t* p = a[j] + b * kPackedBlock;
      const __m512i codes = _mm512_loadu_si512(p);
      const __m512 scales = _mm512_loadu_ps(p + 64);
      const __m512i start = _mm512_loadu_si512(p + 128);
#pragma GCC unroll 4
      for (int i = 0; i < RW; ++i) {
        const __m512i sums = _mm512_dpbusd_epi32(start, wq[i], codes);
        acc[i * RP + j] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(sums), _mm512_mul_ps(wd[i], scales),
                                          acc[i * RP + j]);
      }
    }
  }
  for (int i = 0; i < RW; ++i) {
    for (int j = 0; j < RP; ++j) {
      const PairSums sums = HorizontalSums(acc[i * RP + j]);
      out[i * 2 * RP + 2 * j] = sums.first;
      out[i * 2 * RP + 2 * j + 1] = sums.second;
    }
  }
}

// ---- Float weights against float activation rows ----
//
// The same pairing for F32, F16 and BF16 weights: per 8 elements, the weights (as floats) in both
// halves, the two rows' 8 activations side by side, one fused multiply-add into the 16-lane
// accumulator; per half exactly the AVX2 tile's operations. Elements past the last multiple of 8
// follow one at a time, in order, after the lanes are summed, as there.

struct F32Z {
  static constexpr int64_t kW = 32;  // bytes of 8 weights
  static __m512 Weights(const uint8_t* p) {
    return _mm512_castpd_ps(
        _mm512_broadcast_f64x4(_mm256_loadu_pd(reinterpret_cast<const double*>(p))));
  }
  static float Element(const uint8_t* w, int64_t i) { return LoadF32(w + 4 * i); }
};

struct F16Z {
  static constexpr int64_t kW = 16;
  static __m512 Weights(const uint8_t* p) {
    return _mm512_cvtph_ps(
        _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
  }
  static float Element(const uint8_t* w, int64_t i) { return HalfToFloatBits(LoadU16(w + 2 * i)); }
};

struct BF16Z {
  static constexpr int64_t kW = 16;
  static __m512 Weights(const uint8_t* p) {
    const __m256i h =
        _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(h), 16));
  }
  static float Element(const uint8_t* w, int64_t i) { return Bf16ToFloatBits(LoadU16(w + 2 * i)); }
};

// A packed pair of float rows: per 8 elements, 8 of the first row then 8 of the second; then the
// elements past the last multiple of 8, the first row's then the second's.
size_t FloatPackedBytes(int64_t n) { return static_cast<size_t>(2 * n) * sizeof(float); }

void FloatPack(const uint8_t* first, const uint8_t* second, int64_t n, uint8_t* out) {
  const float* x0 = reinterpret_cast<const float*>(first);
  const float* x1 = reinterpret_cast<const float*>(second);
  float* o = reinterpret_cast<float*>(out);
  const int64_t blocks = n / 8, tail = n - 8 * blocks;
  for (int64_t b = 0; b < blocks; ++b) {
    _mm256_storeu_ps(o + 16 * b, _mm256_loadu_ps(x0 + 8 * b));
    _mm256_storeu_ps(o + 16 * b + 8, _mm256_loadu_ps(x1 + 8 * b));
  }
  for (int64_t e = 0; e < tail; ++e) {
    o[16 * blocks + e] = x0[8 * blocks + e];
    o[16 * blocks + tail + e] = x1[8 * blocks + e];
  }
}

template <class T, int RW, int RP>
void FloatMatrixTile(int64_t n, const uint8_t* const* w, const uint8_t* const* a, float* out) {
  const int64_t blocks = n / 8, tail = n - 8 * blocks;
  __m512 acc[RW * RP];
#pragma GCC unroll 16
  for (int k = 0; k < RW * RP; ++k) acc[k] = _mm512_setzero_ps();
  for (int64_t b = 0; b < blocks; ++b) {
    __m512 wv[RW];
#pragma GCC unroll 4
    for (int i = 0; i < RW; ++i) wv[i] = T::Weights(w[i] + b * T::kW);
#pragma GCC unroll 4
    for (int j = 0; j < RP; ++j) {
      const __m512 x = _mm512_loadu_ps(reinterpret_cast<const float*>(a[j]) + 16 * b);
#pragma GCC unroll 4
      for (int i = 0; i < RW; ++i) acc[i * RP + j] = _mm512_fmadd_ps(wv[i], x, acc[i * RP + j]);
    }
  }
  for (int i = 0; i < RW; ++i) {
    for (int j = 0; j < RP; ++j) {
      const float* rest = reinterpret_cast<const float*>(a[j]) + 16 * blocks;
      const PairSums sums = HorizontalSums(acc[i * RP + j]);
      float first = sums.first, second = sums.second;
      for (int64_t e = 0; e < tail; ++e) {
        const float we = T::Element(w[i], 8 * blocks + e);
        first += we * rest[e];
        second += we * rest[tail + e];
      }
      out[i * 2 * RP + 2 * j] = first;
      out[i * 2 * RP + 2 * j + 1] = second;
    }
  }
}

template <class T>
const VectorTiles* FloatTilesOf(WeightType t) {
  static const VectorTiles tiles = {
      .vector = Avx2TilesFor(t)->vector,
      .matrix = {{.rw = 4, .ra = 2, .fn = FloatMatrixTile<T, 4, 1>},
                 {.rw = 4, .ra = 4, .fn = FloatMatrixTile<T, 4, 2>},
                 {.rw = 4, .ra = 8, .fn = FloatMatrixTile<T, 4, 4>}},
      .pack = FloatPack,
      .packedBytes = FloatPackedBytes,
  };
  return &tiles;
}

template <class T>
const VectorTiles* TilesOf() {
  static const VectorTiles tiles = {
      .vector = {.rw = 4, .ra = 1, .fn = VectorTile<T, 4>},
      .matrix = {{.rw = 4, .ra = 2, .fn = MatrixTile<T, 4, 1>},
                 {.rw = 4, .ra = 4, .fn = MatrixTile<T, 4, 2>},
                 {.rw = 4, .ra = 8, .fn = MatrixTile<T, 4, 4>}},
      .pack = Pack<T>,
      .packedBytes = PackedBytes<T>,
  };
  return &tiles;
}

}  // namespace

const VectorTiles* Avx512TilesFor(WeightType t) {
  switch (t) {
    case WeightType::Q4_0:
      return TilesOf<Q4_0Z>();
    case WeightType::Q5_0:
      return TilesOf<Q5_0Z>();
    case WeightType::Q8_0:
      return TilesOf<Q8_0Z>();
    case WeightType::Q4_K:
    case WeightType::Q5_K:
    case WeightType::Q6_K:
      return Avx512KTilesFor(t);  // quant_avx512_k.cpp
    case WeightType::F32:
      return FloatTilesOf<F32Z>(t);
    case WeightType::F16:
      return FloatTilesOf<F16Z>(t);
    case WeightType::BF16:
      return FloatTilesOf<BF16Z>(t);
    default:
      return nullptr;
  }
}

}  // namespace tw::kernels::detail
