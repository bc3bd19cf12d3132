#pragma once
// The AVX2 dot products and matrix-product tiles of every weight type, as templates with internal
// linkage: quant_avx2.cpp instantiates them with AVX2, FMA and F16C enabled, and quant_avx512.cpp
// again with AVX-512 as well (the same instructions, given 32 registers instead of 16). Nothing
// here runs unless ActiveSimd() found the features of the file that instantiates it.
//
// One template (TileOf) computes an rw x ra tile of dot products; the single dot product is its
// 1 x 1 tile. Per output element the tile performs exactly the operations of the single dot, in
// the same order: for each block in row order, one fused multiply-add of the block's integer (or
// float) lane sums into an 8-lane float accumulator; at the end the lanes are summed in one fixed
// order and, for the float types, the elements past the last multiple of 8 follow in order. The
// result therefore depends only on the row length, never on the tile shape or the thread.
// Q8_0 and Q5_0 are summed block by block instead, with their own dot and tiles (kBlockTiles,
// below).
//
// Integer products use vpmaddubsw (unsigned x signed bytes, pairs summed into int16) and
// vpmaddwd (int16 pairs into int32). Every pairing below keeps vpmaddubsw from saturating: the
// unsigned operand is at most 63 (or 128 for |q| of an 8-bit weight) and the activation bytes lie
// within [-127, 127], so a pair is at most 2 * 128 * 127 = 32512.

#include <immintrin.h>

#include <algorithm>

#include "internal/kernels/quant_avx2.h"
#include "internal/kernels/quant_internal.h"

namespace tw::kernels::detail {
namespace {

inline __m256i Ones8() { return _mm256_set1_epi8(1); }
inline float HalfAt(const uint8_t* p) { return _cvtsh_ss(LoadU16(p)); }

// ---- Float weights against float activations ----

struct F32T {
  static constexpr int64_t kBlock = 8, kW = 32, kA = 32;
  static constexpr bool kTail = true;
  struct W {
    __m256 v;
  };
  struct A {
    __m256 v;
  };
  static void Decode(const uint8_t* p, W& w) {
    w.v = _mm256_loadu_ps(reinterpret_cast<const float*>(p));
  }
  static void Load(const uint8_t* p, A& a) {
    a.v = _mm256_loadu_ps(reinterpret_cast<const float*>(p));
  }
  static void Pair(const W& w, const A& a, __m256& acc) { acc = _mm256_fmadd_ps(w.v, a.v, acc); }
  static float Element(const uint8_t* w, int64_t i) { return LoadF32(w + 4 * i); }
};

struct F16T {
  static constexpr int64_t kBlock = 8, kW = 16, kA = 32;
  static constexpr bool kTail = true;
  struct W {
    __m256 v;
  };
  using A = F32T::A;
  static void Decode(const uint8_t* p, W& w) {
    w.v = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  }
  static void Load(const uint8_t* p, A& a) { F32T::Load(p, a); }
  static void Pair(const W& w, const A& a, __m256& acc) { acc = _mm256_fmadd_ps(w.v, a.v, acc); }
  static float Element(const uint8_t* w, int64_t i) { return HalfToFloatBits(LoadU16(w + 2 * i)); }
};

struct BF16T {
  static constexpr int64_t kBlock = 8, kW = 16, kA = 32;
  static constexpr bool kTail = true;
  using W = F16T::W;
  using A = F32T::A;
  static void Decode(const uint8_t* p, W& w) {
    const __m256i h = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    w.v = _mm256_castsi256_ps(_mm256_slli_epi32(h, 16));
  }
  static void Load(const uint8_t* p, A& a) { F32T::Load(p, a); }
  static void Pair(const W& w, const A& a, __m256& acc) { acc = _mm256_fmadd_ps(w.v, a.v, acc); }
  static float Element(const uint8_t* w, int64_t i) { return Bf16ToFloatBits(LoadU16(w + 2 * i)); }
};

// ---- 32-element types against Q8_0 activations ----

// An activation block of Q8_0: half d, 32 signed bytes.
struct Q8A {
  __m256i q;
  float d;
};
inline void LoadQ8A(const uint8_t* p, Q8A& a) {
  a.q = Load256(p + 2);
  a.d = HalfAt(p);
}

// Signed codes: |q| as the unsigned operand and q's sign moved onto the activations.
struct SignedW {
  __m256i u;
  __m256i s;
  float d;
};
inline void MakeSigned(__m256i q, float d, SignedW& w) {
  w.u = _mm256_sign_epi8(q, q);
  w.s = q;
  w.d = d;
}
inline void PairSigned(const SignedW& w, const Q8A& a, __m256& acc) {
  const __m256i p = DotU8I8(w.u, _mm256_sign_epi8(a.q, w.s));
  acc = _mm256_fmadd_ps(_mm256_set1_ps(w.d * a.d), _mm256_cvtepi32_ps(p), acc);
}

struct Q8_0T {
  static constexpr int64_t kBlock = 32, kW = 34, kA = 34;
  static constexpr bool kTail = false;
  using W = SignedW;
  using A = Q8A;
  static void Decode(const uint8_t* p, W& w) { MakeSigned(Load256(p + 2), HalfAt(p), w); }
  static void Load(const uint8_t* p, A& a) { LoadQ8A(p, a); }
  static void Pair(const W& w, const A& a, __m256& acc) { PairSigned(w, a, acc); }
};

struct Q4_0T {
  static constexpr int64_t kBlock = 32, kW = 18, kA = 34;
  static constexpr bool kTail = false;
  using W = SignedW;
  using A = Q8A;
  static void Decode(const uint8_t* p, W& w) {
    MakeSigned(_mm256_sub_epi8(SplitNibbles(p + 2), _mm256_set1_epi8(8)), HalfAt(p), w);
  }
  static void Load(const uint8_t* p, A& a) { LoadQ8A(p, a); }
  static void Pair(const W& w, const A& a, __m256& acc) { PairSigned(w, a, acc); }
};

inline __m256i FifthBits(const uint8_t* qh) {
  return _mm256_and_si256(BitsToBytes(LoadU32(qh)), _mm256_set1_epi8(0x10));
}

struct Q5_0T {
  static constexpr int64_t kBlock = 32, kW = 22, kA = 34;
  static constexpr bool kTail = false;
  using W = SignedW;
  using A = Q8A;
  static void Decode(const uint8_t* p, W& w) {
    const __m256i q = _mm256_or_si256(SplitNibbles(p + 6), FifthBits(p + 2));
    MakeSigned(_mm256_sub_epi8(q, _mm256_set1_epi8(16)), HalfAt(p), w);
  }
  static void Load(const uint8_t* p, A& a) { LoadQ8A(p, a); }
  static void Pair(const W& w, const A& a, __m256& acc) { PairSigned(w, a, acc); }
};

// Unsigned codes with a min: x = d * q + m, so a block's dot is d * da * sum(q * a) +
// m * da * sum(a); the activation side carries its lane sums.
struct AffineW {
  __m256i u;
  float d;
  float m;
};
struct Q8SumA {
  __m256i q;
  __m256 sums;
  float d;
};
inline void LoadQ8SumA(const uint8_t* p, Q8SumA& a) {
  a.q = Load256(p + 2);
  a.sums = _mm256_cvtepi32_ps(DotU8I8(Ones8(), a.q));
  a.d = HalfAt(p);
}
inline void PairAffine(const AffineW& w, const Q8SumA& a, __m256& acc) {
  const __m256i p = DotU8I8(w.u, a.q);
  acc = _mm256_fmadd_ps(_mm256_set1_ps(w.d * a.d), _mm256_cvtepi32_ps(p), acc);
  acc = _mm256_fmadd_ps(_mm256_set1_ps(w.m * a.d), a.sums, acc);
}

struct Q4_1T {
  static constexpr int64_t kBlock = 32, kW = 20, kA = 34;
  static constexpr bool kTail = false;
  using W = AffineW;
  using A = Q8SumA;
  static void Decode(const uint8_t* p, W& w) {
    w.u = SplitNibbles(p + 4);
    w.d = HalfAt(p);
    w.m = HalfAt(p + 2);
  }
  static void Load(const uint8_t* p, A& a) { LoadQ8SumA(p, a); }
  static void Pair(const W& w, const A& a, __m256& acc) { PairAffine(w, a, acc); }
};

struct Q5_1T {
  static constexpr int64_t kBlock = 32, kW = 24, kA = 34;
  static constexpr bool kTail = false;
  using W = AffineW;
  using A = Q8SumA;
  static void Decode(const uint8_t* p, W& w) {
    w.u = _mm256_or_si256(SplitNibbles(p + 8), FifthBits(p + 4));
    w.d = HalfAt(p);
    w.m = HalfAt(p + 2);
  }
  static void Load(const uint8_t* p, A& a) { LoadQ8SumA(p, a); }
  static void Pair(const W& w, const A& a, __m256& acc) { PairAffine(w, a, acc); }
};

// ---- The K-quants against Q8_K activations ----

// A Q8_K block: f32 d, 256 signed bytes, 16 int16 sums of 16.
struct Q8KA {
  const uint8_t* q;
  __m256i bsums;
  float d;
};
inline void LoadQ8KA(const uint8_t* p, Q8KA& a) {
  a.q = p + 4;
  a.bsums = Load256(p + 260);
  a.d = LoadF32(p);
}

// Q4_K / Q5_K decoded: 8 sub-blocks of 32 unsigned codes, each sub-block's scale broadcast as
// int16, and the mins laid out like the activation's bsums (min j in lanes 2j and 2j + 1).
struct KW {
  __m256i q[8];
  __m256i scale[8];
  __m256i mins;
  float d;
  float dmin;
};
// UnpackScalesK on whole words: bytes 0..3 hold scales 0..3 (low 6 bits) and the top bits of
// scales 4..7, bytes 4..7 the same for the mins, bytes 8..11 the low nibbles of scales 4..7 and
// (high nibbles) of mins 4..7.
// Byte j of `scales` (of `mins`) is scale (min) j.
struct KScaleBytes {
  uint64_t scales;
  uint64_t mins;
};
inline KScaleBytes UnpackKScaleBytes(const uint8_t* p) {
  uint64_t lo;
  std::memcpy(&lo, p + 4, sizeof lo);
  const uint64_t hi = LoadU32(p + 12);
  const uint64_t low6 = 0x3F3F3F3Full, nib = 0x0F0F0F0Full, top = 0x30303030ull;
  return {.scales = (lo & low6) | (((hi & nib) | ((lo >> 2) & top)) << 32),
          .mins = ((lo >> 32) & low6) | ((((hi >> 4) & nib) | ((lo >> 34) & top)) << 32)};
}
inline void DecodeKScales(const uint8_t* p, KW& w) {
  const auto [scales, mins] = UnpackKScaleBytes(p);
  // Scale j as int16 in every lane: the 8 scales widened, in both halves, then word j spread.
  const __m256i sc16 = _mm256_broadcastsi128_si256(
      _mm_cvtepu8_epi16(_mm_cvtsi64_si128(static_cast<int64_t>(scales))));
#pragma GCC unroll 8
  for (int j = 0; j < 8; ++j) {
    const char b0 = static_cast<char>(2 * j), b1 = static_cast<char>(2 * j + 1);
    w.scale[j] = _mm256_shuffle_epi8(
        sc16, _mm256_setr_epi8(b0, b1, b0, b1, b0, b1, b0, b1, b0, b1, b0, b1, b0, b1, b0, b1, b0,
                               b1, b0, b1, b0, b1, b0, b1, b0, b1, b0, b1, b0, b1, b0, b1));
  }
  // Min j in lanes 2j and 2j + 1.
  const __m128i m8 = _mm_cvtsi64_si128(static_cast<int64_t>(mins));
  w.mins = _mm256_cvtepu8_epi16(_mm_unpacklo_epi8(m8, m8));
  w.d = HalfAt(p);
  w.dmin = HalfAt(p + 2);
}
inline void PairK(const KW& w, const Q8KA& a, __m256& acc) {
  __m256i isum = _mm256_setzero_si256();
#pragma GCC unroll 8
  for (int j = 0; j < 8; ++j) {
    const __m256i p = _mm256_maddubs_epi16(w.q[j], Load256(a.q + 32 * j));
    isum = _mm256_add_epi32(isum, _mm256_madd_epi16(p, w.scale[j]));
  }
  acc = _mm256_fmadd_ps(_mm256_set1_ps(w.d * a.d), _mm256_cvtepi32_ps(isum), acc);
  const __m256i msum = _mm256_madd_epi16(a.bsums, w.mins);
  acc = _mm256_fmadd_ps(_mm256_set1_ps(-(w.dmin * a.d)), _mm256_cvtepi32_ps(msum), acc);
}

struct Q4_KT {
  static constexpr int64_t kBlock = 256, kW = 144, kA = 292;
  static constexpr bool kTail = false;
  using W = KW;
  using A = Q8KA;
  static void Decode(const uint8_t* p, W& w) {
    const __m256i low = _mm256_set1_epi8(0x0f);
#pragma GCC unroll 4
    for (int c = 0; c < 4; ++c) {
      const __m256i v = Load256(p + 16 + 32 * c);
      w.q[2 * c] = _mm256_and_si256(v, low);
      w.q[2 * c + 1] = _mm256_and_si256(_mm256_srli_epi16(v, 4), low);
    }
    DecodeKScales(p, w);
  }
  static void Load(const uint8_t* p, A& a) { LoadQ8KA(p, a); }
  static void Pair(const W& w, const A& a, __m256& acc) { PairK(w, a, acc); }
};

struct Q5_KT {
  static constexpr int64_t kBlock = 256, kW = 176, kA = 292;
  static constexpr bool kTail = false;
  using W = KW;
  using A = Q8KA;
  static void Decode(const uint8_t* p, W& w) {
    const __m256i low = _mm256_set1_epi8(0x0f);
    const __m256i bit4 = _mm256_set1_epi8(0x10);
    const __m256i qh = Load256(p + 16);
#pragma GCC unroll 4
    for (int c = 0; c < 4; ++c) {
      const __m256i v = Load256(p + 48 + 32 * c);
      const __m256i m0 = _mm256_set1_epi8(static_cast<char>(1 << (2 * c)));
      const __m256i m1 = _mm256_set1_epi8(static_cast<char>(2 << (2 * c)));
      const __m256i h0 = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_and_si256(qh, m0), m0), bit4);
      const __m256i h1 = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_and_si256(qh, m1), m1), bit4);
      w.q[2 * c] = _mm256_or_si256(_mm256_and_si256(v, low), h0);
      w.q[2 * c + 1] = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(v, 4), low), h1);
    }
    DecodeKScales(p, w);
  }
  static void Load(const uint8_t* p, A& a) { LoadQ8KA(p, a); }
  static void Pair(const W& w, const A& a, __m256& acc) { PairK(w, a, acc); }
};

// Q6_K decoded: 8 chunks of 32 unsigned codes (0..63, the stored q - 32 offset taken out later),
// per chunk the two sub-block scales as int16 (lanes 0..7 and 8..15), and all 16 scales as int16
// for the offset term -32 * sum(scale_k * bsum_k).
struct Q6W {
  __m256i q[8];
  __m256i scale[8];
  __m256i scales16;
  float d;
};

// The four 32-code chunks of one half (128 codes) of a Q6_K block: from l0 and l1 (its 64 bytes
// of low nibbles, as two vectors) and hb (its 32 bytes of high bit pairs), each code's low 4
// bits and high 2 bits. V is a vector of 16-bit lanes (the shifts stay within them; the masks
// drop what crosses a byte); the inputs and outputs are any vector type of V's size, so the
// same code serves 256-bit rows and 512-bit ones holding a 256-bit row in both halves.
using U16x16 = uint16_t __attribute__((vector_size(32)));
template <class V, class R>
inline void Q6Chunks(R l0r, R l1r, R hbr, R* q) {
  const V l0 = std::bit_cast<V>(l0r), l1 = std::bit_cast<V>(l1r), hb = std::bit_cast<V>(hbr);
  const V low = V{} + 0x0f0f, two = V{} + 0x3030;
  const V chunks[4] = {(l0 & low) | ((hb << 4) & two), (l1 & low) | ((hb << 2) & two),
                       ((l0 >> 4) & low) | (hb & two), ((l1 >> 4) & low) | ((hb >> 2) & two)};
  for (int k = 0; k < 4; ++k) q[k] = std::bit_cast<R>(chunks[k]);
}

struct Q6_KT {
  static constexpr int64_t kBlock = 256, kW = 210, kA = 292;
  static constexpr bool kTail = false;
  using W = Q6W;
  using A = Q8KA;
  static void Decode(const uint8_t* p, W& w) {
#pragma GCC unroll 2
    for (int h = 0; h < 2; ++h) {
      Q6Chunks<U16x16>(Load256(p + 64 * h), Load256(p + 64 * h + 32), Load256(p + 128 + 32 * h),
                       w.q + 4 * h);
    }
    const __m128i sc8 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 192));
    w.scales16 = _mm256_cvtepi8_epi16(sc8);
    // Chunk t takes scale 2t in its low 8 lanes and 2t + 1 in its high 8: words of the low half
    // of scales16 for t < 4, of its high half after.
    const __m256i lowTwice = _mm256_permute4x64_epi64(w.scales16, 0x44);
    const __m256i highTwice = _mm256_permute4x64_epi64(w.scales16, 0xEE);
#pragma GCC unroll 8
    for (int t = 0; t < 8; ++t) {
      const char a0 = static_cast<char>(4 * (t % 4)), a1 = static_cast<char>(a0 + 1);
      const char b0 = static_cast<char>(a0 + 2), b1 = static_cast<char>(a0 + 3);
      const __m256i spread =
          _mm256_setr_epi8(a0, a1, a0, a1, a0, a1, a0, a1, a0, a1, a0, a1, a0, a1, a0, a1, b0, b1,
                           b0, b1, b0, b1, b0, b1, b0, b1, b0, b1, b0, b1, b0, b1);
      w.scale[t] = _mm256_shuffle_epi8(t < 4 ? lowTwice : highTwice, spread);
    }
    w.d = HalfAt(p + 208);
  }
  static void Load(const uint8_t* p, A& a) { LoadQ8KA(p, a); }
  static void Pair(const W& w, const A& a, __m256& acc) {
    __m256i isum = _mm256_setzero_si256();
#pragma GCC unroll 8
    for (int t = 0; t < 8; ++t) {
      const __m256i prod = _mm256_maddubs_epi16(w.q[t], Load256(a.q + 32 * t));
      isum = _mm256_add_epi32(isum, _mm256_madd_epi16(prod, w.scale[t]));
    }
    const __m256i offset = _mm256_slli_epi32(_mm256_madd_epi16(a.bsums, w.scales16), 5);
    isum = _mm256_sub_epi32(isum, offset);
    acc = _mm256_fmadd_ps(_mm256_set1_ps(w.d * a.d), _mm256_cvtepi32_ps(isum), acc);
  }
};

struct Q8KW {
  __m256i u[8];
  __m256i s[8];
  float d;
};

struct Q8_KT {
  static constexpr int64_t kBlock = 256, kW = 292, kA = 292;
  static constexpr bool kTail = false;
  using W = Q8KW;
  using A = Q8KA;
  static void Decode(const uint8_t* p, W& w) {
#pragma GCC unroll 8
    for (int t = 0; t < 8; ++t) {
      w.s[t] = Load256(p + 4 + 32 * t);
      w.u[t] = _mm256_sign_epi8(w.s[t], w.s[t]);
    }
    w.d = LoadF32(p);
  }
  static void Load(const uint8_t* p, A& a) { LoadQ8KA(p, a); }
  static void Pair(const W& w, const A& a, __m256& acc) {
    __m256i isum = _mm256_setzero_si256();
#pragma GCC unroll 8
    for (int t = 0; t < 8; ++t) {
      const __m256i av = _mm256_sign_epi8(Load256(a.q + 32 * t), w.s[t]);
      isum = _mm256_add_epi32(isum, DotU8I8(w.u[t], av));
    }
    acc = _mm256_fmadd_ps(_mm256_set1_ps(w.d * a.d), _mm256_cvtepi32_ps(isum), acc);
  }
};

// ---- The tile ----

// How far ahead of its reads a one-row tile asks for each weight row (a hint: prefetching past
// the end of a row or mapping does not fault).
constexpr int64_t kPrefetchBytes = 2048;

template <class T, int RW, int RA>
void TileOf(int64_t n, const uint8_t* const* w, const uint8_t* const* a, float* out) {
  const int64_t blocks = n / T::kBlock;
  __m256 acc[RW * RA];
#pragma GCC unroll 16
  for (int k = 0; k < RW * RA; ++k) acc[k] = _mm256_setzero_ps();
  for (int64_t b = 0; b < blocks; ++b) {
    if constexpr (RA == 1) {
      // One activation row: each weight block is paired as soon as it is decoded, so only one
      // decoded block is live at a time.
      typename T::A ad;
      T::Load(a[0] + b * T::kA, ad);
#pragma GCC unroll 4
      for (int i = 0; i < RW; ++i) {
        typename T::W wd;
        // The K-quants' tiles are bound by their decoding, not by memory: no hint there.
        if constexpr (T::kBlock < 256) {
          _mm_prefetch(reinterpret_cast<const char*>(w[i] + b * T::kW + kPrefetchBytes),
                       _MM_HINT_T0);
        }
        T::Decode(w[i] + b * T::kW, wd);
        T::Pair(wd, ad, acc[i]);
      }
    } else {
      typename T::W wd[RW];
#pragma GCC unroll 4
      for (int i = 0; i < RW; ++i) T::Decode(w[i] + b * T::kW, wd[i]);
#pragma GCC unroll 8
      for (int j = 0; j < RA; ++j) {
        typename T::A ad;
        T::Load(a[j] + b * T::kA, ad);
#pragma GCC unroll 4
        for (int i = 0; i < RW; ++i) T::Pair(wd[i], ad, acc[i * RA + j]);
      }
    }
  }
  for (int i = 0; i < RW; ++i) {
    for (int j = 0; j < RA; ++j) {
      float sum = HorizontalSum(acc[i * RA + j]);
      if constexpr (T::kTail) {
        const float* x = reinterpret_cast<const float*>(a[j]);
        for (int64_t e = blocks * T::kBlock; e < n; ++e) sum += T::Element(w[i], e) * x[e];
      }
      out[i * RA + j] = sum;
    }
  }
}

template <class T>
float DotOf(int64_t n, const void* w, const void* a) {
  const uint8_t* wp = static_cast<const uint8_t*>(w);
  const uint8_t* ap = static_cast<const uint8_t*>(a);
  float out;
  TileOf<T, 1, 1>(n, &wp, &ap, &out);
  return out;
}

// ---- Q8_0 and Q5_0: summed block by block ----
//
// Per block in row order: the exact integer sum of the 32 code products, converted to float, one
// fused multiply-add with the product of the two scales into a single float sum (quant.cpp's
// scalar dots do the same). The AVX-512 tiles put one output element in each lane instead.

inline float FusedStep(int32_t isum, float d, float sum) {
  return _mm_cvtss_f32(
      _mm_fmadd_ss(_mm_cvtsi32_ss(_mm_setzero_ps(), isum), _mm_set_ss(d), _mm_set_ss(sum)));
}

template <class T>
float BlockDotOf(int64_t n, const void* w, const void* a) {
  const uint8_t* pw = static_cast<const uint8_t*>(w);
  const uint8_t* pa = static_cast<const uint8_t*>(a);
  float sum = 0.0f;
  for (int64_t b = 0; b < n / 32; ++b) {
    typename T::W wd;
    T::Decode(pw + b * T::kW, wd);
    Q8A ad;
    LoadQ8A(pa + b * T::kA, ad);
    const int32_t isum = HorizontalSumI32(DotU8I8(wd.u, _mm256_sign_epi8(ad.q, wd.s)));
    sum = FusedStep(isum, wd.d * ad.d, sum);
  }
  return sum;
}

// The tiles hold 8 weight rows, one per lane, as the AVX-512 ones hold 16: per block, each row's
// signed codes (T::Decode) are transposed into 8 registers s[k] (lane l: codes 4k..4k+3 of row
// l) and their magnitudes u[k]; each activation row's codes 4k..4k+3 are broadcast to every lane
// and given the signs of s[k], so that vpmaddubsw and vpmaddwd sum exact products.

constexpr int kRows8 = 8;
// A decoded block of 8 rows: s[0..7], u[0..7], then the 8 scales as floats.
constexpr int64_t kDecoded8 = 16 * 32 + 32;

// Transposes the 8 x 8 matrix of 32-bit lanes r[i] (row i) in place: r[k] lane i = old r[i] lane k.
inline void Transpose8(__m256i* r) {
  __m256i t[8], u[8];
  for (int i = 0; i < 8; i += 2) {
    t[i] = _mm256_unpacklo_epi32(r[i], r[i + 1]);
    t[i + 1] = _mm256_unpackhi_epi32(r[i], r[i + 1]);
  }
  for (int i = 0; i < 8; i += 4) {
    u[i] = _mm256_unpacklo_epi64(t[i], t[i + 2]);
    u[i + 1] = _mm256_unpackhi_epi64(t[i], t[i + 2]);
    u[i + 2] = _mm256_unpacklo_epi64(t[i + 1], t[i + 3]);
    u[i + 3] = _mm256_unpackhi_epi64(t[i + 1], t[i + 3]);
  }
  for (int k = 0; k < 4; ++k) {
    r[k] = _mm256_permute2x128_si256(u[k], u[k + 4], 0x20);
    r[k + 4] = _mm256_permute2x128_si256(u[k], u[k + 4], 0x31);
  }
}

// The block at byte `at` of the 8 rows w[i], decoded into out (kDecoded8 bytes, 32-aligned).
template <class T>
inline void Decode8(const uint8_t* const* w, int64_t at, uint8_t* out) {
  __m256i r[kRows8];
#pragma GCC unroll 8
  for (int i = 0; i < kRows8; ++i) {
    typename T::W wd;
    T::Decode(w[i] + at, wd);
    r[i] = wd.s;
    reinterpret_cast<volatile float*>(out + 512)[i] = wd.d;
  }
  Transpose8(r);
#pragma GCC unroll 8
  for (int k = 0; k < 8; ++k) {
    _mm256_store_si256(reinterpret_cast<__m256i*>(out + 32 * k), r[k]);
    _mm256_store_si256(reinterpret_cast<__m256i*>(out + 256 + 32 * k), _mm256_abs_epi8(r[k]));
  }
}

// One decoded block (d) against RA activation rows a[j] (Q8_0): acc[j] += for each.
template <int RA>
inline void PairBlock8(int64_t b, const uint8_t* d, const uint8_t* const* a, __m256* acc) {
  __m256i sums[RA];
#pragma GCC unroll 8
  for (int j = 0; j < RA; ++j) sums[j] = _mm256_setzero_si256();
#pragma GCC unroll 8
  for (int k = 0; k < 8; ++k) {
    const __m256i s = _mm256_load_si256(reinterpret_cast<const __m256i*>(d + 32 * k));
    const __m256i u = _mm256_load_si256(reinterpret_cast<const __m256i*>(d + 256 + 32 * k));
#pragma GCC unroll 8
    for (int j = 0; j < RA; ++j) {
      const __m256i x = _mm256_set1_epi32(static_cast<int32_t>(LoadU32(a[j] + b * 34 + 2 + 4 * k)));
      sums[j] = _mm256_add_epi32(sums[j], DotU8I8(u, _mm256_sign_epi8(x, s)));
    }
  }
  const __m256 dw = _mm256_load_ps(reinterpret_cast<const float*>(d + 512));
#pragma GCC unroll 8
  for (int j = 0; j < RA; ++j) {
    acc[j] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(sums[j]),
                             _mm256_mul_ps(dw, _mm256_set1_ps(HalfAt(a[j] + b * 34))), acc[j]);
  }
}

// A row tile's accumulators (acc[j]: activation row j, one weight row per lane) into its
// outputs, by activation row (Tile::byActivationRow): out[j * lanes + i].
template <int RA, class V>
inline void StoreLanes(const V* acc, float* out) {
  for (int j = 0; j < RA; ++j)
    std::memcpy(out + j * (sizeof(V) / sizeof(float)), &acc[j], sizeof(V));
}

// 8 weight rows times RA activation rows, decoding a few blocks at a time onto the stack.
template <class T, int RA>
void RowTile8(int64_t n, const uint8_t* const* w, const uint8_t* const* a, float* out) {
  constexpr int64_t kChunk8 = 4;
  const int64_t blocks = n / 32;
  const int64_t nextTile = kRows8 * (w[1] - w[0]);  // row l to row l + 8
  __m256 acc[RA];
  for (int j = 0; j < RA; ++j) acc[j] = _mm256_setzero_ps();
  alignas(32) uint8_t buf[kChunk8 * kDecoded8];
  for (int64_t b0 = 0; b0 < blocks; b0 += kChunk8) {
    const int64_t count = std::min(kChunk8, blocks - b0);
    for (int64_t c = 0; c < count; ++c) {
      const int64_t at = (b0 + c) * T::kW;
      for (int l = 0; l < kRows8; ++l) {
        _mm_prefetch(reinterpret_cast<const char*>(w[l] + at + nextTile), _MM_HINT_T1);
      }
      Decode8<T>(w, at, buf + c * kDecoded8);
    }
    for (int64_t c = 0; c < count; ++c) PairBlock8<RA>(b0 + c, buf + c * kDecoded8, a, acc);
  }
  StoreLanes<RA>(acc, out);
}

template <class T>
size_t Decoded8Bytes(int64_t n) {
  return static_cast<size_t>(n / 32 * kDecoded8);
}

template <class T>
void DecodeRows8(int64_t n, const uint8_t* const* w, uint8_t* out) {
  for (int64_t b = 0; b < n / 32; ++b) Decode8<T>(w, b * T::kW, out + b * kDecoded8);
}

// Decoded rows (w[0], from DecodeRows8) times RA activation rows.
template <int RA>
void DecodedTile8(int64_t n, const uint8_t* const* w, const uint8_t* const* a, float* out) {
  __m256 acc[RA];
  for (int j = 0; j < RA; ++j) acc[j] = _mm256_setzero_ps();
  for (int64_t b = 0; b < n / 32; ++b) PairBlock8<RA>(b, w[0] + b * kDecoded8, a, acc);
  StoreLanes<RA>(acc, out);
}

template <class T>
constexpr VectorTiles kBlockTiles = {
    .vector = {.rw = kRows8, .ra = 1, .fn = RowTile8<T, 1>, .byActivationRow = true},
    .matrix = {{.rw = kRows8, .ra = 2, .fn = RowTile8<T, 2>, .byActivationRow = true},
               {.rw = kRows8, .ra = 4, .fn = RowTile8<T, 4>, .byActivationRow = true}},
    .decode = DecodeRows8<T>,
    .decodedBytes = Decoded8Bytes<T>,
    .decoded = {.rw = kRows8, .ra = 4, .fn = DecodedTile8<4>, .byActivationRow = true},
};

template <class T>
constexpr VectorTiles kTiles = {
    .vector = {.rw = 4, .ra = 1, .fn = TileOf<T, 4, 1>},
    // Up to 8 activation rows in one pass: each weight block decoded once for all of them (for
    // the 32-element types this halves the weight reads; the K-quants are bound by decoding).
    .matrix = {{.rw = 2, .ra = 4, .fn = TileOf<T, 2, 4>},
               {.rw = 1, .ra = 8, .fn = TileOf<T, 1, 8>}},
};

}  // namespace
}  // namespace tw::kernels::detail
