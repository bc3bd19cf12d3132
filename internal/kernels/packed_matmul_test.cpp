#include "internal/kernels/packed_matmul.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "internal/kernels/ops.h"
#include "internal/kernels/quant.h"

namespace tw::kernels {
namespace {

std::vector<float> Random(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

// Shapes around the panel (16), block (6, 8), kernel width (48) and column chunk (192) edges:
// every batch gives the reference's bits at every thread count, and the products are the
// products (against double sums).
TEST(PackedMatMul, EqualsTheScalarChainAndTheProduct) {
  struct Shape {
    int64_t rows, cols;
  };
  for (const Shape s :
       {Shape{1, 1}, Shape{16, 32}, Shape{17, 5}, Shape{40, 384}, Shape{33, 67}, Shape{50, 421}}) {
    const auto w = Random(static_cast<size_t>(s.rows * s.cols), 1);
    const PackedMatrix packed = PackedMatrix::FromFloats(w.data(), s.rows, s.cols, s.cols, 1);
    for (const int64_t batch : {1, 5, 6, 7, 13, 49, 100}) {
      const auto x = Random(static_cast<size_t>(batch * s.cols), 2);
      std::vector<float> want(static_cast<size_t>(batch * s.rows));
      PackedMatMulReference(packed, x.data(), s.cols, batch, want.data(), s.rows);
      double err = 0;
      for (int64_t b = 0; b < batch; ++b) {
        for (int64_t r = 0; r < s.rows; ++r) {
          double sum = 0;
          for (int64_t c = 0; c < s.cols; ++c) sum += double(w[r * s.cols + c]) * x[b * s.cols + c];
          err = std::max(err, std::abs(sum - want[b * s.rows + r]));
        }
      }
      EXPECT_LT(err, 1e-4) << s.rows << "x" << s.cols;
      for (const int threads : {1, 3}) {
        ComputePool pool(threads);
        std::vector<float> got(want.size(), -7.0f);
        PackedMatMul(pool, packed, x.data(), batch, got.data());
        EXPECT_EQ(got, want) << s.rows << "x" << s.cols << " batch " << batch << " threads "
                             << threads;
      }
      std::vector<float> serial(want.size());
      PackedMatMulSerial(packed, x.data(), s.cols, batch, serial.data(), s.rows);
      EXPECT_EQ(serial, want);
      // Every vector kernel this CPU runs, whatever the active level, with each chain in two
      // calls: the second continues from the first's partial sums.
      for (const SimdLevel level : {SimdLevel::AVX2, SimdLevel::AVX512}) {
        if (level > ActiveSimd()) continue;
        const detail::PanelKernelOf k = detail::PanelKernelFor(level);
        std::vector<float> got(want.size());
        const int64_t split = s.cols / 3;
        for (int64_t r = 0; r < batch; r += k.rows) {
          const int mr = static_cast<int>(std::min<int64_t>(k.rows, batch - r));
          const float* rows = x.data() + r * s.cols;
          for (int64_t p = 0; p < packed.panels(); p += k.width / 16) {
            float* out = got.data() + r * s.rows + p * 16;
            const int nr = static_cast<int>(std::min<int64_t>(k.width, s.rows - p * 16));
            if (split > 0) {
              k.fn(split, rows, s.cols, mr, packed.panel(p), 16 * s.cols, out, s.rows, nr, false,
                   {});
            }
            k.fn(s.cols - split, rows + split, s.cols, mr, packed.panel(p) + split * 16,
                 16 * s.cols, out, s.rows, nr, split > 0, {});
          }
        }
        EXPECT_EQ(got, want) << SimdName(level);
      }
    }
  }
}

// The epilogue is the bias added to each chain, then GELU, then the residual: as separate passes
// over the product.
TEST(PackedMatMul, EpilogueAddsBiasGeluResidual) {
  const int64_t rows = 40, cols = 24, batch = 13;
  const auto w = Random(static_cast<size_t>(rows * cols), 5);
  const auto x = Random(static_cast<size_t>(batch * cols), 6);
  const auto bias = Random(static_cast<size_t>(rows), 7);
  const auto residual = Random(static_cast<size_t>(batch * rows), 8);
  const PackedMatrix packed = PackedMatrix::FromFloats(w.data(), rows, cols, cols, 1);
  std::vector<float> want(static_cast<size_t>(batch * rows));
  PackedMatMulReference(packed, x.data(), cols, batch, want.data(), rows);
  for (const Epilogue e :
       {Epilogue{bias.data(), false, nullptr}, Epilogue{bias.data(), true, nullptr},
        Epilogue{bias.data(), false, residual.data()}, Epilogue{bias.data(), true, residual.data()},
        Epilogue{nullptr, false, residual.data()}}) {
    std::vector<float> expect = want;
    for (int64_t b = 0; b < batch; ++b) {
      if (e.bias != nullptr) Add(expect.data() + b * rows, e.bias, rows);
      if (e.gelu) GELU(expect.data() + b * rows, rows);
      if (e.residual != nullptr) Add(expect.data() + b * rows, e.residual + b * rows, rows);
    }
    ComputePool pool(2);
    std::vector<float> got(want.size());
    PackedMatMul(pool, packed, x.data(), batch, got.data(), e);
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_NEAR(got[i], expect[i], 1e-6f * (1 + std::fabs(expect[i])))
          << i << " bias " << (e.bias != nullptr) << " gelu " << e.gelu << " residual "
          << (e.residual != nullptr);
    }
  }
}

// Packing from weights dequantises them; a transposed source packs its transpose; strided rows
// in and out leave the gaps alone.
TEST(PackedMatMul, PackingSources) {
  const int64_t rows = 20, cols = 32;
  const auto w = Random(static_cast<size_t>(rows * cols), 3);
  std::vector<uint16_t> halves(w.size());
  for (size_t i = 0; i < w.size(); ++i) halves[i] = FloatToHalfScalar(w[i]);
  std::vector<float> back(w.size());
  for (size_t i = 0; i < w.size(); ++i) back[i] = HalfToFloat(halves[i]);
  const PackedMatrix fromHalves =
      PackedMatrix::FromWeights({WeightType::F16, halves.data(), rows, cols});
  const PackedMatrix fromFloats = PackedMatrix::FromFloats(back.data(), rows, cols, cols, 1);
  std::vector<float> t(w.size());  // back, transposed: cols x rows
  for (int64_t r = 0; r < rows; ++r) {
    for (int64_t c = 0; c < cols; ++c) t[c * rows + r] = back[r * cols + c];
  }
  const PackedMatrix fromTransposed = PackedMatrix::FromFloats(t.data(), rows, cols, 1, rows);

  const int64_t batch = 9, xStride = cols + 3, yStride = rows + 5;
  const auto x = Random(static_cast<size_t>(batch * xStride), 4);
  std::vector<float> a(static_cast<size_t>(batch * yStride), 5.0f), b = a, c = a;
  PackedMatMulSerial(fromHalves, x.data(), xStride, batch, a.data(), yStride);
  PackedMatMulSerial(fromFloats, x.data(), xStride, batch, b.data(), yStride);
  PackedMatMulReference(fromTransposed, x.data(), xStride, batch, c.data(), yStride);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, c);
  for (int64_t i = 0; i < batch; ++i) {
    for (int64_t j = rows; j < yStride; ++j) EXPECT_EQ(a[i * yStride + j], 5.0f);
  }
}

}  // namespace
}  // namespace tw::kernels
