// The AVX-512 (VNNI) vector and matrix-product tiles of the K-quants (Q4_K, Q5_K and Q6_K)
// against Q8_K activation rows. This file is compiled with AVX-512 F, BW, VL and VNNI enabled;
// nothing here runs unless ActiveSimd() is AVX512.
//
// They give exactly the bits of the AVX2 tiles and dot products (quant_avx2_tiles.h): per output
// element and super-block, the same 8 int32 lane sums (lane l: bytes 4l..4l+3 of each 32-code
// chunk, each chunk's four-product sums weighted by the sub-block scale of those bytes), the
// same min or offset term, converted to float and folded into an 8-lane accumulator by the same
// fused multiply-adds with the same scale products, and at the end the same fixed-order sum of
// the 8 lanes. Only the way the integer sums are formed differs, and they are exact either way:
// vpdpbusd gives a chunk's four-product sums (at most 4 * 63 * 127 in size, so they fit in the
// low 16 bits of their lane), and vpdpwssd multiplies those low halves by the scale (whose high
// half is zero) and adds them to the running sums.
//
// As for the 32-element types (quant_avx512.cpp), a 16-lane register holds two activation rows
// side by side, so the rows are packed in pairs first: per super-block, each 32-code chunk of
// both rows, both rows' scales spread over their 8 lanes, and both rows' 16 sums of 16 codes.
// A weight chunk is broadcast to both halves and one vpdpbusd serves both rows.
//
// The one-row (decoding) tiles keep the AVX2 tiles' decoding and 8-lane registers and form the
// integer sums the same way, with the weight rows asked for ahead of their reads.

#include <immintrin.h>

#include "internal/kernels/quant_avx2_tiles.h"
#include "internal/kernels/quant_internal.h"

// GCC 12's AVX-512 intrinsics pass an undefined register as the pass-through of their masked
// builtins, which its own uninitialised-use warnings then flag at every call site.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace tw::kernels::detail {
namespace {

constexpr int64_t kActBlock = 292;  // a Q8_K block: f32 d, 256 signed bytes, 16 int16 sums
// One super-block of a packed pair: 8 chunks of 64 code bytes (32 of each row), then 16 float
// scales (8 lanes of each row's d), then 32 int16 sums (16 of each row).
constexpr int64_t kScalesAt = 512, kSumsAt = 576, kPackedBlock = 640;

size_t PackedBytes(int64_t n) { return static_cast<size_t>(n / 256 * kPackedBlock); }

void Pack(const uint8_t* first, const uint8_t* second, int64_t n, uint8_t* out) {
  auto store = [](uint8_t* o, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), v); };
  for (int64_t b = 0; b < n / 256; ++b) {
    const uint8_t* p0 = first + b * kActBlock;
    const uint8_t* p1 = second + b * kActBlock;
    uint8_t* o = out + b * kPackedBlock;
    for (int t = 0; t < 8; ++t) {
      store(o + 64 * t, Load256(p0 + 4 + 32 * t));
      store(o + 64 * t + 32, Load256(p1 + 4 + 32 * t));
    }
    store(o + kScalesAt, _mm256_castps_si256(_mm256_set1_ps(LoadF32(p0))));
    store(o + kScalesAt + 32, _mm256_castps_si256(_mm256_set1_ps(LoadF32(p1))));
    store(o + kSumsAt, Load256(p0 + 260));
    store(o + kSumsAt + 32, Load256(p1 + 260));
  }
}

inline __m512i Broadcast256(const uint8_t* p) { return _mm512_broadcast_i64x4(Load256(p)); }

using U16x32 = uint16_t __attribute__((vector_size(64)));

// The running lane sums of one chunk: sums + scale * (four-product sums of codes x activations).
inline __m512i AddChunk(__m512i sums, __m512i codes, const uint8_t* act, __m512i scale) {
  const __m512i four = _mm512_dpbusd_epi32(_mm512_setzero_si512(), codes, _mm512_loadu_si512(act));
  return _mm512_dpwssd_epi32(sums, four, scale);
}

inline __m256i AddChunk256(__m256i sums, __m256i codes, const uint8_t* act, __m256i scale) {
  const __m256i four = _mm256_dpbusd_epi32(_mm256_setzero_si256(), codes, Load256(act));
  return _mm256_dpwssd_epi32(sums, four, scale);
}

// ---- Q4_K and Q5_K: 8 sub-blocks of 32 codes, each with a 6-bit scale and min ----

struct KZ {
  __m512i q[8];       // sub-block j's codes, in both halves
  uint32_t scale[8];  // scale j (high 16 bits zero)
  __m512i mins;       // min j in int16 lanes 2j and 2j + 1 of both halves, as the sums lie
  float d;
  float dmin;
};

inline void DecodeKScalesZ(const uint8_t* p, KZ& w) {
  const KScaleBytes s = UnpackKScaleBytes(p);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(w.scale),
                      _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(static_cast<int64_t>(s.scales))));
  const __m128i m8 = _mm_cvtsi64_si128(static_cast<int64_t>(s.mins));
  w.mins = _mm512_broadcast_i64x4(_mm256_cvtepu8_epi16(_mm_unpacklo_epi8(m8, m8)));
  w.d = HalfAt(p);
  w.dmin = HalfAt(p + 2);
}

// Per pair: the AVX2 tile's d * da * isum, then -(dmin * da) * (mins x sums), per half
// ((-dmin) * da is exactly -(dmin * da): rounding to nearest is symmetric in sign).
inline void PairK(const KZ& w, const uint8_t* a, __m512& acc) {
  // Two running sums (even and odd sub-blocks) halve the chain of dependent additions.
  __m512i even = _mm512_setzero_si512(), odd = _mm512_setzero_si512();
#pragma GCC unroll 4
  for (int j = 0; j < 8; j += 2) {
    even = AddChunk(even, w.q[j], a + 64 * j, _mm512_set1_epi32(w.scale[j]));
    odd = AddChunk(odd, w.q[j + 1], a + 64 * (j + 1), _mm512_set1_epi32(w.scale[j + 1]));
  }
  const __m512i isum = _mm512_add_epi32(even, odd);
  const __m512 da = _mm512_loadu_ps(reinterpret_cast<const float*>(a + kScalesAt));
  acc = _mm512_fmadd_ps(_mm512_mul_ps(_mm512_set1_ps(w.d), da), _mm512_cvtepi32_ps(isum), acc);
  const __m512i msum = _mm512_madd_epi16(_mm512_loadu_si512(a + kSumsAt), w.mins);
  acc = _mm512_fmadd_ps(_mm512_mul_ps(_mm512_set1_ps(-w.dmin), da), _mm512_cvtepi32_ps(msum), acc);
}

// One activation row (decoding): the AVX2 tile's decoded block (KW) and PairK, with each
// chunk's integer sums formed by vpdpbusd and scaled by vpdpwssd on 8 lanes.
inline void VectorPairK(const KW& w, const uint8_t* p, const Q8KA& a, __m256& acc) {
  uint32_t scale[8];
  _mm256_storeu_si256(
      reinterpret_cast<__m256i*>(scale),
      _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(static_cast<int64_t>(UnpackKScaleBytes(p).scales))));
  __m256i even = _mm256_setzero_si256(), odd = _mm256_setzero_si256();
#pragma GCC unroll 4
  for (int j = 0; j < 8; j += 2) {
    even = AddChunk256(even, w.q[j], a.q + 32 * j, _mm256_set1_epi32(scale[j]));
    odd = AddChunk256(odd, w.q[j + 1], a.q + 32 * (j + 1), _mm256_set1_epi32(scale[j + 1]));
  }
  const __m256i isum = _mm256_add_epi32(even, odd);
  acc = _mm256_fmadd_ps(_mm256_set1_ps(w.d * a.d), _mm256_cvtepi32_ps(isum), acc);
  const __m256i msum = _mm256_madd_epi16(a.bsums, w.mins);
  acc = _mm256_fmadd_ps(_mm256_set1_ps(-(w.dmin * a.d)), _mm256_cvtepi32_ps(msum), acc);
}

// Sub-blocks 2c and 2c + 1 (c < 4) from the 32 bytes of nibbles at q + 32c, low then high, in
// both halves.
inline void SplitKNibbles(const uint8_t* q, KZ& w) {
  const __m512i low = _mm512_set1_epi8(0x0f);
#pragma GCC unroll 4
  for (int c = 0; c < 4; ++c) {
    const __m512i v = Broadcast256(q + 32 * c);
    w.q[2 * c] = _mm512_and_si512(v, low);
    w.q[2 * c + 1] = _mm512_and_si512(_mm512_srli_epi16(v, 4), low);
  }
}

// What Q4_K and Q5_K share: all but the decoding of the codes.
template <class Avx2T, int64_t Bytes>
struct KZTiles {
  static constexpr int kVectorRows = 2;
  static constexpr int kWideRows = 4;
  static constexpr int64_t kW = Bytes;
  using W = KZ;
  using Avx2 = Avx2T;
  static void VectorPair(const KW& w, const uint8_t* p, const Q8KA& a, __m256& acc) {
    VectorPairK(w, p, a, acc);
  }
  static void Pair(const W& w, const uint8_t* a, __m512& acc) { PairK(w, a, acc); }
};

struct Q4_KZ : KZTiles<Q4_KT, 144> {
  static void Decode(const uint8_t* p, W& w) {
    SplitKNibbles(p + 16, w);
    DecodeKScalesZ(p, w);
  }
};

struct Q5_KZ : KZTiles<Q5_KT, 176> {
  // The nibbles, then 16 more where code j of sub-block s has bit s of qh[j].
  static void Decode(const uint8_t* p, W& w) {
    SplitKNibbles(p + 48, w);
    const __m512i qh = Broadcast256(p + 16);
    const __m512i bit4 = _mm512_set1_epi8(0x10);
#pragma GCC unroll 8
    for (int s = 0; s < 8; ++s) {
      const __mmask64 high = _mm512_test_epi8_mask(qh, _mm512_set1_epi8(static_cast<char>(1 << s)));
      w.q[s] = _mm512_mask_add_epi8(w.q[s], high, w.q[s], bit4);
    }
    DecodeKScalesZ(p, w);
  }
};

// ---- Q6_K: 16 sub-blocks of 16 six-bit codes (stored q + 32), each with a signed 8-bit scale --

struct Q6Z {
  __m512i q[8];      // chunk t's codes 0..63, in both halves
  __m512i scale[8];  // chunk t: lanes 0..3 and 8..11 scale 2t, the others 2t + 1 (high 16 bits 0)
  __m512i offset;    // -32 * scale k in int16 lane k of both halves, as the sums lie
  float d;
};

struct Q6_KZ {
  static constexpr int kVectorRows = 4;
  static constexpr int kWideRows = 8;
  static constexpr int64_t kW = 210;
  using W = Q6Z;
  using Avx2 = Q6_KT;
  // One activation row: the AVX2 tile's decoded codes and its Pair's sums, formed as above on
  // 8 lanes (chunk t's scales: lanes 0..3 scale 2t, lanes 4..7 scale 2t + 1).
  static void VectorPair(const Q6W& w, const uint8_t* p, const Q8KA& a, __m256& acc) {
    const __m256i sc16 =
        _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 192)));
    const __m256i sc32[2] = {_mm256_cvtepu16_epi32(_mm256_castsi256_si128(sc16)),
                             _mm256_cvtepu16_epi32(_mm256_extracti128_si256(sc16, 1))};
    __m256i even = _mm256_dpwssd_epi32(_mm256_setzero_si256(), a.bsums,
                                       _mm256_mullo_epi16(sc16, _mm256_set1_epi16(-32)));
    __m256i odd = _mm256_setzero_si256();
#pragma GCC unroll 4
    for (int t = 0; t < 8; t += 2) {
      const int e = 2 * (t % 4), o = e + 1, e2 = e + 2, o2 = e + 3;
      even = AddChunk256(
          even, w.q[t], a.q + 32 * t,
          _mm256_permutevar8x32_epi32(sc32[t / 4], _mm256_setr_epi32(e, e, e, e, o, o, o, o)));
      odd = AddChunk256(odd, w.q[t + 1], a.q + 32 * (t + 1),
                        _mm256_permutevar8x32_epi32(
                            sc32[t / 4], _mm256_setr_epi32(e2, e2, e2, e2, o2, o2, o2, o2)));
    }
    const __m256i isum = _mm256_add_epi32(even, odd);
    acc = _mm256_fmadd_ps(_mm256_set1_ps(w.d * a.d), _mm256_cvtepi32_ps(isum), acc);
  }
  static void Decode(const uint8_t* p, W& w) {
#pragma GCC unroll 2
    for (int h = 0; h < 2; ++h) {
      Q6Chunks<U16x32>(Broadcast256(p + 64 * h), Broadcast256(p + 64 * h + 32),
                       Broadcast256(p + 128 + 32 * h), w.q + 4 * h);
    }
    const __m256i sc16 =
        _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 192)));
    const __m512i sc32 = _mm512_cvtepu16_epi32(sc16);
#pragma GCC unroll 8
    for (int t = 0; t < 8; ++t) {
      const int e = 2 * t, o = 2 * t + 1;
      w.scale[t] = _mm512_permutexvar_epi32(
          _mm512_setr_epi32(e, e, e, e, o, o, o, o, e, e, e, e, o, o, o, o), sc32);
    }
    w.offset = _mm512_broadcast_i64x4(_mm256_mullo_epi16(sc16, _mm256_set1_epi16(-32)));
    w.d = HalfAt(p + 208);
  }
  // The AVX2 tile's isum - 32 * (scales x sums), with the offset taken first.
  static void Pair(const W& w, const uint8_t* a, __m512& acc) {
    __m512i even =
        _mm512_dpwssd_epi32(_mm512_setzero_si512(), _mm512_loadu_si512(a + kSumsAt), w.offset);
    __m512i odd = _mm512_setzero_si512();
#pragma GCC unroll 4
    for (int t = 0; t < 8; t += 2) {
      even = AddChunk(even, w.q[t], a + 64 * t, w.scale[t]);
      odd = AddChunk(odd, w.q[t + 1], a + 64 * (t + 1), w.scale[t + 1]);
    }
    const __m512i isum = _mm512_add_epi32(even, odd);
    const __m512 da = _mm512_loadu_ps(reinterpret_cast<const float*>(a + kScalesAt));
    acc = _mm512_fmadd_ps(_mm512_mul_ps(_mm512_set1_ps(w.d), da), _mm512_cvtepi32_ps(isum), acc);
  }
};

// HorizontalSum of each 8-lane half.
inline float LowHalfSum(__m512 v) { return HorizontalSum(_mm512_castps512_ps256(v)); }
inline float HighHalfSum(__m512 v) {
  return HorizontalSum(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1)));
}

// The rows of a one-row tile (kVectorRows) and of the widest matrix tile (kWideRows) are per
// type, measured best on the down-projection shapes: more rows per pass over the activation
// pairs pay off where a block's decoding costs more (Q6_K).

// RW weight rows times RP packed pairs (2 * RP activation rows). Each weight super-block is
// decoded once and paired with every pair before the next row's is decoded.
template <class T, int RW, int RP>
void MatrixTile(int64_t n, const uint8_t* const* w, const uint8_t* const* a, float* out) {
  const int64_t blocks = n / 256;
  __m512 acc[RW * RP];
#pragma GCC unroll 16
  for (int k = 0; k < RW * RP; ++k) acc[k] = _mm512_setzero_ps();
  for (int64_t b = 0; b < blocks; ++b) {
#pragma GCC unroll 4
    for (int i = 0; i < RW; ++i) {
      typename T::W wd;
      T::Decode(w[i] + b * T::kW, wd);
#pragma GCC unroll 4
      for (int j = 0; j < RP; ++j) T::Pair(wd, a[j] + b * kPackedBlock, acc[i * RP + j]);
    }
  }
  for (int i = 0; i < RW; ++i) {
    for (int j = 0; j < RP; ++j) {
      out[i * 2 * RP + 2 * j] = LowHalfSum(acc[i * RP + j]);
      out[i * 2 * RP + 2 * j + 1] = HighHalfSum(acc[i * RP + j]);
    }
  }
}

// How far ahead of its reads a one-row tile asks for each weight row. With the integer work
// cheaper than the AVX2 tiles' the one-row tiles wait on memory; measured best of no hint and
// 1, 2, 4, 6 and 8 KB, and of 1, 2, 4 and 8 rows a tile, on the 896 x 4864 down-projection.
constexpr int64_t kVectorPrefetchBytes = 4096;

// RW weight rows times one activation row, in 8-lane registers.
template <class T, int RW>
void VectorTile(int64_t n, const uint8_t* const* w, const uint8_t* const* a, float* out) {
  using Avx2 = typename T::Avx2;
  const int64_t blocks = n / 256;
  __m256 acc[RW];
#pragma GCC unroll 8
  for (int i = 0; i < RW; ++i) acc[i] = _mm256_setzero_ps();
  for (int64_t b = 0; b < blocks; ++b) {
    Q8KA ad;
    LoadQ8KA(a[0] + b * kActBlock, ad);
#pragma GCC unroll 4
    for (int i = 0; i < RW; ++i) {
      const uint8_t* p = w[i] + b * T::kW;
      _mm_prefetch(reinterpret_cast<const char*>(p + kVectorPrefetchBytes), _MM_HINT_T0);
      typename Avx2::W wd;
      Avx2::Decode(p, wd);
      T::VectorPair(wd, p, ad, acc[i]);
    }
  }
  for (int i = 0; i < RW; ++i) out[i] = HorizontalSum(acc[i]);
}

template <class T>
const VectorTiles* TilesOf() {
  static const VectorTiles tiles = {
      .vector = {.rw = T::kVectorRows, .ra = 1, .fn = VectorTile<T, T::kVectorRows>},
      .matrix = {{.rw = 4, .ra = 2, .fn = MatrixTile<T, 4, 1>},
                 {.rw = 4, .ra = 4, .fn = MatrixTile<T, 4, 2>},
                 {.rw = T::kWideRows, .ra = 8, .fn = MatrixTile<T, T::kWideRows, 4>}},
      .pack = Pack,
      .packedBytes = PackedBytes,
  };
  return &tiles;
}

}  // namespace

const VectorTiles* Avx512KTilesFor(WeightType t) {
  switch (t) {
    case WeightType::Q4_K:
      return TilesOf<Q4_KZ>();
    case WeightType::Q5_K:
      return TilesOf<Q5_KZ>();
    case WeightType::Q6_K:
      return TilesOf<Q6_KZ>();
    default:
      return nullptr;
  }
}

}  // namespace tw::kernels::detail
