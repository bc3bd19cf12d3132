// The scalar quantisers, dequantisers and reference dot products of every weight type, and the
// table that pairs them with the AVX2 versions.
//
// Block layouts, as GGUF files store them (little-endian; "half" is an IEEE binary16 bit pattern):
//   Q4_0  (32, 18 B): half d; u8 qs[16]            x[j] = d * ((qs[j] & 15) - 8), x[j+16] from >> 4
//   Q4_1  (32, 20 B): half d, m; u8 qs[16]         x = d * q + m
//   Q5_0  (32, 22 B): half d; u8 qh[4]; u8 qs[16]  q = nibble | bit j of qh << 4; x = d * (q - 16)
//   Q5_1  (32, 24 B): half d, m; u8 qh[4]; qs[16]  x = d * q + m
//   Q8_0  (32, 34 B): half d; i8 qs[32]            x = d * q
//   Q4_K (256, 144 B): half d, dmin; u8 scales[12]; u8 qs[128]
//        8 sub-blocks of 32 with a 6-bit scale sc and min m each: x = d * sc * q - dmin * m.
//        Chunk c (64 elements) is qs[32c .. 32c+32): its low nibbles are sub-block 2c, its high
//        nibbles sub-block 2c + 1.
//   Q5_K (256, 176 B): half d, dmin; u8 scales[12]; u8 qh[32]; u8 qs[128]
//        as Q4_K, plus bit 2c (low nibbles) or 2c + 1 (high nibbles) of qh[l] as bit 4 of q.
//   Q6_K (256, 210 B): u8 ql[128]; u8 qh[64]; i8 scales[16]; half d
//        16 sub-blocks of 16 with a signed 8-bit scale; x = d * sc * (q - 32), q of 6 bits.
//   Q8_K (256, 292 B): f32 d; i8 qs[256]; i16 bsums[16] (sums of each 16 qs)
// Q8_0 and Q5_0 rows are summed block by block, the same at every level (scalar, AVX2, AVX-512):
// for each block in row order, the exact integer sum of its 32 code products, converted to float,
// one fused multiply-add with the product of the two block scales (weight's times activation's)
// into a single float sum. The vector tiles can then put one output element in each lane.
// The 6-bit scales of Q4_K/Q5_K: for j < 4, sc = s[j] & 63 and m = s[j + 4] & 63; for j >= 4,
// sc = (s[j + 4] & 15) | (s[j - 4] >> 6) << 4 and m = (s[j + 4] >> 4) | (s[j] >> 6) << 4.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "internal/kernels/cpu.h"
#include "internal/kernels/quant_internal.h"

namespace tw::kernels::detail {
namespace {

const uint8_t* Bytes(const void* p) { return static_cast<const uint8_t*>(p); }
uint8_t* Bytes(void* p) { return static_cast<uint8_t*>(p); }

// ---- Q8_0 / Q8_K: the activation types ----

void QuantizeQ8_0Block(const float* x, uint8_t* out) {
  const float d = FindExtreme(x, 32).amax / 127.0f;
  const uint16_t dh = ScaleToHalf(d);
  const float inv = Inverse(HalfToFloatBits(dh));
  StoreU16(out, dh);
  for (int j = 0; j < 32; ++j) {
    out[2 + j] = static_cast<uint8_t>(static_cast<int8_t>(ClampRound(x[j] * inv, -127, 127)));
  }
}

}  // namespace

void QuantizeQ8_0(const float* src, void* dst, int64_t n) {
  for (int64_t b = 0; b < n / 32; ++b) QuantizeQ8_0Block(src + b * 32, Bytes(dst) + b * 34);
}

void DequantizeQ8_0(const void* src, float* dst, int64_t n) {
  for (int64_t b = 0; b < n / 32; ++b) {
    const uint8_t* p = Bytes(src) + b * 34;
    const float d = HalfToFloatBits(LoadU16(p));
    for (int j = 0; j < 32; ++j)
      dst[b * 32 + j] = d * static_cast<float>(static_cast<int8_t>(p[2 + j]));
  }
}

float DotQ8_0Scalar(int64_t n, const void* w, const void* a) {
  float sum = 0.0f;
  for (int64_t b = 0; b < n / 32; ++b) {
    const uint8_t* pw = Bytes(w) + b * 34;
    const uint8_t* pa = Bytes(a) + b * 34;
    int32_t isum = 0;
    for (int j = 0; j < 32; ++j) {
      isum += static_cast<int8_t>(pw[2 + j]) * static_cast<int8_t>(pa[2 + j]);
    }
    const float d = HalfToFloatBits(LoadU16(pw)) * HalfToFloatBits(LoadU16(pa));
    sum = std::fma(static_cast<float>(isum), d, sum);
  }
  return sum;
}

void QuantizeQ8_K(const float* src, void* dst, int64_t n) {
  for (int64_t b = 0; b < n / 256; ++b) {
    const float* x = src + b * 256;
    uint8_t* out = Bytes(dst) + b * 292;
    float d = FindExtreme(x, 256).amax / 127.0f;
    if (!std::isfinite(d)) d = 0.0f;
    const float inv = Inverse(d);
    StoreF32(out, d);
    for (int g = 0; g < 16; ++g) {
      int sum = 0;
      for (int j = 0; j < 16; ++j) {
        const int q = ClampRound(x[g * 16 + j] * inv, -127, 127);
        out[4 + g * 16 + j] = static_cast<uint8_t>(static_cast<int8_t>(q));
        sum += q;
      }
      StoreI16(out + 260 + 2 * g, static_cast<int16_t>(sum));
    }
  }
}

void DequantizeQ8_K(const void* src, float* dst, int64_t n) {
  for (int64_t b = 0; b < n / 256; ++b) {
    const uint8_t* p = Bytes(src) + b * 292;
    const float d = LoadF32(p);
    for (int j = 0; j < 256; ++j) {
      dst[b * 256 + j] = d * static_cast<float>(static_cast<int8_t>(p[4 + j]));
    }
  }
}

float DotQ8_KScalar(int64_t n, const void* w, const void* a) {
  float sum = 0.0f;
  for (int64_t b = 0; b < n / 256; ++b) {
    const uint8_t* pw = Bytes(w) + b * 292;
    const uint8_t* pa = Bytes(a) + b * 292;
    int32_t isum = 0;
    for (int j = 0; j < 256; ++j) {
      isum += static_cast<int8_t>(pw[4 + j]) * static_cast<int8_t>(pa[4 + j]);
    }
    sum += LoadF32(pw) * LoadF32(pa) * static_cast<float>(isum);
  }
  return sum;
}

// ---- F32, F16, BF16 (activations stay F32) ----

void QuantizeF32(const float* src, void* dst, int64_t n) {
  std::memcpy(dst, src, static_cast<size_t>(n) * sizeof(float));
}
void DequantizeF32(const void* src, float* dst, int64_t n) {
  std::memcpy(dst, src, static_cast<size_t>(n) * sizeof(float));
}
float DotF32Scalar(int64_t n, const void* w, const void* a) {
  float sum = 0.0f;
  for (int64_t i = 0; i < n; ++i)
    sum += LoadF32(Bytes(w) + 4 * i) * static_cast<const float*>(a)[i];
  return sum;
}

void QuantizeF16(const float* src, void* dst, int64_t n) {
  for (int64_t i = 0; i < n; ++i) StoreU16(Bytes(dst) + 2 * i, FloatToHalfBits(src[i]));
}
void DequantizeF16(const void* src, float* dst, int64_t n) {
  for (int64_t i = 0; i < n; ++i) dst[i] = HalfToFloatBits(LoadU16(Bytes(src) + 2 * i));
}
float DotF16Scalar(int64_t n, const void* w, const void* a) {
  float sum = 0.0f;
  for (int64_t i = 0; i < n; ++i) {
    sum += HalfToFloatBits(LoadU16(Bytes(w) + 2 * i)) * static_cast<const float*>(a)[i];
  }
  return sum;
}

void QuantizeBF16(const float* src, void* dst, int64_t n) {
  for (int64_t i = 0; i < n; ++i) StoreU16(Bytes(dst) + 2 * i, FloatToBf16Bits(src[i]));
}
void DequantizeBF16(const void* src, float* dst, int64_t n) {
  for (int64_t i = 0; i < n; ++i) dst[i] = Bf16ToFloatBits(LoadU16(Bytes(src) + 2 * i));
}
float DotBF16Scalar(int64_t n, const void* w, const void* a) {
  float sum = 0.0f;
  for (int64_t i = 0; i < n; ++i) {
    sum += Bf16ToFloatBits(LoadU16(Bytes(w) + 2 * i)) * static_cast<const float*>(a)[i];
  }
  return sum;
}

// ---- The 32-element types ----

namespace {

// The unsigned code of element j (0..31) of a 4-bit block whose nibbles start at qs.
inline int Nibble(const uint8_t* qs, int j) { return j < 16 ? qs[j] & 15 : qs[j - 16] >> 4; }
inline int HighBit(uint32_t qh, int j) { return static_cast<int>((qh >> j) & 1); }

// Packs 32 codes (each < 16) into 16 bytes of nibbles.
inline void PackNibbles(const int* q, uint8_t* qs) {
  for (int j = 0; j < 16; ++j) qs[j] = static_cast<uint8_t>(q[j] | (q[j + 16] << 4));
}
inline uint32_t PackHighBits(const int* q) {
  uint32_t qh = 0;
  for (int j = 0; j < 32; ++j) qh |= static_cast<uint32_t>((q[j] >> 4) & 1) << j;
  return qh;
}

// The symmetric types: d = (the value of largest magnitude) / -half, so that value maps to the
// code 0 and the range is used fully; q = round(x / d) + half.
void QuantizeSymmetric(const float* x, int half, int* q, uint16_t* dh) {
  const Extreme e = FindExtreme(x, 32);
  *dh = ScaleToHalf(e.value / static_cast<float>(-half));
  const float inv = Inverse(HalfToFloatBits(*dh));
  for (int j = 0; j < 32; ++j) q[j] = ClampRound(x[j] * inv, -half, half - 1) + half;
}

// The affine types: m = min, d = (max - min) / levels; q = round((x - m) / d).
void QuantizeAffine(const float* x, int levels, int* q, uint16_t* dh, uint16_t* mh) {
  float lo = 0.0f, hi = 0.0f;
  bool any = false;
  for (int j = 0; j < 32; ++j) {
    if (!(x[j] == x[j])) continue;
    if (!any || x[j] < lo) lo = x[j];
    if (!any || x[j] > hi) hi = x[j];
    any = true;
  }
  *mh = ScaleToHalf(lo);
  const float m = HalfToFloatBits(*mh);
  *dh = ScaleToHalf((hi - m) / static_cast<float>(levels));
  const float inv = Inverse(HalfToFloatBits(*dh));
  for (int j = 0; j < 32; ++j) q[j] = ClampRound((x[j] - m) * inv, 0, levels);
}

// Integer dot of a block's 32 codes (minus `offset`) with 32 activation bytes, and the sum of
// those activation bytes.
template <class Code>
inline int32_t CodeDot(Code code, int offset, const uint8_t* qa) {
  int32_t isum = 0;
  for (int j = 0; j < 32; ++j) isum += (code(j) - offset) * static_cast<int8_t>(qa[j]);
  return isum;
}
inline int32_t ByteSum(const uint8_t* qa, int count) {
  int32_t s = 0;
  for (int j = 0; j < count; ++j) s += static_cast<int8_t>(qa[j]);
  return s;
}

}  // namespace

void QuantizeQ4_0(const float* src, void* dst, int64_t n) {
  for (int64_t b = 0; b < n / 32; ++b) {
    uint8_t* out = Bytes(dst) + b * 18;
    int q[32];
    uint16_t dh;
    QuantizeSymmetric(src + b * 32, 8, q, &dh);
    StoreU16(out, dh);
    PackNibbles(q, out + 2);
  }
}
void DequantizeQ4_0(const void* src, float* dst, int64_t n) {
  for (int64_t b = 0; b < n / 32; ++b) {
    const uint8_t* p = Bytes(src) + b * 18;
    const float d = HalfToFloatBits(LoadU16(p));
    for (int j = 0; j < 32; ++j) dst[b * 32 + j] = d * static_cast<float>(Nibble(p + 2, j) - 8);
  }
}
float DotQ4_0Scalar(int64_t n, const void* w, const void* a) {
  float sum = 0.0f;
  for (int64_t b = 0; b < n / 32; ++b) {
    const uint8_t* pw = Bytes(w) + b * 18;
    const uint8_t* pa = Bytes(a) + b * 34;
    const int32_t isum = CodeDot([&](int j) { return Nibble(pw + 2, j); }, 8, pa + 2);
    const float d = HalfToFloatBits(LoadU16(pw)) * HalfToFloatBits(LoadU16(pa));
    sum += d * static_cast<float>(isum);
  }
  return sum;
}

void QuantizeQ4_1(const float* src, void* dst, int64_t n) {
  for (int64_t b = 0; b < n / 32; ++b) {
    uint8_t* out = Bytes(dst) + b * 20;
    int q[32];
    uint16_t dh, mh;
    QuantizeAffine(src + b * 32, 15, q, &dh, &mh);
    StoreU16(out, dh);
    StoreU16(out + 2, mh);
    PackNibbles(q, out + 4);
  }
}
void DequantizeQ4_1(const void* src, float* dst, int64_t n) {
  for (int64_t b = 0; b < n / 32; ++b) {
    const uint8_t* p = Bytes(src) + b * 20;
    const float d = HalfToFloatBits(LoadU16(p)), m = HalfToFloatBits(LoadU16(p + 2));
    for (int j = 0; j < 32; ++j) dst[b * 32 + j] = d * static_cast<float>(Nibble(p + 4, j)) + m;
  }
}
float DotQ4_1Scalar(int64_t n, const void* w, const void* a) {
  float sum = 0.0f;
  for (int64_t b = 0; b < n / 32; ++b) {
    const uint8_t* pw = Bytes(w) + b * 20;
    const uint8_t* pa = Bytes(a) + b * 34;
    const int32_t isum = CodeDot([&](int j) { return Nibble(pw + 4, j); }, 0, pa + 2);
    const float da = HalfToFloatBits(LoadU16(pa));
    sum += HalfToFloatBits(LoadU16(pw)) * da * static_cast<float>(isum);
    sum += HalfToFloatBits(LoadU16(pw + 2)) * da * static_cast<float>(ByteSum(pa + 2, 32));
  }
  return sum;
}

void QuantizeQ5_0(const float* src, void* dst, int64_t n) {
  for (int64_t b = 0; b < n / 32; ++b) {
    uint8_t* out = Bytes(dst) + b * 22;
    int q[32];
    uint16_t dh;
    QuantizeSymmetric(src + b * 32, 16, q, &dh);
    StoreU16(out, dh);
    StoreU32(out + 2, PackHighBits(q));
    int low[32];
    for (int j = 0; j < 32; ++j) low[j] = q[j] & 15;
    PackNibbles(low, out + 6);
  }
}
void DequantizeQ5_0(const void* src, float* dst, int64_t n) {
  for (int64_t b = 0; b < n / 32; ++b) {
    const uint8_t* p = Bytes(src) + b * 22;
    const float d = HalfToFloatBits(LoadU16(p));
    const uint32_t qh = LoadU32(p + 2);
    for (int j = 0; j < 32; ++j) {
      dst[b * 32 + j] = d * static_cast<float>((Nibble(p + 6, j) | HighBit(qh, j) << 4) - 16);
    }
  }
}
float DotQ5_0Scalar(int64_t n, const void* w, const void* a) {
  float sum = 0.0f;
  for (int64_t b = 0; b < n / 32; ++b) {
    const uint8_t* pw = Bytes(w) + b * 22;
    const uint8_t* pa = Bytes(a) + b * 34;
    const uint32_t qh = LoadU32(pw + 2);
    const int32_t isum =
        CodeDot([&](int j) { return Nibble(pw + 6, j) | HighBit(qh, j) << 4; }, 16, pa + 2);
    const float d = HalfToFloatBits(LoadU16(pw)) * HalfToFloatBits(LoadU16(pa));
    sum = std::fma(static_cast<float>(isum), d, sum);
  }
  return sum;
}

void QuantizeQ5_1(const float* src, void* dst, int64_t n) {
  for (int64_t b = 0; b < n / 32; ++b) {
    uint8_t* out = Bytes(dst) + b * 24;
    int q[32];
    uint16_t dh, mh;
    QuantizeAffine(src + b * 32, 31, q, &dh, &mh);
    StoreU16(out, dh);
    StoreU16(out + 2, mh);
    StoreU32(out + 4, PackHighBits(q));
    int low[32];
    for (int j = 0; j < 32; ++j) low[j] = q[j] & 15;
    PackNibbles(low, out + 8);
  }
}
void DequantizeQ5_1(const void* src, float* dst, int64_t n) {
  for (int64_t b = 0; b < n / 32; ++b) {
    const uint8_t* p = Bytes(src) + b * 24;
    const float d = HalfToFloatBits(LoadU16(p)), m = HalfToFloatBits(LoadU16(p + 2));
    const uint32_t qh = LoadU32(p + 4);
    for (int j = 0; j < 32; ++j) {
      dst[b * 32 + j] = d * static_cast<float>(Nibble(p + 8, j) | HighBit(qh, j) << 4) + m;
    }
  }
}
float DotQ5_1Scalar(int64_t n, const void* w, const void* a) {
  float sum = 0.0f;
  for (int64_t b = 0; b < n / 32; ++b) {
    const uint8_t* pw = Bytes(w) + b * 24;
    const uint8_t* pa = Bytes(a) + b * 34;
    const uint32_t qh = LoadU32(pw + 4);
    const int32_t isum =
        CodeDot([&](int j) { return Nibble(pw + 8, j) | HighBit(qh, j) << 4; }, 0, pa + 2);
    const float da = HalfToFloatBits(LoadU16(pa));
    sum += HalfToFloatBits(LoadU16(pw)) * da * static_cast<float>(isum);
    sum += HalfToFloatBits(LoadU16(pw + 2)) * da * static_cast<float>(ByteSum(pa + 2, 32));
  }
  return sum;
}

// ---- The K-quants ----

void UnpackScalesK(const uint8_t* s, int* sc, int* m) {
  for (int j = 0; j < 4; ++j) {
    sc[j] = s[j] & 63;
    m[j] = s[j + 4] & 63;
  }
  for (int j = 4; j < 8; ++j) {
    sc[j] = (s[j + 4] & 15) | ((s[j - 4] >> 6) << 4);
    m[j] = (s[j + 4] >> 4) | ((s[j] >> 6) << 4);
  }
}

namespace {

void PackScalesK(const int* sc, const int* m, uint8_t* s) {
  for (int j = 0; j < 4; ++j) {
    s[j] = static_cast<uint8_t>((sc[j] & 63) | ((sc[j + 4] >> 4) << 6));
    s[j + 4] = static_cast<uint8_t>((m[j] & 63) | ((m[j + 4] >> 4) << 6));
    s[j + 8] = static_cast<uint8_t>((sc[j + 4] & 15) | ((m[j + 4] & 15) << 4));
  }
}

// Round-to-nearest K-quant of one super-block with codes 0..levels: per sub-block of 32, the
// range [min(0, lo), hi] in `levels` steps; the sub-block scales and mins as 6-bit multiples of
// the super-block's d and dmin.
void QuantizeKBlock(const float* x, int levels, int* q, int* sc, int* m, uint16_t* dh,
                    uint16_t* dminh) {
  float scale[8], mins[8];
  float maxScale = 0.0f, maxMin = 0.0f;
  for (int j = 0; j < 8; ++j) {
    float lo = 0.0f, hi = 0.0f;
    for (int l = 0; l < 32; ++l) {
      const float v = x[32 * j + l];
      if (!(v == v)) continue;
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
    scale[j] = (hi - lo) / static_cast<float>(levels);
    mins[j] = -lo;
    maxScale = std::max(maxScale, scale[j]);
    maxMin = std::max(maxMin, mins[j]);
  }
  *dh = ScaleToHalf(maxScale / 63.0f);
  *dminh = ScaleToHalf(maxMin / 63.0f);
  const float d = HalfToFloatBits(*dh), dmin = HalfToFloatBits(*dminh);
  for (int j = 0; j < 8; ++j) {
    sc[j] = ClampRound(scale[j] * Inverse(d), 0, 63);
    m[j] = ClampRound(mins[j] * Inverse(dmin), 0, 63);
    const float step = d * static_cast<float>(sc[j]);
    const float offset = dmin * static_cast<float>(m[j]);
    for (int l = 0; l < 32; ++l) {
      q[32 * j + l] = ClampRound((x[32 * j + l] + offset) * Inverse(step), 0, levels);
    }
  }
}

// Sum over the 8 sub-blocks of sc[j] * dot(codes of sub-block j, activations), and the sum of
// m[j] * (the activations of sub-block j), for a K-quant with 256 codes in q.
void KDotParts(const int* q, const int* sc, const int* m, const uint8_t* pa, int32_t* isum,
               int32_t* msum) {
  *isum = 0;
  *msum = 0;
  for (int j = 0; j < 8; ++j) {
    int32_t s = 0;
    for (int l = 0; l < 32; ++l) s += q[32 * j + l] * static_cast<int8_t>(pa[4 + 32 * j + l]);
    *isum += sc[j] * s;
    *msum += m[j] * (LoadI16(pa + 260 + 4 * j) + LoadI16(pa + 262 + 4 * j));
  }
}

void UnpackQ4K(const uint8_t* p, int* q) {
  for (int c = 0; c < 4; ++c) {
    for (int l = 0; l < 32; ++l) {
      q[64 * c + l] = p[16 + 32 * c + l] & 15;
      q[64 * c + 32 + l] = p[16 + 32 * c + l] >> 4;
    }
  }
}

void UnpackQ5K(const uint8_t* p, int* q) {
  const uint8_t* qh = p + 16;
  const uint8_t* qs = p + 48;
  for (int c = 0; c < 4; ++c) {
    for (int l = 0; l < 32; ++l) {
      q[64 * c + l] = (qs[32 * c + l] & 15) | (((qh[l] >> (2 * c)) & 1) << 4);
      q[64 * c + 32 + l] = (qs[32 * c + l] >> 4) | (((qh[l] >> (2 * c + 1)) & 1) << 4);
    }
  }
}

// Q6_K codes (0..63) in element order.
void UnpackQ6K(const uint8_t* p, int* q) {
  const uint8_t* ql = p;
  const uint8_t* qh = p + 128;
  for (int h = 0; h < 2; ++h) {
    for (int l = 0; l < 32; ++l) {
      const uint8_t* L = ql + 64 * h;
      const int H = qh[32 * h + l];
      q[128 * h + l] = (L[l] & 15) | ((H & 3) << 4);
      q[128 * h + 32 + l] = (L[l + 32] & 15) | (((H >> 2) & 3) << 4);
      q[128 * h + 64 + l] = (L[l] >> 4) | (((H >> 4) & 3) << 4);
      q[128 * h + 96 + l] = (L[l + 32] >> 4) | (((H >> 6) & 3) << 4);
    }
  }
}

}  // namespace

void QuantizeQ4_K(const float* src, void* dst, int64_t n) {
  for (int64_t b = 0; b < n / 256; ++b) {
    uint8_t* out = Bytes(dst) + b * 144;
    int q[256], sc[8], m[8];
    uint16_t dh, dminh;
    QuantizeKBlock(src + b * 256, 15, q, sc, m, &dh, &dminh);
    StoreU16(out, dh);
    StoreU16(out + 2, dminh);
    PackScalesK(sc, m, out + 4);
    for (int c = 0; c < 4; ++c) {
      for (int l = 0; l < 32; ++l) {
        out[16 + 32 * c + l] = static_cast<uint8_t>(q[64 * c + l] | (q[64 * c + 32 + l] << 4));
      }
    }
  }
}
void DequantizeQ4_K(const void* src, float* dst, int64_t n) {
  for (int64_t b = 0; b < n / 256; ++b) {
    const uint8_t* p = Bytes(src) + b * 144;
    const float d = HalfToFloatBits(LoadU16(p)), dmin = HalfToFloatBits(LoadU16(p + 2));
    int q[256], sc[8], m[8];
    UnpackScalesK(p + 4, sc, m);
    UnpackQ4K(p, q);
    for (int i = 0; i < 256; ++i) {
      dst[b * 256 + i] = d * static_cast<float>(sc[i / 32]) * static_cast<float>(q[i]) -
                         dmin * static_cast<float>(m[i / 32]);
    }
  }
}
float DotQ4_KScalar(int64_t n, const void* w, const void* a) {
  float sum = 0.0f;
  for (int64_t b = 0; b < n / 256; ++b) {
    const uint8_t* pw = Bytes(w) + b * 144;
    const uint8_t* pa = Bytes(a) + b * 292;
    int q[256], sc[8], m[8];
    UnpackScalesK(pw + 4, sc, m);
    UnpackQ4K(pw, q);
    int32_t isum, msum;
    KDotParts(q, sc, m, pa, &isum, &msum);
    const float da = LoadF32(pa);
    sum += HalfToFloatBits(LoadU16(pw)) * da * static_cast<float>(isum);
    sum -= HalfToFloatBits(LoadU16(pw + 2)) * da * static_cast<float>(msum);
  }
  return sum;
}

void QuantizeQ5_K(const float* src, void* dst, int64_t n) {
  for (int64_t b = 0; b < n / 256; ++b) {
    uint8_t* out = Bytes(dst) + b * 176;
    int q[256], sc[8], m[8];
    uint16_t dh, dminh;
    QuantizeKBlock(src + b * 256, 31, q, sc, m, &dh, &dminh);
    StoreU16(out, dh);
    StoreU16(out + 2, dminh);
    PackScalesK(sc, m, out + 4);
    uint8_t* qh = out + 16;
    uint8_t* qs = out + 48;
    std::memset(qh, 0, 32);
    for (int c = 0; c < 4; ++c) {
      for (int l = 0; l < 32; ++l) {
        const int lo = q[64 * c + l], hi = q[64 * c + 32 + l];
        qs[32 * c + l] = static_cast<uint8_t>((lo & 15) | ((hi & 15) << 4));
        qh[l] = static_cast<uint8_t>(qh[l] | ((lo >> 4) << (2 * c)) | ((hi >> 4) << (2 * c + 1)));
      }
    }
  }
}
void DequantizeQ5_K(const void* src, float* dst, int64_t n) {
  for (int64_t b = 0; b < n / 256; ++b) {
    const uint8_t* p = Bytes(src) + b * 176;
    const float d = HalfToFloatBits(LoadU16(p)), dmin = HalfToFloatBits(LoadU16(p + 2));
    int q[256], sc[8], m[8];
    UnpackScalesK(p + 4, sc, m);
    UnpackQ5K(p, q);
    for (int i = 0; i < 256; ++i) {
      dst[b * 256 + i] = d * static_cast<float>(sc[i / 32]) * static_cast<float>(q[i]) -
                         dmin * static_cast<float>(m[i / 32]);
    }
  }
}
float DotQ5_KScalar(int64_t n, const void* w, const void* a) {
  float sum = 0.0f;
  for (int64_t b = 0; b < n / 256; ++b) {
    const uint8_t* pw = Bytes(w) + b * 176;
    const uint8_t* pa = Bytes(a) + b * 292;
    int q[256], sc[8], m[8];
    UnpackScalesK(pw + 4, sc, m);
    UnpackQ5K(pw, q);
    int32_t isum, msum;
    KDotParts(q, sc, m, pa, &isum, &msum);
    const float da = LoadF32(pa);
    sum += HalfToFloatBits(LoadU16(pw)) * da * static_cast<float>(isum);
    sum -= HalfToFloatBits(LoadU16(pw + 2)) * da * static_cast<float>(msum);
  }
  return sum;
}

void QuantizeQ6_K(const float* src, void* dst, int64_t n) {
  for (int64_t b = 0; b < n / 256; ++b) {
    const float* x = src + b * 256;
    uint8_t* out = Bytes(dst) + b * 210;
    // Per sub-block of 16: the step that maps its largest magnitude to 31; the steps as signed
    // 8-bit multiples of d.
    float step[16];
    float maxStep = 0.0f;
    for (int k = 0; k < 16; ++k) {
      step[k] = FindExtreme(x + 16 * k, 16).amax / 31.0f;
      maxStep = std::max(maxStep, step[k]);
    }
    const uint16_t dh = ScaleToHalf(maxStep / 127.0f);
    const float d = HalfToFloatBits(dh);
    int q[256];
    int8_t sc[16];
    for (int k = 0; k < 16; ++k) {
      sc[k] = static_cast<int8_t>(ClampRound(step[k] * Inverse(d), -128, 127));
      const float inv = Inverse(d * static_cast<float>(sc[k]));
      for (int l = 0; l < 16; ++l) q[16 * k + l] = ClampRound(x[16 * k + l] * inv, -32, 31) + 32;
    }
    uint8_t* ql = out;
    uint8_t* qh = out + 128;
    for (int h = 0; h < 2; ++h) {
      for (int l = 0; l < 32; ++l) {
        const int* Q = q + 128 * h;
        ql[64 * h + l] = static_cast<uint8_t>((Q[l] & 15) | ((Q[l + 64] & 15) << 4));
        ql[64 * h + l + 32] = static_cast<uint8_t>((Q[l + 32] & 15) | ((Q[l + 96] & 15) << 4));
        qh[32 * h + l] = static_cast<uint8_t>((Q[l] >> 4) | ((Q[l + 32] >> 4) << 2) |
                                              ((Q[l + 64] >> 4) << 4) | ((Q[l + 96] >> 4) << 6));
      }
    }
    std::memcpy(out + 192, sc, 16);
    StoreU16(out + 208, dh);
  }
}
void DequantizeQ6_K(const void* src, float* dst, int64_t n) {
  for (int64_t b = 0; b < n / 256; ++b) {
    const uint8_t* p = Bytes(src) + b * 210;
    const float d = HalfToFloatBits(LoadU16(p + 208));
    int q[256];
    UnpackQ6K(p, q);
    for (int i = 0; i < 256; ++i) {
      const int sc = static_cast<int8_t>(p[192 + i / 16]);
      dst[b * 256 + i] = d * static_cast<float>(sc) * static_cast<float>(q[i] - 32);
    }
  }
}
float DotQ6_KScalar(int64_t n, const void* w, const void* a) {
  float sum = 0.0f;
  for (int64_t b = 0; b < n / 256; ++b) {
    const uint8_t* pw = Bytes(w) + b * 210;
    const uint8_t* pa = Bytes(a) + b * 292;
    int q[256];
    UnpackQ6K(pw, q);
    int32_t isum = 0;
    for (int k = 0; k < 16; ++k) {
      int32_t s = 0;
      for (int l = 0; l < 16; ++l)
        s += (q[16 * k + l] - 32) * static_cast<int8_t>(pa[4 + 16 * k + l]);
      isum += static_cast<int8_t>(pw[192 + k]) * s;
    }
    sum += HalfToFloatBits(LoadU16(pw + 208)) * LoadF32(pa) * static_cast<float>(isum);
  }
  return sum;
}

}  // namespace tw::kernels::detail

namespace tw::kernels {
namespace {

using namespace detail;

#define TW_ENTRY(T, A)                                                                        \
  TypeKernels {                                                                               \
    WeightType::T, WeightType::A, Quantize##T, Dequantize##T, Dot##T##Scalar, Dot##T##Scalar, \
        Quantize##T                                                                           \
  }

struct Table {
  TypeKernels entries[12];
};

Table MakeTable() {
  Table t = {{
      TW_ENTRY(F32, F32),
      TW_ENTRY(F16, F32),
      TW_ENTRY(BF16, F32),
      TW_ENTRY(Q4_0, Q8_0),
      TW_ENTRY(Q4_1, Q8_0),
      TW_ENTRY(Q5_0, Q8_0),
      TW_ENTRY(Q5_1, Q8_0),
      TW_ENTRY(Q8_0, Q8_0),
      TW_ENTRY(Q4_K, Q8_K),
      TW_ENTRY(Q5_K, Q8_K),
      TW_ENTRY(Q6_K, Q8_K),
      TW_ENTRY(Q8_K, Q8_K),
  }};
  if (ActiveSimd() != SimdLevel::Scalar) {
    for (TypeKernels& k : t.entries) k.dot = Avx2DotFor(k.type);
    for (TypeKernels& k : t.entries) {
      if (k.type == WeightType::Q8_0) k.quantizeFast = QuantizeQ8_0Avx2;
      if (k.type == WeightType::Q8_K) k.quantizeFast = QuantizeQ8_KAvx2;
    }
  }
  return t;
}

#undef TW_ENTRY

const Table& TheTable() {
  static const Table t = MakeTable();
  return t;
}

}  // namespace

namespace detail {

const VectorTiles* BestTilesFor(WeightType t) {
  switch (ActiveSimd()) {
    case SimdLevel::Scalar:
      return nullptr;
    case SimdLevel::AVX2:
      return Avx2TilesFor(t);
    case SimdLevel::AVX512:
      if (const VectorTiles* tiles = Avx512TilesFor(t)) return tiles;
      return Avx2TilesFor(t);
  }
  return nullptr;
}

}  // namespace detail

const TypeKernels* KernelsFor(WeightType t) {
  for (const TypeKernels& k : TheTable().entries) {
    if (k.type == t) return &k;
  }
  return nullptr;
}

size_t ActivationRowBytes(WeightType t, int64_t n) {
  const TypeKernels* k = KernelsFor(t);
  if (k == nullptr || n <= 0) return 0;
  return static_cast<size_t>(gguf::RowBytes(k->activationType, static_cast<uint64_t>(n)));
}

void QuantizeActivations(WeightType t, const float* src, void* dst, int64_t n) {
  const TypeKernels* k = KernelsFor(t);
  if (k == nullptr) return;
  KernelsFor(k->activationType)->quantizeFast(src, dst, n);
}

}  // namespace tw::kernels
