#include "internal/kernels/packed_matmul.h"

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <new>

#include "internal/kernels/cpu.h"
#include "internal/kernels/ops.h"
#include "internal/kernels/quant.h"

namespace tw::kernels {
namespace {

// Activation rows per task (a multiple of every kernel's rows): a task keeps its rows in L2 while
// it runs across its panels, so each panel loaded from memory serves this many rows.
constexpr int64_t kRowsPerGroup = 96;
// Columns per chunk of a chain: a chunk of a kernel's panels (three: 36 KiB) stays in the
// first-level cache while every block of the task's rows meets it.
constexpr int64_t kChunkCols = 192;
// Panels whose outputs wait in L2 while the chunks pass: the partial sums of a slice of the
// task's outputs (rows x 384 floats) stay in cache between chunks. A multiple of every kernel's
// panels per call.
constexpr int64_t kPanelsPerSlice = 24;

detail::PanelKernelOf Active() {
  static const detail::PanelKernelOf k = detail::PanelKernelFor(ActiveSimd());
  return k;
}

// Rows [r0, r1) of the batch against panels [p0, p1): a slice of panels at a time and a chunk of
// columns at a time, each panel's chunk meets every block of rows while it is in cache. The
// epilogue follows each output block's last chunk.
void RunBlock(detail::PanelKernelOf kernel, const PackedMatrix& w, const float* x, int64_t xStride,
              int64_t r0, int64_t r1, int64_t p0, int64_t p1, float* y, int64_t yStride,
              const Epilogue& epilogue = {}) {
  const int64_t cols = w.cols();
  const int64_t rows = kernel.rows;
  const int64_t blocks = (r1 - r0 + rows - 1) / rows;
  const int64_t step = kernel.width / kPanelRows;
  for (int64_t s0 = p0; s0 < p1; s0 += kPanelsPerSlice) {
    const int64_t s1 = std::min(p1, s0 + kPanelsPerSlice);
    for (int64_t k0 = 0; k0 < cols; k0 += kChunkCols) {
      const int64_t kc = std::min(kChunkCols, cols - k0);
      const bool last = k0 + kc == cols;
      for (int64_t p = s0; p < s1; p += step) {
        const int64_t columns = std::min<int64_t>(s1 - p, step) * kPanelRows;
        const int nr = static_cast<int>(std::min<int64_t>(columns, w.rows() - p * kPanelRows));
        const float* panel = w.panel(p) + k0 * kPanelRows;
        for (int64_t b = 0; b < blocks; ++b) {
          const int64_t r = r0 + b * rows;
          const int mr = static_cast<int>(std::min<int64_t>(rows, r1 - r));
          float* out = y + r * yStride + p * kPanelRows;
          // The bias, and the residual when no GELU comes between, join in the kernel.
          detail::TileAdds adds;
          if (last && epilogue.bias != nullptr) adds.bias = epilogue.bias + p * kPanelRows;
          if (last && epilogue.residual != nullptr && !epilogue.gelu) {
            adds.residual = epilogue.residual + r * yStride + p * kPanelRows;
            adds.residualStride = yStride;
          }
          kernel.fn(kc, x + r * xStride + k0, xStride, mr, panel, kPanelRows * cols, out, yStride,
                    nr, k0 > 0, adds);
          if (!last || !epilogue.gelu) continue;
          for (int i = 0; i < mr; ++i) {
            float* o = out + i * yStride;
            GELU(o, nr);
            if (epilogue.residual != nullptr) {
              Add(o, epilogue.residual + (r + i) * yStride + p * kPanelRows, nr);
            }
          }
        }
      }
    }
  }
}

}  // namespace

namespace detail {

PanelKernelOf PanelKernelFor(SimdLevel level) {
  switch (level) {
    case SimdLevel::AVX512:
      return {PanelKernelAvx512, 8, 48};
    case SimdLevel::AVX2:
      return {PanelKernelAvx2, 6};
    case SimdLevel::Scalar:
      break;
  }
  return {PanelKernelScalar, 6};
}

void PanelKernelScalar(int64_t kc, const float* x, int64_t xStride, int mr, const float* panel,
                       int64_t /*panelStride*/, float* c, int64_t ldc, int nr, bool accumulate,
                       const TileAdds& adds) {
  for (int i = 0; i < mr; ++i) {
    for (int j = 0; j < nr; ++j) {
      float acc = accumulate ? c[i * ldc + j] : 0.0f;
      for (int64_t k = 0; k < kc; ++k) acc = std::fma(x[i * xStride + k], panel[k * 16 + j], acc);
      if (adds.bias != nullptr) acc += adds.bias[j];
      if (adds.residual != nullptr) acc += adds.residual[i * adds.residualStride + j];
      c[i * ldc + j] = acc;
    }
  }
}

}  // namespace detail

void PackedMatrix::Pack(const float* src, int64_t rows, int64_t cols, int64_t rowStride,
                        int64_t colStride) {
  rows_ = rows;
  cols_ = cols;
  const auto size = static_cast<size_t>(panels() * kPanelRows * cols);
  if (size > capacity_ || data_ == nullptr) {
    // A matrix of 1 MiB or more starts on a 2 MiB page and asks for huge pages (its panels are
    // streamed again and again: fewer TLB misses); it is rounded up to whole huge pages when
    // that adds at most a quarter, else its tail lies in small pages.
    constexpr size_t kHugePage = size_t{2} << 20;
    const size_t bytes = size * sizeof(float);
    const bool huge = bytes >= kHugePage / 2;
    const size_t align = huge ? kHugePage : 64;
    size_t rounded = (bytes + 63) / 64 * 64;
    if (const size_t whole = (bytes + kHugePage - 1) / kHugePage * kHugePage;
        huge && whole - bytes <= bytes / 4) {
      rounded = whole;
    }
    auto* p = static_cast<float*>(std::aligned_alloc(align, std::max<size_t>(rounded, 64)));
    if (p == nullptr) throw std::bad_alloc();
    if (huge) ::madvise(p, rounded / 4096 * 4096, MADV_HUGEPAGE);  // advice: may be refused
    data_.reset(p);
    capacity_ = rounded / sizeof(float);
  }
  // Panel by panel, column by column: the writes run in order, and a transposed source
  // (rowStride 1, as attention packs V) is read in runs of 16 floats.
  for (int64_t p = 0; p < panels(); ++p) {
    float* out = data_.get() + p * kPanelRows * cols;
    const int64_t live = std::min(kPanelRows, rows - p * kPanelRows);
    const float* first = src + p * kPanelRows * rowStride;
    for (int64_t c = 0; c < cols; ++c, out += kPanelRows) {
      if (rowStride == 1) {
        std::copy_n(first + c * colStride, live, out);
      } else {
        for (int64_t i = 0; i < live; ++i) out[i] = first[i * rowStride + c * colStride];
      }
      std::fill(out + live, out + kPanelRows, 0.0f);
    }
  }
}

void PackedMatrix::Free::operator()(float* p) const { std::free(p); }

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
  RunBlock(Active(), w, x, xStride, 0, batch, 0, w.panels(), y, yStride, {});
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
  // A unit is the panels of one kernel call.
  const int64_t step = kernel.width / kPanelRows;
  const int64_t units = (w.panels() + step - 1) / step;
  // Tasks in row-group-major order: a thread's contiguous range of tasks reuses its rows across
  // panels; a short batch (one group) splits its panels between the threads.
  pool.ParallelFor(groups * units, 1, [&](int64_t t0, int64_t t1) {
    for (int64_t t = t0; t < t1;) {
      const int64_t g = t / units;
      const int64_t u0 = t % units;
      const int64_t u1 = std::min(units, u0 + (t1 - t));
      RunBlock(kernel, w, x, w.cols(), g * kRowsPerGroup, std::min(batch, (g + 1) * kRowsPerGroup),
               u0 * step, std::min(w.panels(), u1 * step), y, w.rows(), epilogue);
      t += u1 - u0;
    }
  });
}

}  // namespace tw::kernels
