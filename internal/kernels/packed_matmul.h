#pragma once
// Matrix products for long batches (encoders, where every input token is one activation row):
// the weight matrix is repacked once, at load, into panels of 16 rows interleaved by column, as
// floats, and each product multiplies a block of activation rows (6 with AVX2, 8 with AVX-512),
// broadcast straight from the rows, by one panel (AVX2) or up to three (AVX-512), in registers.
//
//   y[b * yStride + r] = sum over c of x[b * xStride + c] * W[r][c]
//
// Each output element is one fused multiply-add chain over c = 0, 1, ... in order, starting from
// zero, whatever the batch size, the thread count or the vector level: the scalar reference
// (std::fma in the same order) gives the same bits. A long chain runs in column chunks (so a
// chunk of a panel stays in the first-level cache while every activation block meets it): the
// partial sum waits in y between chunks, which changes no bit.

#include <cstdint>
#include <memory>
#include <vector>

#include "internal/kernels/compute_pool.h"
#include "internal/kernels/cpu.h"
#include "internal/kernels/matmul.h"

namespace tw::kernels {

inline constexpr int64_t kPanelRows = 16;

class PackedMatrix {
 public:
  PackedMatrix() = default;
  // Dequantises `w` (any type with kernels; MatMulSupports(w) must hold) and packs it.
  static PackedMatrix FromWeights(const WeightView& w);
  // Packs `rows` x `cols` floats where element (r, c) is src[r * rowStride + c * colStride]
  // (a transposed source has rowStride 1).
  static PackedMatrix FromFloats(const float* src, int64_t rows, int64_t cols, int64_t rowStride,
                                 int64_t colStride);
  // The same into this matrix's storage, reusing it (attention packs one per head).
  void Pack(const float* src, int64_t rows, int64_t cols, int64_t rowStride, int64_t colStride);

  int64_t rows() const { return rows_; }
  int64_t cols() const { return cols_; }
  int64_t panels() const { return (rows_ + kPanelRows - 1) / kPanelRows; }
  // Panel p: cols() groups of 16 floats, element (r, c) at [c * 16 + (r - 16p)]; rows past the
  // matrix are zero.
  const float* panel(int64_t p) const { return data_.get() + p * kPanelRows * cols_; }
  uint64_t bytes() const { return capacity_ * sizeof(float); }

 private:
  struct Free {
    void operator()(float* p) const;
  };
  // The panels start on a cache line, so a kernel's 64-byte loads of a panel row never straddle
  // two lines; a large matrix asks for huge pages (Pack).
  std::unique_ptr<float[], Free> data_;
  size_t capacity_ = 0;  // floats
  int64_t rows_ = 0;
  int64_t cols_ = 0;
};

// What happens to each output block while it is still in cache, in this order: y += bias[r],
// y = GELU(y), y += residual[b * rows() + r]. The chains are as without it; each step is one
// operation after them (the same bits as separate passes over the product).
struct Epilogue {
  const float* bias = nullptr;  // rows() floats, or null
  bool gelu = false;
  const float* residual = nullptr;  // batch x rows() floats (dense), or null; may not alias y
};

// The product over the pool's threads (x and y dense: strides cols() and rows()).
void PackedMatMul(ComputePool& pool, const PackedMatrix& w, const float* x, int64_t batch, float* y,
                  Epilogue epilogue = {});
// The product on the calling thread, with row strides (for use inside a pool job).
void PackedMatMulSerial(const PackedMatrix& w, const float* x, int64_t xStride, int64_t batch,
                        float* y, int64_t yStride);
// The scalar reference.
void PackedMatMulReference(const PackedMatrix& w, const float* x, int64_t xStride, int64_t batch,
                           float* y, int64_t yStride);

namespace detail {
// What a kernel adds to its outputs after their chains, in this order: bias[j] for the call's
// columns j, then residual[i * residualStride + j]; either may be null.
struct TileAdds {
  const float* bias = nullptr;
  const float* residual = nullptr;
  int64_t residualStride = 0;
};
// out[i * ldc + j] = the chain over k < kc of x[i * xStride + k] * panel column j, for i < mr <=
// rows and j < nr <= width (the kernel's), continued from out's value when `accumulate`, else
// from zero, then `adds`: columns 0-15 from `panel` (kc groups of 16 floats), each further 16 (up
// to the width) from the panel panelStride floats after the one before. Rows of x past mr are
// not read.
using PanelKernel = void (*)(int64_t kc, const float* x, int64_t xStride, int mr,
                             const float* panel, int64_t panelStride, float* c, int64_t ldc, int nr,
                             bool accumulate, const TileAdds& adds);
void PanelKernelScalar(int64_t kc, const float* x, int64_t xStride, int mr, const float* panel,
                       int64_t panelStride, float* c, int64_t ldc, int nr, bool accumulate,
                       const TileAdds& adds);  // 6 rows
void PanelKernelAvx2(int64_t kc, const float* x, int64_t xStride, int mr, const float* panel,
                     int64_t panelStride, float* c, int64_t ldc, int nr, bool accumulate,
                     const TileAdds& adds);  // 6 rows
void PanelKernelAvx512(int64_t kc, const float* x, int64_t xStride, int mr, const float* panel,
                       int64_t panelStride, float* c, int64_t ldc, int nr, bool accumulate,
                       const TileAdds& adds);  // 8 rows, 48 columns
struct PanelKernelOf {
  PanelKernel fn;
  int rows;        // activation rows per call
  int width = 16;  // columns per call: a multiple of 16 (panels)
};
// The kernel of `level`.
PanelKernelOf PanelKernelFor(SimdLevel level);
}  // namespace detail

}  // namespace tw::kernels
