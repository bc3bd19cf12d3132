#include "internal/kernels/matmul.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "internal/kernels/ops.h"

namespace tw::kernels {
namespace {

std::vector<float> Gaussian(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> dist(0.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng);
  return v;
}

constexpr WeightType kTypes[] = {WeightType::F32,  WeightType::F16,  WeightType::BF16,
                                 WeightType::Q4_0, WeightType::Q4_1, WeightType::Q5_0,
                                 WeightType::Q5_1, WeightType::Q8_0, WeightType::Q4_K,
                                 WeightType::Q5_K, WeightType::Q6_K};

struct Matrix {
  std::vector<uint8_t> bytes;
  WeightView view;
};

// rows x cols of the type, from Gaussian floats. 37 rows: not a multiple of any tile or split.
Matrix MakeMatrix(WeightType t, int64_t rows, int64_t cols, uint32_t seed) {
  const auto f = Gaussian(static_cast<size_t>(rows * cols), seed);
  Matrix m;
  const size_t rowBytes = gguf::RowBytes(t, static_cast<uint64_t>(cols));
  m.bytes.resize(rowBytes * static_cast<size_t>(rows));
  for (int64_t r = 0; r < rows; ++r) {
    KernelsFor(t)->quantize(f.data() + r * cols, m.bytes.data() + r * rowBytes, cols);
  }
  m.view = {.type = t, .data = m.bytes.data(), .rows = rows, .cols = cols};
  return m;
}

// Each output is the type's dot product: the same bits for every batch size (1..17) and every
// thread count (1..4), equal to the dot computed on its own, and within float rounding of the
// scalar reference.
// Rows of 512, of 544 (an odd number of 32-element blocks; the 256-element types skip it) and of
// 100 (the float types only: elements past the last multiple of 8).
TEST(MatMul, BitIdenticalAcrossBatchAndThreadsAndCloseToReference) {
  const int64_t rows = 37, maxBatch = 17;
  std::vector<std::unique_ptr<ComputePool>> pools;
  for (int t = 1; t <= 4; ++t) pools.push_back(std::make_unique<ComputePool>(t));

  for (const int64_t cols : {int64_t{512}, int64_t{544}, int64_t{100}})
    for (WeightType t : kTypes) {
      if (cols % gguf::LayoutOf(t).blockElements != 0) continue;
      SCOPED_TRACE(std::string(gguf::LayoutOf(t).name) + " x " + std::to_string(cols));
      const auto x = Gaussian(static_cast<size_t>(maxBatch * cols), 77);
      const Matrix m = MakeMatrix(t, rows, cols, 5);
      const TypeKernels& k = *KernelsFor(t);
      ASSERT_TRUE(MatMulSupports(m.view));

      // The expected bits: each row's dot with each activation row, one at a time.
      const size_t aBytes = ActivationRowBytes(t, cols);
      const size_t wBytes = gguf::RowBytes(t, cols);
      std::vector<float> expected(static_cast<size_t>(maxBatch * rows));
      std::vector<uint8_t> qa(aBytes);
      for (int64_t b = 0; b < maxBatch; ++b) {
        QuantizeActivations(t, x.data() + b * cols, qa.data(), cols);
        for (int64_t r = 0; r < rows; ++r) {
          expected[b * rows + r] = k.dot(cols, m.bytes.data() + r * wBytes, qa.data());
        }
      }

      std::vector<float> ref(expected.size());
      MatMulReference(m.view, x.data(), maxBatch, ref.data());
      for (size_t i = 0; i < ref.size(); ++i) {
        // Products of Gaussian rows: a sum of |terms| of about cols * 0.64.
        EXPECT_NEAR(expected[i], ref[i], 1e-5 * 0.64 * cols * 4) << i;
      }

      for (int64_t batch = 1; batch <= maxBatch; ++batch) {
        for (auto& pool : pools) {
          std::vector<float> y(static_cast<size_t>(batch * rows), -1.0f);
          MatMul(*pool, m.view, x.data(), batch, y.data());
          ASSERT_EQ(0, std::memcmp(y.data(), expected.data(), y.size() * sizeof(float)))
              << "batch " << batch << ", threads " << pool->threads();
        }
      }
    }
}

// The K-quants' tiles on weight rows of random bytes (every code, scales and mins up to their
// largest, negative Q6_K scales down to -128) with finite block scales: every batch size up to
// 9 (each matrix tile shape, odd rows paired with themselves) gives each element the dot's bits.
TEST(MatMul, KQuantTilesMatchTheDotOnArbitraryBytes) {
  ComputePool pool(2);
  const int64_t rows = 13, cols = 768, maxBatch = 9;
  std::mt19937 rng(31);
  std::uniform_real_distribution<float> scale(-2.0f, 2.0f);
  auto x = Gaussian(static_cast<size_t>(maxBatch * cols), 32);
  for (size_t i = 0; i < x.size(); i += 97) x[i] *= 50.0f;  // codes of +-127 beside small ones
  struct Case {
    WeightType type;
    size_t halves[2];  // offsets of a block's half-float scales
  };
  for (const Case c : {Case{WeightType::Q4_K, {0, 2}}, Case{WeightType::Q5_K, {0, 2}},
                       Case{WeightType::Q6_K, {208, 208}}}) {
    SCOPED_TRACE(gguf::LayoutOf(c.type).name);
    const size_t wBytes = gguf::RowBytes(c.type, cols);
    const size_t blockBytes = gguf::LayoutOf(c.type).blockBytes;
    std::vector<uint8_t> bytes(wBytes * rows);
    for (auto& b : bytes) b = static_cast<uint8_t>(rng());
    for (size_t at = 0; at < bytes.size(); at += blockBytes) {
      for (const size_t h : c.halves) {
        const uint16_t v = FloatToHalfScalar(scale(rng));
        std::memcpy(&bytes[at + h], &v, 2);
      }
    }
    const WeightView view{.type = c.type, .data = bytes.data(), .rows = rows, .cols = cols};
    const TypeKernels& k = *KernelsFor(c.type);
    std::vector<uint8_t> qa(ActivationRowBytes(c.type, cols));
    std::vector<float> expected(static_cast<size_t>(maxBatch * rows));
    for (int64_t b = 0; b < maxBatch; ++b) {
      QuantizeActivations(c.type, x.data() + b * cols, qa.data(), cols);
      for (int64_t r = 0; r < rows; ++r) {
        expected[b * rows + r] = k.dot(cols, bytes.data() + r * wBytes, qa.data());
      }
    }
    for (int64_t batch = 1; batch <= maxBatch; ++batch) {
      std::vector<float> y(static_cast<size_t>(batch * rows), -1.0f);
      MatMul(pool, view, x.data(), batch, y.data());
      ASSERT_EQ(0, std::memcmp(y.data(), expected.data(), y.size() * sizeof(float)))
          << "batch " << batch;
    }
  }
}

// A batch larger than one pass of the row blocks and the tiles, on a wider matrix.
TEST(MatMul, LargeBatchMatchesSingleRows) {
  ComputePool pool(3);
  const int64_t rows = 150, batch = 70;
  // The float types also with columns past the last multiple of 8 (their one-at-a-time tail).
  const struct {
    WeightType type;
    int64_t cols;
  } cases[] = {{WeightType::Q4_K, 768}, {WeightType::Q8_0, 768}, {WeightType::F16, 768},
               {WeightType::F16, 203},  {WeightType::BF16, 203}, {WeightType::F32, 203}};
  for (const auto& c : cases) {
    const WeightType t = c.type;
    const int64_t cols = c.cols;
    SCOPED_TRACE(std::string(gguf::LayoutOf(t).name) + " x " + std::to_string(cols));
    const auto x = Gaussian(static_cast<size_t>(batch * cols), 8);
    const Matrix m = MakeMatrix(t, rows, cols, 9);
    std::vector<float> all(static_cast<size_t>(batch * rows)), one(static_cast<size_t>(rows));
    MatMul(pool, m.view, x.data(), batch, all.data());
    for (int64_t b = 0; b < batch; ++b) {
      MatMul(pool, m.view, x.data() + b * cols, 1, one.data());
      ASSERT_EQ(0, std::memcmp(one.data(), all.data() + b * rows, one.size() * sizeof(float)))
          << "row " << b;
    }
  }
}

TEST(MatMul, UnsupportedViewsGiveNaNNotACrash) {
  ComputePool pool(2);
  std::vector<uint8_t> bytes(4096);
  const WeightView bad[] = {
      {.type = WeightType::Q4_K, .data = bytes.data(), .rows = 2, .cols = 100},  // not whole blocks
      {.type = WeightType::Q2_K, .data = bytes.data(), .rows = 2, .cols = 256},  // no kernels
      {.type = WeightType::Q8_0, .data = nullptr, .rows = 2, .cols = 32},
      {.type = WeightType::F32, .data = bytes.data(), .rows = 2, .cols = 0},
  };
  const std::vector<float> x(256, 1.0f);
  for (const WeightView& w : bad) {
    EXPECT_FALSE(MatMulSupports(w));
    std::vector<float> y(2, 0.0f);
    MatMul(pool, w, x.data(), 1, y.data());
    for (float v : y) EXPECT_TRUE(std::isnan(v));
    y.assign(2, 0.0f);
    MatMulReference(w, x.data(), 1, y.data());
    for (float v : y) EXPECT_TRUE(std::isnan(v));
  }
}

// Products of one input taken together give each product's own bits, whatever mix of types
// (and so of activation forms) they hold; a view of other cols gets NaN, the rest are unharmed.
TEST(MatMul, ManyProductsMatchSingleProducts) {
  ComputePool pool(3);
  const int64_t cols = 512;
  const auto x = Gaussian(static_cast<size_t>(9 * cols), 21);
  const Matrix a = MakeMatrix(WeightType::Q5_0, 37, cols, 1);
  const Matrix b = MakeMatrix(WeightType::Q8_0, 12, cols, 2);
  const Matrix c = MakeMatrix(WeightType::Q4_K, 20, cols, 3);
  const Matrix d = MakeMatrix(WeightType::F16, 8, cols, 4);
  const Matrix e = MakeMatrix(WeightType::Q5_0, 16, cols, 5);
  const Matrix narrow = MakeMatrix(WeightType::Q8_0, 5, cols / 2, 6);
  const std::vector<WeightView> views = {a.view, b.view, narrow.view, c.view, d.view, e.view};
  for (const int64_t batch : {int64_t{1}, int64_t{5}, int64_t{9}}) {
    SCOPED_TRACE("batch " + std::to_string(batch));
    std::vector<std::vector<float>> many(views.size()), one(views.size());
    std::vector<float*> outs;
    for (size_t i = 0; i < views.size(); ++i) {
      many[i].assign(static_cast<size_t>(batch * views[i].rows), -1.0f);
      one[i].assign(many[i].size(), -1.0f);
      outs.push_back(many[i].data());
      MatMul(pool, views[i], x.data(), batch, one[i].data());
    }
    MatMulMany(pool, views, x.data(), batch, outs);
    for (size_t i = 0; i < views.size(); ++i) {
      if (i == 2) {
        for (float v : many[i]) EXPECT_TRUE(std::isnan(v));
        continue;
      }
      ASSERT_EQ(0, std::memcmp(one[i].data(), many[i].data(), one[i].size() * sizeof(float)))
          << "product " << i;
    }
  }
}

// Q8_0 and Q5_0 are summed block by block in one order at every level, so the vector products
// give exactly the scalar reference's bits: weight rows of random bytes (every code, -128
// included) with finite random scales, rows split unevenly across threads, and batches that
// leave partial tiles.
TEST(MatMul, BlockSummedTypesGiveTheScalarReferenceBits) {
  std::mt19937 rng(31);
  const int64_t rows = 37, cols = 544;
  const auto x = Gaussian(static_cast<size_t>(17 * cols), 32);
  for (const WeightType t : {WeightType::Q8_0, WeightType::Q5_0}) {
    SCOPED_TRACE(gguf::LayoutOf(t).name);
    const auto layout = gguf::LayoutOf(t);
    Matrix m;
    m.bytes.resize(gguf::RowBytes(t, cols) * rows);
    for (auto& byte : m.bytes) byte = static_cast<uint8_t>(rng());
    for (size_t b = 0; b < m.bytes.size() / layout.blockBytes; ++b) {
      const uint16_t half = FloatToHalfScalar(std::uniform_real_distribution<float>(-2, 2)(rng));
      std::memcpy(m.bytes.data() + b * layout.blockBytes, &half, 2);
    }
    m.view = {.type = t, .data = m.bytes.data(), .rows = rows, .cols = cols};
    for (const int threads : {1, 3}) {
      ComputePool pool(threads);
      for (const int64_t batch : {int64_t{1}, int64_t{3}, int64_t{17}}) {
        std::vector<float> y(static_cast<size_t>(batch * rows)), ref(y.size());
        MatMul(pool, m.view, x.data(), batch, y.data());
        MatMulReference(m.view, x.data(), batch, ref.data());
        ASSERT_EQ(0, std::memcmp(y.data(), ref.data(), y.size() * sizeof(float)))
            << "batch " << batch << ", threads " << threads;
      }
    }
  }
}

}  // namespace
}  // namespace tw::kernels
