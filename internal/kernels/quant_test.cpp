#include "internal/kernels/quant.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "internal/kernels/cpu.h"
#include "internal/kernels/ops.h"

namespace tw::kernels {
namespace {

using gguf::LayoutOf;
using gguf::RowBytes;

std::vector<float> Gaussian(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> dist(0.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng);
  return v;
}

std::vector<uint8_t> Quantize(WeightType t, const std::vector<float>& x) {
  std::vector<uint8_t> out(RowBytes(t, x.size()));
  KernelsFor(t)->quantize(x.data(), out.data(), static_cast<int64_t>(x.size()));
  return out;
}

std::vector<float> Dequantize(WeightType t, const std::vector<uint8_t>& q, size_t n) {
  std::vector<float> out(n);
  KernelsFor(t)->dequantize(q.data(), out.data(), static_cast<int64_t>(n));
  return out;
}

struct TypeCase {
  WeightType type;
  // RMS of (dequantised - original) over RMS of the original, for Gaussian data. The bound is
  // about 1.3x the uniform-rounding error step / sqrt(12) of the type's step on such data.
  double rmsBound;
};
constexpr TypeCase kTypes[] = {
    {WeightType::F32, 0.0},    {WeightType::F16, 3e-4},   {WeightType::BF16, 2.5e-3},
    {WeightType::Q8_0, 0.006}, {WeightType::Q4_0, 0.11},  {WeightType::Q4_1, 0.09},
    {WeightType::Q5_0, 0.055}, {WeightType::Q5_1, 0.045}, {WeightType::Q4_K, 0.11},
    {WeightType::Q5_K, 0.055}, {WeightType::Q6_K, 0.03},  {WeightType::Q8_K, 0.01},
};

TEST(Quant, TableCoversEveryRunnableType) {
  for (const auto& l : gguf::kWeightLayouts) {
    const bool expected = l.supported || l.type == WeightType::Q8_K;
    EXPECT_EQ(KernelsFor(l.type) != nullptr, expected) << l.name;
  }
  EXPECT_EQ(KernelsFor(WeightType::Q4_K)->activationType, WeightType::Q8_K);
  EXPECT_EQ(KernelsFor(WeightType::Q5_0)->activationType, WeightType::Q8_0);
  EXPECT_EQ(KernelsFor(WeightType::BF16)->activationType, WeightType::F32);
  EXPECT_EQ(ActivationRowBytes(WeightType::Q6_K, 512), 2u * 292u);
  EXPECT_EQ(ActivationRowBytes(WeightType::Q4_0, 64), 2u * 34u);
  EXPECT_EQ(ActivationRowBytes(WeightType::F16, 10), 40u);
}

TEST(Quant, RoundTripErrorIsWithinTheTypesBound) {
  const size_t n = 256 * 64;
  const auto x = Gaussian(n, 3);
  double ref = 0;
  for (float v : x) ref += double{v} * v;
  for (const TypeCase& c : kTypes) {
    const auto y = Dequantize(c.type, Quantize(c.type, x), n);
    double err = 0;
    for (size_t i = 0; i < n; ++i) err += (double{y[i]} - x[i]) * (double{y[i]} - x[i]);
    const double rel = std::sqrt(err / ref);
    EXPECT_LE(rel, c.rmsBound) << LayoutOf(c.type).name;
    RecordProperty(std::string(LayoutOf(c.type).name), std::to_string(rel));
  }
}

// Inputs a converter may meet: all zeros, a block with one huge value, NaN. Quantising must not
// produce NaN or infinity out of finite data, and zeros stay exactly zero.
TEST(Quant, AwkwardBlocksStayFinite) {
  const size_t n = 512;
  for (const TypeCase& c : kTypes) {
    SCOPED_TRACE(LayoutOf(c.type).name);
    std::vector<float> zeros(n, 0.0f);
    for (float v : Dequantize(c.type, Quantize(c.type, zeros), n)) EXPECT_EQ(v, 0.0f);
    if (c.type == WeightType::F16 || c.type == WeightType::F32 || c.type == WeightType::BF16) {
      continue;  // the float types store the values themselves (overflow to infinity is theirs)
    }
    std::vector<float> huge(n, 1.0f);
    huge[3] = 1e30f;
    huge[300] = -1e30f;
    huge[7] = std::nanf("");
    for (float v : Dequantize(c.type, Quantize(c.type, huge), n)) EXPECT_TRUE(std::isfinite(v));
  }
}

// The fast quantiser writes the reference's bytes: Gaussian rows of several scales, exact ties
// (a block whose scale is 1 rounds halves away from zero), NaN, infinities, zeros and subnormals.
// Rows of two Q8_K blocks, so that the second block's place is checked too.
TEST(Quant, FastQuantiserWritesTheReferenceBytes) {
  const size_t n = 512;
  std::vector<std::vector<float>> rows;
  for (const float scale : {1.0f, 1e-3f, 1e4f}) {
    auto g = Gaussian(n, 11);
    for (float& v : g) v *= scale;
    rows.push_back(g);
  }
  std::vector<float> ties(n);
  for (size_t i = 0; i < n; ++i) ties[i] = static_cast<float>(i % 64) * 0.5f - 16.0f;
  for (size_t b = 0; b < n; b += 32) ties[b] = 127.0f;  // scale 1 in every block
  rows.push_back(ties);
  std::vector<float> odd = Gaussian(n, 12);
  odd[1] = std::nanf("");
  odd[40] = std::numeric_limits<float>::infinity();
  odd[41] = -std::numeric_limits<float>::infinity();
  for (size_t i = 64; i < 96; ++i) odd[i] = 0.0f;
  for (size_t i = 96; i < 128; ++i) odd[i] = 1e-40f * static_cast<float>(i - 100);
  for (size_t i = 128; i < 160; ++i) odd[i] = std::nanf("");
  rows.push_back(odd);
  for (const TypeKernels* k :
       {KernelsFor(WeightType::Q8_0), KernelsFor(WeightType::Q8_K), KernelsFor(WeightType::F32)}) {
    SCOPED_TRACE(LayoutOf(k->type).name);
    for (size_t r = 0; r < rows.size(); ++r) {
      std::vector<uint8_t> ref(gguf::RowBytes(k->type, n)), fast(ref.size(), 0xAA);
      k->quantize(rows[r].data(), ref.data(), static_cast<int64_t>(n));
      k->quantizeFast(rows[r].data(), fast.data(), static_cast<int64_t>(n));
      EXPECT_EQ(ref, fast) << "row " << r;
    }
  }
}

// Hand-built blocks, laid out as the file format stores them, decode to the values the format
// defines: catches a layout that round-trips but puts elements in the wrong places.
TEST(Quant, DequantizeReadsTheFileLayout) {
  auto put16 = [](std::vector<uint8_t>& b, size_t at, uint16_t v) { std::memcpy(&b[at], &v, 2); };
  constexpr uint16_t kOne = 0x3c00, kHalf = 0x3800, kTwo = 0x4000;
  struct Expect {
    size_t index;
    float value;
  };
  auto check = [](WeightType t, const std::vector<uint8_t>& block,
                  std::initializer_list<Expect> e) {
    const size_t n = LayoutOf(t).blockElements;
    ASSERT_EQ(block.size(), LayoutOf(t).blockBytes);
    const auto y = Dequantize(t, block, n);
    for (const Expect& x : e)
      EXPECT_EQ(y[x.index], x.value) << LayoutOf(t).name << "[" << x.index << "]";
  };
  {
    std::vector<uint8_t> b(18, 0x88);  // every code 8: zero
    put16(b, 0, kTwo);
    b[2 + 5] = 0x3a;  // element 5: 10 - 8 = 2; element 21: 3 - 8 = -5
    check(WeightType::Q4_0, b, {{5, 4.0f}, {21, -10.0f}, {0, 0.0f}, {16, 0.0f}});
  }
  {
    std::vector<uint8_t> b(20, 0);
    put16(b, 0, kHalf);
    put16(b, 2, kOne);  // m = 1
    b[4 + 15] = 0xf2;   // element 15: 2, element 31: 15
    check(WeightType::Q4_1, b, {{15, 2.0f}, {31, 8.5f}, {0, 1.0f}});
  }
  {
    std::vector<uint8_t> b(22, 0);
    put16(b, 0, kOne);
    const uint32_t qh = (1u << 3) | (1u << 20);
    std::memcpy(&b[2], &qh, 4);
    b[6 + 3] = 0x01;  // element 3: 1 | 16 = 17 -> 1; element 19: 0 -> -16
    b[6 + 4] = 0x70;  // element 20: 7 | 16 = 23 -> 7; element 4: 0 -> -16
    check(WeightType::Q5_0, b, {{3, 1.0f}, {19, -16.0f}, {20, 7.0f}, {4, -16.0f}});
  }
  {
    std::vector<uint8_t> b(24, 0);
    put16(b, 0, kOne);
    put16(b, 2, kTwo);
    const uint32_t qh = 1u << 31;
    std::memcpy(&b[4], &qh, 4);
    b[8 + 15] = 0x50;  // element 31: 5 | 16 = 21 -> 21 + 2
    check(WeightType::Q5_1, b, {{31, 23.0f}, {15, 2.0f}});
  }
  {
    std::vector<uint8_t> b(34, 0);
    put16(b, 0, kHalf);
    b[2 + 31] = static_cast<uint8_t>(-100);
    check(WeightType::Q8_0, b, {{31, -50.0f}, {0, 0.0f}});
  }
  {
    // Q4_K: d = 1, dmin = 0.5. Sub-block 1 (scales[1], scales[5]) and sub-block 6 (packed).
    std::vector<uint8_t> b(144, 0);
    put16(b, 0, kOne);
    put16(b, 2, kHalf);
    b[4 + 1] = 3;           // sc1 = 3
    b[4 + 5] = 4;           // m1 = 4
    b[4 + 10] = 0x25;       // sc6 low 4 bits 5, m6 low 4 bits 2
    b[4 + 2] = 0x40;        // sc6 high 2 bits: 1 -> sc6 = 16 + 5 = 21
    b[4 + 6] = 0x80;        // m6 high 2 bits: 2 -> m6 = 32 + 2 = 34
    b[16 + 0] = 0x70;       // chunk 0: element 0 low 0, element 32 (sub-block 1) high 7
    b[16 + 96 + 2] = 0x09;  // chunk 3 byte 2: element 194 (sub-block 6) = 9
    check(WeightType::Q4_K, b,
          {{32, 3.0f * 7 - 0.5f * 4}, {194, 21.0f * 9 - 0.5f * 34}, {0, 0.0f}});
  }
  {
    // Q5_K: d = 1, dmin = 0. Sub-block 0 scale 2. Element 0 gets qh bit 0, element 32 bit 1,
    // element 64 + 32 + 5 (sub-block 3) gets bit 3 of qh[5].
    std::vector<uint8_t> b(176, 0);
    put16(b, 0, kOne);
    b[4 + 0] = 2;
    b[4 + 1] = 1;
    b[4 + 3] = 1;
    b[16 + 0] = 0x03;       // qh[0]: bits 0 and 1
    b[16 + 5] = 0x08;       // qh[5]: bit 3
    b[48 + 0] = 0x21;       // element 0: 1 | 16, element 32: 2 | 16
    b[48 + 32 + 5] = 0x40;  // element 64 + 32 + 5 = 101: 4 | 16
    check(WeightType::Q5_K, b, {{0, 34.0f}, {32, 18.0f}, {101, 20.0f}, {64 + 5, 0.0f}});
  }
  {
    // Q6_K: d = 0.5 at the end; scales[k] for sub-blocks of 16. Codes: low 4 bits from ql,
    // high 2 from qh, minus 32.
    std::vector<uint8_t> b(210, 0);
    put16(b, 208, kHalf);
    for (int k = 0; k < 16; ++k) b[192 + k] = static_cast<uint8_t>(k + 1);
    b[192 + 14] = static_cast<uint8_t>(-2);
    // Element 128 + 96 + 17 = 241 (sub-block 15): ql[64 + 32 + 17] high nibble, qh[32 + 17] bits
    // 6-7.
    b[64 + 32 + 17] = 0xa0;
    b[128 + 32 + 17] = 0xc0;  // 3 << 6: q = 10 | 48 = 58 -> 26
    // Element 32 + 3 (sub-block 2): ql[32 + 3] low nibble, qh[3] bits 2-3.
    b[32 + 3] = 0x05;
    b[128 + 3] = 0x04;  // 1 << 2: q = 5 | 16 = 21 -> -11
    // Element 224 (sub-block 14): ql[64 + 32] high nibble 0, qh[32] bits 6-7 = 0: q = -32.
    check(
        WeightType::Q6_K, b,
        {{241, 0.5f * 16 * 26}, {35, 0.5f * 3 * -11}, {224, 0.5f * -2 * -32}, {0, 0.5f * 1 * -32}});
  }
}

// The reference dot of every type equals the float dot of the dequantised rows (up to float
// rounding), and the vector dot equals the reference within 1e-5 of the sum of |products|.
TEST(Quant, DotsAgreeWithDequantisedRowsAndEachOther) {
  const int64_t n = 256 * 6;
  const auto w = Gaussian(n, 5);
  const auto a = Gaussian(n, 6);
  for (const TypeCase& c : kTypes) {
    SCOPED_TRACE(LayoutOf(c.type).name);
    const TypeKernels& k = *KernelsFor(c.type);
    const auto qw = Quantize(c.type, w);
    std::vector<uint8_t> qa(ActivationRowBytes(c.type, n));
    QuantizeActivations(c.type, a.data(), qa.data(), n);
    const auto dw = Dequantize(c.type, qw, n);
    const auto da = Dequantize(k.activationType, qa, n);
    double exact = 0, magnitude = 0;
    for (int64_t i = 0; i < n; ++i) {
      exact += double{dw[i]} * da[i];
      magnitude += std::fabs(double{dw[i]} * da[i]);
    }
    const float ref = k.dotScalar(n, qw.data(), qa.data());
    EXPECT_NEAR(ref, exact, 1e-5 * magnitude);
    EXPECT_NEAR(k.dot(n, qw.data(), qa.data()), ref, 1e-5 * magnitude);
  }
}

// Weight rows of random bytes (every code pattern, the extreme scales and codes a hostile file
// can hold) with finite random block scales: the vector dot must agree with the reference.
TEST(Quant, VectorDotMatchesReferenceOnArbitraryBytes) {
  if (ActiveSimd() == SimdLevel::Scalar) GTEST_SKIP() << "this CPU has no AVX2";
  std::mt19937 rng(9);
  const int64_t n = 512;
  for (const TypeCase& c : kTypes) {
    SCOPED_TRACE(LayoutOf(c.type).name);
    const TypeKernels& k = *KernelsFor(c.type);
    const auto layout = LayoutOf(c.type);
    std::vector<uint8_t> qw(RowBytes(c.type, n));
    for (auto& byte : qw) byte = static_cast<uint8_t>(rng());
    // Finite scales: overwrite the float fields of each block with values in [-2, 2].
    auto scale = [&] {
      return FloatToHalfScalar(std::uniform_real_distribution<float>(-2, 2)(rng));
    };
    for (size_t b = 0; b < qw.size() / layout.blockBytes; ++b) {
      uint8_t* p = qw.data() + b * layout.blockBytes;
      auto half = [&](size_t at) {
        const uint16_t h = scale();
        std::memcpy(p + at, &h, 2);
      };
      switch (c.type) {
        case WeightType::F32:
        case WeightType::Q8_K: {  // each F32 element, or the f32 scale of a Q8_K block
          const float f = std::uniform_real_distribution<float>(-2, 2)(rng);
          std::memcpy(p, &f, 4);
          break;
        }
        case WeightType::F16:
          half(0);
          break;
        case WeightType::BF16: {
          const uint16_t h = static_cast<uint16_t>(p[1] & 0xbf) << 8 | p[0];  // exponent < 128
          std::memcpy(p, &h, 2);
          break;
        }
        case WeightType::Q6_K:
          half(208);
          break;
        case WeightType::Q4_1:
        case WeightType::Q5_1:
        case WeightType::Q4_K:
        case WeightType::Q5_K:
          half(0);
          half(2);
          break;
        default:
          half(0);
      }
    }
    const auto a = Gaussian(n, 10);
    std::vector<uint8_t> qa(ActivationRowBytes(c.type, n));
    QuantizeActivations(c.type, a.data(), qa.data(), n);
    const auto dw = Dequantize(c.type, qw, n);
    const auto da = Dequantize(k.activationType, qa, n);
    double magnitude = 0;
    for (int64_t i = 0; i < n; ++i) magnitude += std::fabs(double{dw[i]} * da[i]);
    const float ref = k.dotScalar(n, qw.data(), qa.data());
    ASSERT_TRUE(std::isfinite(ref));
    EXPECT_NEAR(k.dot(n, qw.data(), qa.data()), ref, 1e-5 * magnitude);
  }
}

}  // namespace
}  // namespace tw::kernels
