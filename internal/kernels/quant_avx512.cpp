// The AVX-512 (VNNI) matrix-product tiles of Q8_0, Q5_0 and Q4_0 (the types whose codes pair
// with Q8_0 activation blocks) and of the float types; the K-quants' are in quant_avx512_k.cpp.
// This file is compiled with AVX-512 F,
// BW, VL and VNNI enabled; nothing here runs unless ActiveSimd() is AVX512.
//
// Q8_0 and Q5_0: the row tiles below (one weight row per lane) give the bits of the scalar and
// AVX2 dots, which sum block by block (quant.cpp).
//
// Q4_0 keeps the pair tiles: they give exactly the bits of its AVX2 tiles (quant_avx2.cpp): per
// output element, for each block in row order, the block's 8 exact int32 lane sums (lane l:
// elements 4l..4l+3) converted to float, one fused multiply-add with the product of the two
// block scales into an 8-lane accumulator, and at the end the same fixed-order sum of the 8
// lanes. A 16-lane register holds two activation rows' accumulators side by side (lanes 0..7 and
// 8..15), so the activation rows are packed in pairs first: per block, both rows' 32 codes, both
// scales spread over their 8 lanes, and the starting value of the integer sums (below). The
// weight block is broadcast to both halves and one vpdpbusd (unsigned x signed bytes, four
// products into each int32 lane, exact) serves both rows. The weight codes are made unsigned by
// their offset c (8 for Q4_0, as stored); the offset's share c * sum(a) is the negated starting
// value, so every lane ends holding exactly sum(q * a) over its four elements.

#include <immintrin.h>

#include <algorithm>
#include <array>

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

// 16 bytes of packed nibbles as the 32 codes (low nibbles, then high), in both halves.
inline __m512i Nibbles(const uint8_t* p) {
  const __m512i v = _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  // Shift the 16-bit lanes of 128-bit quarters 1 and 3 (the high nibbles) right by 4.
  const __m512i shifted = _mm512_mask_srli_epi16(v, 0xFF00FF00u, v, 4);
  return _mm512_and_si512(shifted, _mm512_set1_epi8(0x0f));
}

// Q4_0: block bytes, the code offset, and one block's 32 unsigned codes q + offset (in one
// 256-bit register, and in both halves of a 512-bit one).
struct Q4_0Z {
  static constexpr int64_t kW = 18;
  static constexpr uint8_t kOffset = 8;
  static __m256i Codes256(const uint8_t* p) { return SplitNibbles(p + 2); }
  static __m512i Codes(const uint8_t* p) { return Nibbles(p + 2); }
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

// ---- Q8_0 and Q5_0: one weight row per lane ----
//
// These types are summed block by block (quant.cpp): per block, the exact integer sum of its 32
// products, converted to float, one fused multiply-add with the product of the two scales into
// one float sum. A tile holds 16 weight rows, one per lane of a 16-lane register, so every
// instruction does the work of 16 output elements and no lanes are ever added together.
//
// Per block, the 16 rows' codes are loaded as 8 registers q[k] (lane l: codes 4k..4k+3 of row
// l, made unsigned by the type's offset c), then for each activation row 8 vpdpbusd, each with
// the activation's 4 signed codes 4k..4k+3 broadcast to every lane, add up the block's products
// in int32 (exact), starting from -c * sum(a) so that the offset's share cancels.

constexpr int kRowLanes = 16;

// The permutex2var indices of SwapBit: lane e takes lane e & ~m (low) or e | m (high), of the
// second vector where bit m of e is set.
constexpr std::array<int32_t, 16> SwapIndex(int m, bool high) {
  std::array<int32_t, 16> v{};
  for (int e = 0; e < 16; ++e) v[e] = (e & m ? 16 : 0) + (high ? (e | m) : (e & ~m));
  return v;
}

// One stage of a transpose of 32-bit lanes: for vectors x and y that differ in bit `bit` of
// their index, swap that bit of the index with bit `bit` of the lane. Lane e of the first result
// takes lane e & ~m of x (bit clear in e) or of y (bit set); the second lane e | m.
template <int bit>
inline void SwapBit(__m512i& x, __m512i& y) {
  alignas(64) static constexpr std::array<int32_t, 16> lo = SwapIndex(1 << bit, false);
  alignas(64) static constexpr std::array<int32_t, 16> hi = SwapIndex(1 << bit, true);
  const __m512i a = _mm512_permutex2var_epi32(x, _mm512_load_si512(lo.data()), y);
  const __m512i b = _mm512_permutex2var_epi32(x, _mm512_load_si512(hi.data()), y);
  x = a;
  y = b;
}

// The halves in the low 16 bits of each lane, as floats (exact).
inline __m512 LowHalves(__m512i v) { return _mm512_cvtph_ps(_mm512_cvtepi32_epi16(v)); }

// Quarter c (16 bytes) of the result: the 16 bytes at `at` of row g + 4c.
inline __m512i Quarters(const uint8_t* const* w, int64_t at, int g) {
  auto load = [&](int row) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(w[row] + at));
  };
  __m512i v = _mm512_castsi128_si512(load(g));
  v = _mm512_inserti32x4(v, load(g + 4), 1);
  v = _mm512_inserti32x4(v, load(g + 8), 2);
  return _mm512_inserti32x4(v, load(g + 12), 3);
}

struct Q8_0R {
  static constexpr int64_t kW = 34;
  static constexpr int32_t kOffset = 128;
  // q[k], lane l: codes 4k..4k+3 of row l at block offset `at`, plus 128; and the 16 scales.
  static void Codes(const uint8_t* const* w, int64_t at, __m512i* q, __m512* d) {
    // The scales: the first dword of each block's first 16 bytes, as Q5_0R reads them.
    {
      const __m512i s0 = _mm512_unpacklo_epi32(Quarters(w, at, 0), Quarters(w, at, 1));
      const __m512i s2 = _mm512_unpacklo_epi32(Quarters(w, at, 2), Quarters(w, at, 3));
      *d = LowHalves(_mm512_unpacklo_epi64(s0, s2));
    }
    // z[p] holds rows p and p + 8 (8 dwords each): lane 8h + k is dword k of row p + 8h. Three
    // stages swap the lane's bits k with the index bits p, leaving lane p + 8h of q[k] with row
    // p + 8h: lane l holds row l.
#pragma GCC unroll 8
    for (int p = 0; p < 8; ++p) {
      q[p] = _mm512_inserti64x4(_mm512_castsi256_si512(Load256(w[p] + at + 2)),
                                Load256(w[p + 8] + at + 2), 1);
    }
#pragma GCC unroll 4
    for (int p = 0; p < 8; p += 2) SwapBit<0>(q[p], q[p + 1]);
#pragma GCC unroll 4
    for (int p : {0, 1, 4, 5}) SwapBit<1>(q[p], q[p + 2]);
#pragma GCC unroll 4
    for (int p = 0; p < 4; ++p) SwapBit<2>(q[p], q[p + 4]);
#pragma GCC unroll 8
    for (int k = 0; k < 8; ++k) {
      q[k] = _mm512_xor_si512(q[k], _mm512_set1_epi8(static_cast<char>(0x80)));
    }
  }
};

// Bit m of x (m < 4) as bit 4 of byte m: a code's fifth bit.
constexpr int32_t SpreadFifth(int x) {
  int32_t v = 0;
  for (int m = 0; m < 4; ++m) v |= ((x >> m) & 1) << (8 * m + 4);
  return v;
}

struct Q5_0R {
  static constexpr int64_t kW = 22;
  static constexpr int32_t kOffset = 16;
  // The fifth bits of codes s..s+3 (bits s..s+3 of each lane's 32 in h) on their bytes: vpermd
  // reads only the low 4 bits of each index.
  static __m512i Fifth(__m512i h, unsigned s) {
    const __m512i table =
        _mm512_set_epi32(SpreadFifth(15), SpreadFifth(14), SpreadFifth(13), SpreadFifth(12),
                         SpreadFifth(11), SpreadFifth(10), SpreadFifth(9), SpreadFifth(8),
                         SpreadFifth(7), SpreadFifth(6), SpreadFifth(5), SpreadFifth(4),
                         SpreadFifth(3), SpreadFifth(2), SpreadFifth(1), SpreadFifth(0));
    return _mm512_permutexvar_epi32(_mm512_srli_epi32(h, s), table);
  }
  // q[k] as for Q8_0 (codes plus 16, as stored) and the 16 scales.
  static void Codes(const uint8_t* const* w, int64_t at, __m512i* q, __m512* d) {
    // n[g] holds rows g, g + 4, g + 8, g + 12: the 16 nibble bytes of each, and f[g] the first 16
    // bytes of each block (scale, fifth bits, ...); a 4 x 4 transpose within each 128-bit quarter
    // leaves lane 4c + g = row g + 4c of n[k] holding the row's dword k.
    __m512i n[4], f[4];
#pragma GCC unroll 4
    for (int g = 0; g < 4; ++g) {
      n[g] = Quarters(w, at + 6, g);
      f[g] = Quarters(w, at, g);
    }
    const __m512i t0 = _mm512_unpacklo_epi32(n[0], n[1]), t1 = _mm512_unpackhi_epi32(n[0], n[1]);
    const __m512i t2 = _mm512_unpacklo_epi32(n[2], n[3]), t3 = _mm512_unpackhi_epi32(n[2], n[3]);
    n[0] = _mm512_unpacklo_epi64(t0, t2);
    n[1] = _mm512_unpackhi_epi64(t0, t2);
    n[2] = _mm512_unpacklo_epi64(t1, t3);
    n[3] = _mm512_unpackhi_epi64(t1, t3);
    // Bytes 0..3 and 4..7 of each block: the scale, then the 32 fifth bits at bytes 2..5.
    const __m512i s0 = _mm512_unpacklo_epi32(f[0], f[1]), s2 = _mm512_unpacklo_epi32(f[2], f[3]);
    const __m512i d0 = _mm512_unpacklo_epi64(s0, s2), d1 = _mm512_unpackhi_epi64(s0, s2);
    const __m512i h = _mm512_or_si512(_mm512_srli_epi32(d0, 16), _mm512_slli_epi32(d1, 16));
    *d = LowHalves(d0);
    const __m512i low = _mm512_set1_epi8(0x0f);
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) {
      // Bytes 4k..4k+3: low nibbles are codes 4k.., high nibbles codes 16 + 4k..
      q[k] = _mm512_ternarylogic_epi32(n[k], low, Fifth(h, 4 * k), 0xEA);  // (a & b) | c
      q[k + 4] =
          _mm512_ternarylogic_epi32(_mm512_srli_epi32(n[k], 4), low, Fifth(h, 16 + 4 * k), 0xEA);
    }
  }
};

// One activation row of Q8_0 blocks, as RowPack reads it.
struct RowAct {
  const uint8_t* p;
  const uint8_t* Codes(int64_t b) const { return p + b * kActBlock + 2; }
  float Scale(int64_t b) const { return HalfAt(p + b * kActBlock); }
  int32_t Start(int64_t b, int32_t offset) const {
    const __m256i sums =
        _mm256_dpbusd_epi32(_mm256_setzero_si256(), _mm256_set1_epi8(1), Load256(Codes(b)));
    return -offset * HorizontalSumI32(sums);
  }
};

// A packed pair of activation rows for the row tiles: per block, both rows' 32 codes, both
// scales as floats and both starting sums -c * sum(a).
constexpr int64_t kRowPairBlock = 80;

struct PairAct {
  const uint8_t* p;
  int half;  // 0 or 1: which row of the pair
  const uint8_t* Codes(int64_t b) const { return p + b * kRowPairBlock + 32 * half; }
  float Scale(int64_t b) const { return LoadF32(p + b * kRowPairBlock + 64 + 4 * half); }
  int32_t Start(int64_t b, int32_t) const {
    return static_cast<int32_t>(LoadU32(p + b * kRowPairBlock + 72 + 4 * half));
  }
};

template <class T>
size_t RowPairBytes(int64_t n) {
  return static_cast<size_t>(n / 32 * kRowPairBlock);
}

template <class T>
void RowPack(const uint8_t* first, const uint8_t* second, int64_t n, uint8_t* out) {
  for (int64_t b = 0; b < n / 32; ++b) {
    uint8_t* o = out + b * kRowPairBlock;
    const RowAct rows[2] = {{first}, {second}};
    for (int h = 0; h < 2; ++h) {
      std::memcpy(o + 32 * h, rows[h].Codes(b), 32);
      StoreF32(o + 64 + 4 * h, rows[h].Scale(b));
      StoreU32(o + 72 + 4 * h, static_cast<uint32_t>(rows[h].Start(b, T::kOffset)));
    }
  }
}

// How far ahead of its reads a row tile asks for the weights, in bytes of all 16 rows together.
// The tile reads its rows side by side, so for the short rows of small models the bytes ahead
// are mostly in the next tile's rows (row l + 16 follows row l + 15 in the matrix): past the end
// of its rows the tile asks for the next tile's.
constexpr int64_t kRowPrefetchBytes = 4096;

// Block b of the 16 weight rows w[l]: q[k] and the 16 scales as T::Codes gives them. Asks for
// the next tile's rows (row l + 16 follows row l + 15) one tile ahead, into L2, about once per
// cache line of each row.
template <class T>
inline void ReadBlock(const uint8_t* const* w, int64_t b, int64_t nextTile, __m512i* q,
                      __m512& dw) {
  // The row pointers are read from memory where they are used: kept in registers, 16 of them
  // crowd out the rest and get parked in vector registers.
  asm("" : "+r"(w));
  constexpr int64_t kPrefetchEvery = std::max<int64_t>(1, 64 / T::kW);
  if (b % kPrefetchEvery == 0) {
#pragma GCC unroll 16
    for (int l = 0; l < kRowLanes; ++l) {
      _mm_prefetch(reinterpret_cast<const char*>(w[l] + b * T::kW + nextTile), _MM_HINT_T1);
    }
  }
  T::Codes(w, b * T::kW, q, &dw);
}

// One block of 16 weight rows (q, dw) against RA activation rows: acc[j] += for act[j].
template <int RA, class Act>
inline void PairBlock(int64_t b, const __m512i* q, __m512 dw, const Act* act, int32_t offset,
                      __m512* acc) {
#pragma GCC unroll 8
  for (int j = 0; j < RA; ++j) {
    const uint8_t* a = act[j].Codes(b);
    __m512i s = _mm512_set1_epi32(act[j].Start(b, offset));
#pragma GCC unroll 8
    for (int k = 0; k < 8; ++k) {
      s = _mm512_dpbusd_epi32(s, q[k], _mm512_set1_epi32(static_cast<int32_t>(LoadU32(a + 4 * k))));
    }
    acc[j] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(s),
                             _mm512_mul_ps(dw, _mm512_set1_ps(act[j].Scale(b))), acc[j]);
  }
}

// 16 weight rows times RA activation rows (act[j]): out[j * 16 + i].
template <class T, int RA, class Act>
void RowTileOf(int64_t n, const uint8_t* const* w, const Act* act, float* out) {
  __m512 acc[RA];
#pragma GCC unroll 8
  for (int j = 0; j < RA; ++j) acc[j] = _mm512_setzero_ps();
  const int64_t nextTile = kRowLanes * (w[1] - w[0]);
  for (int64_t b = 0; b < n / 32; ++b) {
    __m512i q[8];
    __m512 dw;
    ReadBlock<T>(w, b, nextTile, q, dw);
    PairBlock<RA>(b, q, dw, act, T::kOffset, acc);
  }
  StoreLanes<RA>(acc, out);
}

// One packed activation row (a pair of the row with itself).
template <class T>
void RowVectorTile(int64_t n, const uint8_t* const* w, const uint8_t* const* a, float* out) {
  const PairAct act{a[0], 0};
  RowTileOf<T, 1>(n, w, &act, out);
}

// RP packed pairs: 2 * RP activation rows.
template <class T, int RP>
void RowMatrixTile(int64_t n, const uint8_t* const* w, const uint8_t* const* a, float* out) {
  PairAct act[2 * RP];
  for (int j = 0; j < 2 * RP; ++j) act[j] = PairAct{a[j / 2], j % 2};
  RowTileOf<T, 2 * RP>(n, w, act, out);
}

// Decoded weights: per block, the 8 registers q[k] and then the 16 scales as floats.
constexpr int64_t kDecodedBlock = 9 * 64;

size_t DecodedBytes(int64_t n) { return static_cast<size_t>(n / 32 * kDecodedBlock); }

template <class T>
void DecodeRows(int64_t n, const uint8_t* const* w, uint8_t* out) {
  const int64_t nextTile = kRowLanes * (w[1] - w[0]);
  for (int64_t b = 0; b < n / 32; ++b) {
    __m512i q[8];
    __m512 dw;
    ReadBlock<T>(w, b, nextTile, q, dw);
    uint8_t* o = out + b * kDecodedBlock;
#pragma GCC unroll 8
    for (int k = 0; k < 8; ++k) _mm512_store_si512(o + 64 * k, q[k]);
    _mm512_store_ps(o + 512, dw);
  }
}

// Decoded weights (w[0], from DecodeRows) times RP packed pairs.
template <int RP>
void DecodedMatrixTile(int64_t n, const uint8_t* const* w, const uint8_t* const* a, float* out) {
  PairAct act[2 * RP];
  for (int j = 0; j < 2 * RP; ++j) act[j] = PairAct{a[j / 2], j % 2};
  __m512 acc[2 * RP];
#pragma GCC unroll 8
  for (int j = 0; j < 2 * RP; ++j) acc[j] = _mm512_setzero_ps();
  for (int64_t b = 0; b < n / 32; ++b) {
    const uint8_t* p = w[0] + b * kDecodedBlock;
    __m512i q[8];
#pragma GCC unroll 8
    for (int k = 0; k < 8; ++k) q[k] = _mm512_load_si512(p + 64 * k);
    PairBlock<2 * RP>(b, q, _mm512_load_ps(p + 512), act, 0, acc);
  }
  StoreLanes<2 * RP>(acc, out);
}

template <class T>
const VectorTiles* RowTilesOf() {
  static const VectorTiles tiles = {
      .vector = {.rw = kRowLanes, .ra = 1, .fn = RowVectorTile<T>, .byActivationRow = true},
      .matrix = {{.rw = kRowLanes, .ra = 2, .fn = RowMatrixTile<T, 1>, .byActivationRow = true},
                 {.rw = kRowLanes, .ra = 4, .fn = RowMatrixTile<T, 2>, .byActivationRow = true},
                 {.rw = kRowLanes, .ra = 8, .fn = RowMatrixTile<T, 4>, .byActivationRow = true}},
      .pack = RowPack<T>,
      .packedBytes = RowPairBytes<T>,
      .vectorPacked = true,
      .decode = DecodeRows<T>,
      .decodedBytes = DecodedBytes,
      .decoded = {.rw = kRowLanes, .ra = 8, .fn = DecodedMatrixTile<4>, .byActivationRow = true},
  };
  return &tiles;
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

// The weight rows a float tile reads, straight from the rows of type T: Weights(b, i) is block b
// of row i (8 weights as floats, in both halves), Element(e, i) its element e as a float.
template <class T>
struct FloatRows {
  const uint8_t* const* w;
  void Prefetch(int64_t) const {}
  __m512 Weights(int64_t b, int i) const { return T::Weights(w[i] + b * T::kW); }
  float Element(int64_t e, int i) const { return T::Element(w[i], e); }
};

// RW rows decoded once (FloatDecode) for every activation pair of a batch: per 8 elements, the
// RW rows' 8 floats one after the other; then the elements past the last multiple of 8, row by
// row. The loads need no conversion, and the tile reads one sequential stream.
template <int RW>
size_t FloatDecodedBytes(int64_t n) {
  return (static_cast<size_t>(RW * n) * sizeof(float) + 63) & ~size_t{63};
}

constexpr int64_t kDecodePrefetchBytes = 1024;

template <class T, int RW>
void FloatDecode(int64_t n, const uint8_t* const* w, uint8_t* out) {
  float* o = reinterpret_cast<float*>(out);
  const int64_t blocks = n / 8, tail = n - 8 * blocks;
  for (int64_t b = 0; b < blocks; ++b) {
#pragma GCC unroll 8
    for (int i = 0; i < RW; ++i) {
      if ((b * T::kW) % 64 == 0) {
        _mm_prefetch(reinterpret_cast<const char*>(w[i] + b * T::kW + kDecodePrefetchBytes),
                     _MM_HINT_T0);
      }
      _mm256_storeu_ps(o + 8 * (b * RW + i), _mm512_castps512_ps256(T::Weights(w[i] + b * T::kW)));
    }
  }
  for (int i = 0; i < RW; ++i) {
    for (int64_t e = 0; e < tail; ++e)
      o[8 * blocks * RW + i * tail + e] = T::Element(w[i], 8 * blocks + e);
  }
}

constexpr int64_t kDecodedPrefetchBytes = 1024;

template <int RW>
struct FloatDecoded {
  const float* p;
  int64_t n;
  __m512 Weights(int64_t b, int i) const {
    return _mm512_castpd_ps(_mm512_broadcast_f64x4(
        _mm256_loadu_pd(reinterpret_cast<const double*>(p + 8 * (b * RW + i)))));
  }
  // Asks for the weights `ahead` bytes past block b: the tile streams them from L2.
  void Prefetch(int64_t b) const {
    const char* q = reinterpret_cast<const char*>(p + 8 * RW * b) + kDecodedPrefetchBytes;
#pragma GCC unroll 8
    for (int l = 0; l < RW * 32; l += 64) _mm_prefetch(q + l, _MM_HINT_T0);
  }
  float Element(int64_t e, int i) const {
    const int64_t blocks = n / 8;
    return p[8 * blocks * RW + i * (n - 8 * blocks) + (e - 8 * blocks)];
  }
};

// HorizontalSums of the 8 accumulators v[k * stride] (k: weight row) at once, each addition
// the one HorizontalSums makes on the same lanes: out[k] is row k's first half, out[8 + k] its
// second. Each step adds the two halves of a pairing (128-bit quarters, then lanes 0, 2 with
// 1, 3, then lane 0 with 1) for two accumulators' results in one register.
inline void HorizontalSums8(const __m512* v, int stride, float* out) {
  __m512 s[4], t[2];
#pragma GCC unroll 4
  for (int k = 0; k < 4; ++k) {
    const __m512 x = v[2 * k * stride], y = v[(2 * k + 1) * stride];
    s[k] = _mm512_add_ps(_mm512_shuffle_f32x4(x, y, 0x88), _mm512_shuffle_f32x4(x, y, 0xDD));
  }
#pragma GCC unroll 2
  for (int k = 0; k < 2; ++k) {
    t[k] = _mm512_add_ps(_mm512_shuffle_ps(s[2 * k], s[2 * k + 1], 0x44),
                         _mm512_shuffle_ps(s[2 * k], s[2 * k + 1], 0xEE));
  }
  // Lanes: rows 0, 2, 4, 6 of the first half, the same of the second, then rows 1, 3, 5, 7.
  const __m512 r =
      _mm512_add_ps(_mm512_shuffle_ps(t[0], t[1], 0x88), _mm512_shuffle_ps(t[0], t[1], 0xDD));
  const __m512i order = _mm512_setr_epi32(0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15);
  _mm512_storeu_ps(out, _mm512_permutexvar_ps(order, r));
}

// RW weight rows times RP packed pairs (2 * RP activation rows), the weights from `rows`. Eight
// rows write their outputs by activation row, fewer by weight row.
template <int RW, int RP, class Rows>
void FloatTile(int64_t n, const Rows& rows, const uint8_t* const* a, float* out) {
  const int64_t blocks = n / 8, tail = n - 8 * blocks;
  __m512 acc[RW * RP];
#pragma GCC unroll 32
  for (int k = 0; k < RW * RP; ++k) acc[k] = _mm512_setzero_ps();
  for (int64_t b = 0; b < blocks; ++b) {
    rows.Prefetch(b);
    __m512 x[RP];
#pragma GCC unroll 8
    for (int j = 0; j < RP; ++j)
      x[j] = _mm512_loadu_ps(reinterpret_cast<const float*>(a[j]) + 16 * b);
#pragma GCC unroll 8
    for (int i = 0; i < RW; ++i) {
      const __m512 wv = rows.Weights(b, i);
#pragma GCC unroll 8
      for (int j = 0; j < RP; ++j) acc[i * RP + j] = _mm512_fmadd_ps(wv, x[j], acc[i * RP + j]);
    }
  }
  if constexpr (RW == 8) {
    // By activation row (out[r * 8 + i]), the 16 sums of a pair at once.
    for (int j = 0; j < RP; ++j) {
      HorizontalSums8(acc + j, RP, out + 16 * j);
      const float* rest = reinterpret_cast<const float*>(a[j]) + 16 * blocks;
      for (int i = 0; i < RW; ++i) {
        for (int64_t e = 0; e < tail; ++e) {
          const float we = rows.Element(8 * blocks + e, i);
          out[16 * j + i] += we * rest[e];
          out[16 * j + 8 + i] += we * rest[tail + e];
        }
      }
    }
    return;
  }
  for (int i = 0; i < RW; ++i) {
    for (int j = 0; j < RP; ++j) {
      const float* rest = reinterpret_cast<const float*>(a[j]) + 16 * blocks;
      const PairSums sums = HorizontalSums(acc[i * RP + j]);
      float first = sums.first, second = sums.second;
      for (int64_t e = 0; e < tail; ++e) {
        const float we = rows.Element(8 * blocks + e, i);
        first += we * rest[e];
        second += we * rest[tail + e];
      }
      out[i * 2 * RP + 2 * j] = first;
      out[i * 2 * RP + 2 * j + 1] = second;
    }
  }
}

template <class T, int RW, int RP>
void FloatMatrixTile(int64_t n, const uint8_t* const* w, const uint8_t* const* a, float* out) {
  FloatTile<RW, RP>(n, FloatRows<T>{w}, a, out);
}

template <int RW, int RP>
void FloatDecodedTile(int64_t n, const uint8_t* const* w, const uint8_t* const* a, float* out) {
  FloatTile<RW, RP>(n, FloatDecoded<RW>{reinterpret_cast<const float*>(w[0]), n}, a, out);
}

// The decoded tile's shape: 24 accumulators, the weights of 8 rows and 3 pairs' activations.
constexpr int kDecodedFloatRows = 8;
constexpr int kDecodedFloatPairs = 3;

template <class T>
const VectorTiles* FloatTilesOf(WeightType t) {
  static const VectorTiles tiles = {
      .vector = Avx2TilesFor(t)->vector,
      .matrix = {{.rw = 4, .ra = 2, .fn = FloatMatrixTile<T, 4, 1>},
                 {.rw = 4, .ra = 4, .fn = FloatMatrixTile<T, 4, 2>},
                 {.rw = 4, .ra = 8, .fn = FloatMatrixTile<T, 4, 4>}},
      .pack = FloatPack,
      .packedBytes = FloatPackedBytes,
      .decode = FloatDecode<T, kDecodedFloatRows>,
      .decodedBytes = FloatDecodedBytes<kDecodedFloatRows>,
      .decoded = {.rw = kDecodedFloatRows,
                  .ra = 2 * kDecodedFloatPairs,
                  .fn = FloatDecodedTile<kDecodedFloatRows, kDecodedFloatPairs>,
                  .byActivationRow = true},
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
      return RowTilesOf<Q5_0R>();
    case WeightType::Q8_0:
      return RowTilesOf<Q8_0R>();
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
