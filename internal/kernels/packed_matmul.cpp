#include "internal/kernels/packed_matmul.h"

#include <algorithm>
#include <cmath>

#include "internal/kernels/cpu.h"
#include "internal/kernels/quant.h"

namespace tw::kernels {
namespace {

constexpr int kBlockRows = 6;
// Activation rows per task: a task keeps its rows in L2 while it runs across its panels.
constexpr int64_t kRowsPerGroup = 8 * kBlockRows;

detail::PanelKernel Active() {
  static const detail::PanelKernel k =
      ActiveSimd() != SimdLevel::Scalar ? detail::PanelKernelAvx2 : detail::PanelKernelScalar;
  return k;
}

// Rows [r0, r1) of the batch against panels [p0, p1).
void RunBlock(detail::PanelKernel kernel, const PackedMatrix& w, const float* x, int64_t xStride,
              int64_t r0, int64_t r1, int64_t p0, int64_t p1, float* y, int64_t yStride) {
  for (int64_t p = p0; p < p1; ++p) {
    const int nr = static_cast<int>(std::min<int64_t>(kPanelRows, w.rows() - p * kPanelRows));
    for (int64_t r = r0; r < r1; r += kBlockRows) {
      const int mr = static_cast<int>(std::min<int64_t>(kBlockRows, r1 - r));
      kernel(w.cols(), x + r * xStride, xStride, mr, w.panel(p), y + r * yStride + p * kPanelRows,
             yStride, nr);
    }
  }
}

}  // namespace

namespace detail {

void PanelKernelScalar(int64_t cols, const float* a, int64_t lda, int mr, const float* panel,
                       float* c, int64_t ldc, int nr) {
  for (int i = 0; i < mr; ++i) {
    for (int j = 0; j < nr; ++j) {
      float acc = 0.0f;
      for (int64_t k = 0; k < cols; ++k) acc = std::fma(a[i * lda + k], panel[k * 16 + j], acc);
      c[i * ldc + j] = acc;
    }
  }
}

}  // namespace detail

void PackedMatrix::Pack(const float* src, int64_t rows, int64_t cols, int64_t rowStride,
                        int64_t colStride) {
  rows_ = rows;
  cols_ = cols;
  data_.assign(static_cast<size_t>(panels() * kPanelRows * cols), 0.0f);
  for (int64_t r = 0; r < rows; ++r) {
    float* out = data_.data() + (r / kPanelRows) * kPanelRows * cols + (r % kPanelRows);
    for (int64_t c = 0; c < cols; ++c) out[c * kPanelRows] = src[r * rowStride + c * colStride];
  }
}

PackedMatrix PackedMatrix::FromFloats(const float* src, int64_t rows, int64_t cols,
                                      int64_t rowStride, int64_t colStride) {
  PackedMatrix m;
  m.Pack(src, rows, cols, rowStride, colStride);
  return m;
}

PackedMatrix PackedMatrix::FromWeights(const WeightView& w) {
  const TypeKernels* k = KernelsFor(w.type);
  const uint64_t rowBytes = gguf::RowBytes(w.type, static_cast<uint64_t>(w.cols));
  std::vector<float> rows(static_cast<size_t>(w.rows * w.cols));
  for (int64_t r = 0; r < w.rows; ++r) {
    k->dequantize(static_cast<const uint8_t*>(w.data) + static_cast<uint64_t>(r) * rowBytes,
                  rows.data() + r * w.cols, w.cols);
  }
  return FromFloats(rows.data(), w.rows, w.cols, w.cols, 1);
}

void PackedMatMulSerial(const PackedMatrix& w, const float* x, int64_t xStride, int64_t batch,
                        float* y, int64_t yStride) {
  RunBlock(Active(), w, x, xStride, 0, batch, 0, w.panels(), y, yStride);
}

void PackedMatMulReference(const PackedMatrix& w, const float* x, int64_t xStride, int64_t batch,
                           float* y, int64_t yStride) {
  RunBlock(detail::PanelKernelScalar, w, x, xStride, 0, batch, 0, w.panels(), y, yStride);
}

void PackedMatMul(ComputePool& pool, const PackedMatrix& w, const float* x, int64_t batch,
                  float* y) {
  if (batch <= 0 || w.rows() == 0) return;
  const detail::PanelKernel kernel = Active();
  const int64_t groups = (batch + kRowsPerGroup - 1) / kRowsPerGroup;
  const int64_t panels = w.panels();
  // Tasks in row-group-major order: a thread's contiguous range of tasks reuses its rows across
  // panels; a short batch (one group) splits its panels between the threads.
  pool.ParallelFor(groups * panels, 1, [&](int64_t t0, int64_t t1) {
    for (int64_t t = t0; t < t1;) {
      const int64_t g = t / panels;
      const int64_t p0 = t % panels;
      const int64_t p1 = std::min(panels, p0 + (t1 - t));
      RunBlock(kernel, w, x, w.cols(), g * kRowsPerGroup, std::min(batch, (g + 1) * kRowsPerGroup),
               p0, p1, y, w.rows());
      t += p1 - p0;
    }
  });
}

}  // namespace tw::kernels
