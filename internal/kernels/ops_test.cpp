#include "internal/kernels/ops.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace tw::kernels {
namespace {

std::vector<float> RandomFloats(size_t n, uint32_t seed, float scale = 1.0f) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> dist(0.0f, scale);
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng);
  return v;
}

bool HasAvx2() { return ActiveSimd() != SimdLevel::Scalar; }

// Lengths that cover an empty vector part, exact multiples of 8 and ragged tails.
constexpr int64_t kLengths[] = {1, 7, 8, 9, 31, 64, 257, 1000};

// Vector row kernels against their scalar versions. Tolerances: sums of n products may differ by
// float reassociation (relative 1e-5 of the sum of magnitudes); exp is within a few ulp
// (relative 2e-6).
TEST(RowKernels, VectorMatchesScalar) {
  if (!HasAvx2()) GTEST_SKIP() << "this CPU has no AVX2";
  const RowKernels& s = RowKernelsFor(SimdLevel::Scalar);
  const RowKernels& v = RowKernelsFor(SimdLevel::AVX2);
  for (int64_t n : kLengths) {
    SCOPED_TRACE(n);
    const auto x = RandomFloats(static_cast<size_t>(n), 1 + static_cast<uint32_t>(n), 3.0f);
    const auto w = RandomFloats(static_cast<size_t>(n), 2 + static_cast<uint32_t>(n));
    std::vector<float> a(x.size()), b(x.size());

    for (const float* weight : {w.data(), static_cast<const float*>(nullptr)}) {
      s.rmsNorm(x.data(), weight, a.data(), n, 1e-5f);
      v.rmsNorm(x.data(), weight, b.data(), n, 1e-5f);
      for (int64_t i = 0; i < n; ++i) EXPECT_NEAR(a[i], b[i], 1e-5f * (1 + std::fabs(a[i])));
    }

    const auto bias = RandomFloats(static_cast<size_t>(n), 3 + static_cast<uint32_t>(n));
    for (const float* weight : {w.data(), static_cast<const float*>(nullptr)}) {
      s.layerNorm(x.data(), weight, bias.data(), a.data(), n, 1e-12f);
      v.layerNorm(x.data(), weight, bias.data(), b.data(), n, 1e-12f);
      for (int64_t i = 0; i < n; ++i) EXPECT_NEAR(a[i], b[i], 1e-5f * (1 + std::fabs(a[i])));
    }

    a = x;
    b = x;
    s.softmax(a.data(), n);
    v.softmax(b.data(), n);
    for (int64_t i = 0; i < n; ++i) EXPECT_NEAR(a[i], b[i], 2e-6f * a[i] + 1e-9f);

    a = x;
    b = x;
    s.silu(a.data(), n);
    v.silu(b.data(), n);
    for (int64_t i = 0; i < n; ++i) EXPECT_NEAR(a[i], b[i], 2e-6f * std::fabs(a[i]) + 1e-30f);

    a = x;
    b = x;
    s.gelu(a.data(), n);
    v.gelu(b.data(), n);
    for (int64_t i = 0; i < n; ++i) EXPECT_NEAR(a[i], b[i], 2e-7f * (1 + std::fabs(x[i]))) << x[i];

    a = x;
    b = x;
    s.swiglu(a.data(), w.data(), n);
    v.swiglu(b.data(), w.data(), n);
    for (int64_t i = 0; i < n; ++i) EXPECT_NEAR(a[i], b[i], 2e-6f * std::fabs(a[i]) + 1e-30f);

    std::vector<uint16_t> hs(x.size()), hv(x.size());
    s.floatToHalf(x.data(), hs.data(), n);
    v.floatToHalf(x.data(), hv.data(), n);
    EXPECT_EQ(hs, hv);

    float magnitude = 0.0f;
    for (int64_t i = 0; i < n; ++i) magnitude += std::fabs(HalfToFloat(hs[i]) * w[i]);
    EXPECT_NEAR(s.dotF16(hs.data(), w.data(), n), v.dotF16(hs.data(), w.data(), n),
                1e-5f * magnitude + 1e-30f);

    a = w;
    b = w;
    s.axpyF16(0.75f, hs.data(), a.data(), n);
    v.axpyF16(0.75f, hs.data(), b.data(), n);
    // One rounding each way: a fused multiply-add against a multiply then an add.
    for (int64_t i = 0; i < n; ++i) EXPECT_NEAR(a[i], b[i], 1e-6f * (1 + std::fabs(a[i])));
  }
}

TEST(RowKernels, SoftmaxOfMaskedEntriesIsExactlyZero) {
  for (SimdLevel level : {SimdLevel::Scalar, SimdLevel::AVX2}) {
    if (level != SimdLevel::Scalar && !HasAvx2()) continue;
    std::vector<float> x(19, 0.5f);
    for (size_t i = 0; i < x.size(); i += 3) x[i] = -std::numeric_limits<float>::infinity();
    x[1] = -200.0f;  // far below the maximum: e^-200.5 is 0 in float
    RowKernelsFor(level).softmax(x.data(), static_cast<int64_t>(x.size()));
    float sum = 0.0f;
    for (size_t i = 0; i < x.size(); ++i) {
      if (i % 3 == 0 || i == 1) {
        EXPECT_EQ(x[i], 0.0f) << SimdName(level) << " " << i;
      }
      sum += x[i];
    }
    EXPECT_NEAR(sum, 1.0f, 1e-6f);
  }
}

// The vector conversion is the F16C instruction, so this checks the scalar conversion against
// the hardware on every class of input: normals, ties, subnormals, overflow, infinities, NaNs.
TEST(HalfConversion, ScalarMatchesHardwareBitForBit) {
  if (!HasAvx2()) GTEST_SKIP() << "this CPU has no AVX2";
  std::mt19937 rng(7);
  std::vector<float> x(1 << 20);
  for (size_t i = 0; i < x.size(); ++i) {
    uint32_t bits = rng();
    // Bias half of the inputs to the half range and to exact ties.
    if (i % 2 == 0)
      bits = (bits & 0x80001fffu) | ((100u + rng() % 50u) << 23) | (i % 4 == 0 ? 0x1000u : 0u);
    x[i] = std::bit_cast<float>(bits);
  }
  std::vector<uint16_t> hw(x.size());
  RowKernelsFor(SimdLevel::AVX2).floatToHalf(x.data(), hw.data(), static_cast<int64_t>(x.size()));
  int mismatches = 0;
  for (size_t i = 0; i < x.size() && mismatches < 10; ++i) {
    if (FloatToHalfScalar(x[i]) != hw[i]) {
      ++mismatches;
      ADD_FAILURE() << std::hex << std::bit_cast<uint32_t>(x[i]) << " gives "
                    << FloatToHalfScalar(x[i]) << ", hardware " << hw[i];
    }
  }
}

TEST(HalfConversion, KnownValuesAndRoundTrip) {
  struct Case {
    float in;
    uint16_t half;
  };
  const Case cases[] = {
      {1.0f, 0x3c00},
      {-2.0f, 0xc000},
      {65504.0f, 0x7bff},
      {65519.0f, 0x7bff},                  // below the midpoint to 65536
      {65520.0f, 0x7c00},                  // the midpoint rounds to even: infinity
      {std::ldexp(1.0f, -24), 0x0001},     // the smallest subnormal
      {std::ldexp(1.0f, -25), 0x0000},     // a tie with zero: to even
      {std::ldexp(1.0001f, -25), 0x0001},  // just above the tie
      {std::ldexp(3.0f, -25), 0x0002},     // 1.5 units: to even (2)
      {-std::numeric_limits<float>::infinity(), 0xfc00},
      {1.0f + std::ldexp(1.0f, -11), 0x3c00},  // a tie between 1 and the next half: to even
      {1.0f + std::ldexp(3.0f, -11), 0x3c02},  // a tie: to even (upwards)
  };
  for (const Case& c : cases) EXPECT_EQ(FloatToHalfScalar(c.in), c.half) << c.in;
  const uint16_t nan = FloatToHalfScalar(std::numeric_limits<float>::quiet_NaN());
  EXPECT_EQ(nan & 0x7c00, 0x7c00);
  EXPECT_NE(nan & 0x03ff, 0);
  EXPECT_TRUE(std::isnan(HalfToFloat(0x7c01)));  // a signalling half NaN stays a NaN

  // Every finite half survives half -> float -> half.
  for (uint32_t h = 0; h < 0x10000; ++h) {
    if ((h & 0x7c00) == 0x7c00 && (h & 0x3ff) != 0) continue;
    ASSERT_EQ(FloatToHalfScalar(HalfToFloat(static_cast<uint16_t>(h))), h) << std::hex << h;
  }
  EXPECT_EQ(HalfToFloat(0x0001), std::ldexp(1.0f, -24));
  EXPECT_EQ(HalfToFloat(0x03ff), std::ldexp(1023.0f, -24));
}

TEST(Norms, MatchDoublePrecisionFormulas) {
  const int64_t n = 77;
  const auto x = RandomFloats(n, 11, 2.0f);
  const auto w = RandomFloats(n, 12);
  const auto b = RandomFloats(n, 13);
  std::vector<float> y(n);

  double ss = 0;
  for (float v : x) ss += static_cast<double>(v) * v;
  const double rms = 1.0 / std::sqrt(ss / n + 1e-6);
  RMSNorm(x.data(), w.data(), y.data(), n, 1e-6f);
  for (int64_t i = 0; i < n; ++i)
    EXPECT_NEAR(y[i], x[i] * rms * w[i], 1e-5 * (1 + std::fabs(y[i])));

  double mean = 0, var = 0;
  for (float v : x) mean += v;
  mean /= n;
  for (float v : x) var += (v - mean) * (v - mean);
  const double inv = 1.0 / std::sqrt(var / n + 1e-12);
  LayerNorm(x.data(), w.data(), b.data(), y.data(), n, 1e-12f);
  for (int64_t i = 0; i < n; ++i) {
    EXPECT_NEAR(y[i], (x[i] - mean) * inv * w[i] + b[i], 1e-5 * (1 + std::fabs(y[i])));
  }
  LayerNorm(x.data(), nullptr, nullptr, y.data(), n, 1e-12f);
  for (int64_t i = 0; i < n; ++i)
    EXPECT_NEAR(y[i], (x[i] - mean) * inv, 1e-5 * (1 + std::fabs(y[i])));
}

TEST(Rope, RotatesThePairsOfEachStyle) {
  const int64_t heads = 3, dim = 8, pos = 5;
  const float base = 10000.0f;
  const float factors[] = {1.0f, 2.0f, 4.0f, 8.0f};
  for (RopeStyle style : {RopeStyle::Interleaved, RopeStyle::NeoX}) {
    for (const float* ff : {static_cast<const float*>(nullptr), factors}) {
      const auto x = RandomFloats(heads * dim, 21);
      auto y = x;
      Rope(y.data(), heads, dim, pos, base, style, ff);
      for (int64_t h = 0; h < heads; ++h) {
        for (int64_t i = 0; i < dim / 2; ++i) {
          double theta = pos * std::pow(double{base}, -2.0 * i / dim);
          if (ff) theta /= ff[i];
          const int64_t a = h * dim + (style == RopeStyle::Interleaved ? 2 * i : i);
          const int64_t b = h * dim + (style == RopeStyle::Interleaved ? 2 * i + 1 : i + dim / 2);
          EXPECT_NEAR(y[a], x[a] * std::cos(theta) - x[b] * std::sin(theta), 1e-5);
          EXPECT_NEAR(y[b], x[a] * std::sin(theta) + x[b] * std::cos(theta), 1e-5);
        }
      }
    }
  }
  // Position 0 is the identity.
  const auto x = RandomFloats(dim, 22);
  auto y = x;
  Rope(y.data(), 1, dim, 0, base, RopeStyle::NeoX, nullptr);
  EXPECT_EQ(x, y);
}

TEST(Activations, KnownValues) {
  struct Case {
    float x, gelu, silu;
  };
  // GELU(x) = x * Phi(x); SiLU(x) = x / (1 + e^-x).
  const Case cases[] = {
      {0.0f, 0.0f, 0.0f},
      {1.0f, 0.8413447461f, 0.7310585786f},
      {-1.0f, -0.1586552539f, -0.2689414214f},
      {3.0f, 2.9959502f, 2.8577223804f},
      {-20.0f, 0.0f, -4.122307e-08f},
  };
  for (const Case& c : cases) {
    float g = c.x, s = c.x;
    GELU(&g, 1);
    SiLU(&s, 1);
    EXPECT_NEAR(g, c.gelu, 1e-6f) << c.x;
    EXPECT_NEAR(s, c.silu, 1e-6f * (1 + std::fabs(c.silu))) << c.x;
  }
  float gate[] = {1.0f, -1.0f}, up[] = {2.0f, 3.0f};
  SwiGLU(gate, up, 2);
  EXPECT_NEAR(gate[0], 2 * 0.7310585786f, 1e-6f);
  EXPECT_NEAR(gate[1], 3 * -0.2689414214f, 1e-6f);
  float y[] = {1, 2}, x[] = {0.5f, -4};
  Add(y, x, 2);
  EXPECT_EQ(y[0], 1.5f);
  EXPECT_EQ(y[1], -2.0f);
}

}  // namespace
}  // namespace tw::kernels
