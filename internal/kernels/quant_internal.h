#pragma once
// Shared pieces of the kernel files: half and bfloat16 conversion, unaligned field access,
// rounding, and the per-type functions that quant.cpp (scalar) and quant_avx2.cpp (AVX2) define
// for the table in quant.cpp.
//
// Blocks are read through byte pointers and memcpy: rows come straight from a file mapping, and
// a block of 18 or 22 bytes sits at any alignment.

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "internal/kernels/quant.h"

// Functions compiled for AVX2 + FMA + F16C only; called only when ActiveSimd() says the CPU has
// them, so the rest of the binary stays baseline x86-64.
#define TW_AVX2 __attribute__((target("avx2,fma,f16c")))

namespace tw::kernels::detail {

// The helpers have internal linkage: the AVX2 files are compiled with AVX2 enabled, and a shared
// inline definition emitted there could otherwise be the copy the linker keeps for the baseline
// files too.
namespace {

inline uint16_t LoadU16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline uint32_t LoadU32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline int16_t LoadI16(const uint8_t* p) {
  int16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline float LoadF32(const uint8_t* p) {
  float v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void StoreU16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, sizeof v); }
inline void StoreU32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, sizeof v); }
inline void StoreI16(uint8_t* p, int16_t v) { std::memcpy(p, &v, sizeof v); }
inline void StoreF32(uint8_t* p, float v) { std::memcpy(p, &v, sizeof v); }

// IEEE half to float: exact for every half, NaN payloads kept.
inline float HalfToFloatBits(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000) << 16;
  const uint32_t exp = (h >> 10) & 0x1f;
  uint32_t mant = h & 0x3ff;
  uint32_t bits;
  if (exp == 0x1f) {
    bits = sign | 0x7f800000 | (mant << 13);
  } else if (exp != 0) {
    bits = sign | ((exp + 112) << 23) | (mant << 13);
  } else if (mant == 0) {
    bits = sign;
  } else {
    // Subnormal half: normalise the mantissa into a normal float.
    uint32_t e = 113;
    while ((mant & 0x400) == 0) {
      mant <<= 1;
      --e;
    }
    bits = sign | (e << 23) | ((mant & 0x3ff) << 13);
  }
  return std::bit_cast<float>(bits);
}

// Float to IEEE half, rounding to nearest even (as the F16C instruction does); overflow gives
// infinity, NaN stays a (quiet) NaN.
inline uint16_t FloatToHalfBits(float f) {
  const uint32_t x = std::bit_cast<uint32_t>(f);
  const uint16_t sign = static_cast<uint16_t>((x >> 16) & 0x8000);
  const uint32_t a = x & 0x7fffffff;
  if (a >= 0x7f800000) {
    return sign | 0x7c00 | (a > 0x7f800000 ? 0x200 | ((a >> 13) & 0x3ff) : 0);
  }
  if (a >= 0x477ff000) return sign | 0x7c00;  // rounds to 65536 or more
  if (a >= 0x38800000) {                      // a normal half
    uint32_t r = (a >> 13) - (112u << 10);
    const uint32_t rem = a & 0x1fff;
    if (rem > 0x1000 || (rem == 0x1000 && (r & 1))) ++r;
    return sign | static_cast<uint16_t>(r);
  }
  const uint32_t e = a >> 23;
  if (e < 102) return sign;  // below a quarter of the smallest subnormal
  const uint32_t mant = (a & 0x7fffff) | 0x800000;
  const uint32_t shift = 126 - e;  // 14..24
  uint32_t r = mant >> shift;
  const uint32_t rem = mant & ((1u << shift) - 1);
  const uint32_t half = 1u << (shift - 1);
  if (rem > half || (rem == half && (r & 1))) ++r;
  return sign | static_cast<uint16_t>(r);
}

inline float Bf16ToFloatBits(uint16_t h) {
  return std::bit_cast<float>(static_cast<uint32_t>(h) << 16);
}

// Float to bfloat16, rounding to nearest even; NaN stays a quiet NaN.
inline uint16_t FloatToBf16Bits(float f) {
  const uint32_t x = std::bit_cast<uint32_t>(f);
  if ((x & 0x7fffffff) > 0x7f800000) return static_cast<uint16_t>((x >> 16) | 0x40);
  return static_cast<uint16_t>((x + 0x7fff + ((x >> 16) & 1)) >> 16);
}

// round(v) clamped to [lo, hi]; NaN gives 0. Ties go away from zero.
inline int ClampRound(float v, int lo, int hi) {
  if (!(v == v)) return 0;
  const float r = std::round(v);
  if (r <= static_cast<float>(lo)) return lo;
  if (r >= static_cast<float>(hi)) return hi;
  return static_cast<int>(r);
}

// A block scale as stored: the half nearest d, clamped to the largest finite half so that huge
// inputs saturate instead of turning every value of the block into NaN (inf * 0).
inline uint16_t ScaleToHalf(float d) {
  constexpr float kMaxHalf = 65504.0f;
  if (!(d == d)) d = 0.0f;
  if (d > kMaxHalf) d = kMaxHalf;
  if (d < -kMaxHalf) d = -kMaxHalf;
  return FloatToHalfBits(d);
}

// The reciprocal used to quantise against a stored scale; 0 for a zero scale.
inline float Inverse(float d) { return d != 0.0f ? 1.0f / d : 0.0f; }

// The largest |x| of n values and the value that has it (NaN ignored).
struct Extreme {
  float amax = 0.0f;
  float value = 0.0f;
};
inline Extreme FindExtreme(const float* x, int n) {
  Extreme e;
  for (int i = 0; i < n; ++i) {
    const float a = std::fabs(x[i]);
    if (a > e.amax) {
      e.amax = a;
      e.value = x[i];
    }
  }
  return e;
}

}  // namespace

// Every row function takes n, a multiple of the type's block size; the dot products take the
// weight row first, then the activation row (of the type the table pairs with the weight type).
#define TW_DECLARE_TYPE(T)                                       \
  void Quantize##T(const float* src, void* dst, int64_t n);      \
  void Dequantize##T(const void* src, float* dst, int64_t n);    \
  float Dot##T##Scalar(int64_t n, const void* w, const void* a); \
  float Dot##T##Avx2(int64_t n, const void* w, const void* a);

TW_DECLARE_TYPE(F32)
TW_DECLARE_TYPE(F16)
TW_DECLARE_TYPE(BF16)
TW_DECLARE_TYPE(Q4_0)
TW_DECLARE_TYPE(Q4_1)
TW_DECLARE_TYPE(Q5_0)
TW_DECLARE_TYPE(Q5_1)
TW_DECLARE_TYPE(Q8_0)
TW_DECLARE_TYPE(Q4_K)
TW_DECLARE_TYPE(Q5_K)
TW_DECLARE_TYPE(Q6_K)
TW_DECLARE_TYPE(Q8_K)

#undef TW_DECLARE_TYPE

// The 8 six-bit scales and mins of a Q4_K / Q5_K super-block from its 12 packed bytes.
void UnpackScalesK(const uint8_t* packed, int* scales, int* mins);

// The AVX2 quantisers of Q8_0 and Q8_K activation rows: the bytes of QuantizeQ8_0 and
// QuantizeQ8_K.
void QuantizeQ8_0Avx2(const float* src, void* dst, int64_t n);
void QuantizeQ8_KAvx2(const float* src, void* dst, int64_t n);

// The AVX2 dot product of type t (t has a table entry).
DotFn Avx2DotFor(WeightType t);

// A tile of a vector matrix product: out[i * ra + j] = dot(n, w[i], a[j]) for i < rw, j < ra.
// Every element goes through the same operations, in the same order, as the type's AVX2 dot, so
// it is bit-identical to it whatever the tile's shape.
struct Tile {
  int rw = 0;
  int ra = 0;
  void (*fn)(int64_t n, const uint8_t* const* w, const uint8_t* const* a, float* out) = nullptr;
  // Set when fn writes its outputs by activation row instead: out[j * rw + i].
  bool byActivationRow = false;
};
// The most activation rows a matrix tile takes at once, and the most weight rows any tile takes.
inline constexpr int kMaxTileRows = 8;
inline constexpr int kMaxTileWeightRows = 16;
inline constexpr int kMatrixShapes = 3;
struct VectorTiles {
  Tile vector;  // for one activation row: several weight rows at once
  // For a batch: weight blocks reused across activation rows. The shapes in use come first, by
  // increasing ra (at most kMaxTileRows); the rest are unset (fn null). A group of activation
  // rows takes the first shape whose ra covers it, else the last shape, so a batch of up to the
  // last ra decodes each weight block once.
  Tile matrix[kMatrixShapes];
  // Set when the matrix tiles read the activation rows in pairs, each pair first packed by
  // `pack` (rows `first` and `second`, n elements each in the activation type, into
  // packedBytes(n) bytes): a matrix tile's a[j] then points to packed pair j, which holds its
  // rows 2j and 2j + 1, and its ra (even) still counts rows.
  void (*pack)(const uint8_t* first, const uint8_t* second, int64_t n, uint8_t* out) = nullptr;
  size_t (*packedBytes)(int64_t n) = nullptr;
  // Whether the vector tile reads its one activation row packed too (paired with itself).
  bool vectorPacked = false;
  // Optional, for batches of more than the last matrix shape's ra rows: `decode` writes the
  // decoded form of the `decoded` tile's rw weight rows w[i] (n elements each) into
  // decodedBytes(n) bytes at out (64-byte aligned), once for all the batch's activation rows;
  // the `decoded` tile then takes w[0] pointing there, and packed pairs as the matrix tiles do.
  void (*decode)(int64_t n, const uint8_t* const* w, uint8_t* out) = nullptr;
  size_t (*decodedBytes)(int64_t n) = nullptr;
  Tile decoded{};
};
// The AVX2 tiles of type t, or nullptr when it has none.
const VectorTiles* Avx2TilesFor(WeightType t);

// The AVX-512 (VNNI) tiles of type t (Q4_0, Q5_0, Q8_0, the K-quants and the float types), or
// nullptr for a type without them, which then uses its AVX2 ones. They give the same bits as the
// AVX2 tiles and dot products. Called only when ActiveSimd() is AVX512.
const VectorTiles* Avx512TilesFor(WeightType t);

// The AVX-512 (VNNI) tiles of the K-quants Q4_K, Q5_K and Q6_K, or nullptr for another type; the
// same contract as Avx512TilesFor, which hands those types to it.
const VectorTiles* Avx512KTilesFor(WeightType t);

// The best tiles of type t on this CPU (ActiveSimd()), or nullptr for the scalar dots.
const VectorTiles* BestTilesFor(WeightType t);

}  // namespace tw::kernels::detail
