#include "internal/kernels/packed_matmul.h"

#include <algorithm>
#include <cmath>

#include "internal/kernels/cpu.h"
#include "internal/kernels/ops.h"
#include "internal/kernels/quant.h"

namespace tw::kernels {
namespace {

// Activation rows per task (a multiple of every kernel's rows): a task keeps its rows in L2 while
// it runs across its panels.
constexpr int64_t kRowsPerGroup = 48;

detail::PanelKernelOf Active() {
  static const detail::PanelKernelOf k = detail::PanelKernelFor(ActiveSimd());
  return k;
}

// Rows [r0, r1) of the batch against panels [p0, p1): the rows are interleaved once, block by
// block, then each panel meets every block while it is in cache.
void RunBlock(detail::PanelKernelOf kernel, const PackedMatrix& w, const float* x, int64_t xStride,
              int64_t r0, int64_t r1, int64_t p0, int64_t p1, float* y, int64_t yStride,
              const Epilogue& epilogue = {}) {
  const int64_t cols = w.cols();
  const int64_t blocks = (r1 - r0 + kernel.rows - 1) / kernel.rows;
  thread_local std::vector<float> packed;
  packed.resize(static_cast<size_t>(blocks * kernel.rows * cols));
  for (int64_t b = 0; b < blocks; ++b) {
    const int64_t r = r0 + b * kernel.rows;
    detail::PackRows(x + r * xStride, xStride,
                     static_cast<int>(std::min<int64_t>(kernel.rows, r1 - r)), kernel.rows, cols,
                     packed.data() + b * kernel.rows * cols);
  }
  const int64_t step = kernel.width / kPanelRows;
  for (int64_t p = p0; p < p1; p += step) {
    const int64_t columns = std::min<int64_t>(p1 - p, step) * kPanelRows;
    const int nr = static_cast<int>(std::min<int64_t>(columns, w.rows() - p * kPanelRows));
    for (int64_t b = 0; b < blocks; ++b) {
      const int64_t r = r0 + b * kernel.rows;
      const int mr = static_cast<int>(std::min<int64_t>(kernel.rows, r1 - r));
      float* out = y + r * yStride + p * kPanelRows;
      kernel.fn(cols, packed.data() + b * kernel.rows * cols, mr, w.panel(p), out, yStride, nr);
      if (epilogue.bias == nullptr && !epilogue.gelu) continue;
      for (int i = 0; i < mr; ++i) {
        float* o = out + i * yStride;
        if (epilogue.bias != nullptr) Add(o, epilogue.bias + p * kPanelRows, nr);
        if (epilogue.gelu) GELU(o, nr);
      }
    }
  }
}

}  // namespace

namespace detail {

PanelKernelOf PanelKernelFor(SimdLevel level) {
  switch (level) {
    case SimdLevel::AVX512:
      return {PanelKernelAvx512, 12, 32};
    case SimdLevel::AVX2:
      return {PanelKernelAvx2, 6};
    case SimdLevel::Scalar:
      break;
  }
  return {PanelKernelScalar, 6};
}

void PackRows(const float* x, int64_t xStride, int mr, int rows, int64_t cols, float* out) {
  for (int64_t k = 0; k < cols; ++k) {
    for (int i = 0; i < rows; ++i) out[k * rows + i] = i < mr ? x[i * xStride + k] : 0.0f;
  }
}

void PanelKernelScalar(int64_t cols, const float* block, int mr, const float* panel, float* c,
                       int64_t ldc, int nr) {
  for (int i = 0; i < mr; ++i) {
    for (int j = 0; j < nr; ++j) {
      float acc = 0.0f;
      for (int64_t k = 0; k < cols; ++k) acc = std::fma(block[k * 6 + i], panel[k * 16 + j], acc);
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
  RunBlock(detail::PanelKernelFor(SimdLevel::Scalar), w, x, xStride, 0, batch, 0, w.panels(), y,
           yStride);
}

void PackedMatMul(ComputePool& pool, const PackedMatrix& w, const float* x, int64_t batch, float* y,
                  Epilogue epilogue) {
  if (batch <= 0 || w.rows() == 0) return;
  const detail::PanelKernelOf kernel = Active();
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
               p0, p1, y, w.rows(), epilogue);
      t += p1 - p0;
    }
  });
}

}  // namespace tw::kernels
