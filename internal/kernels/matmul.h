#pragma once
// Matrix products of a weight matrix with a batch of activation rows: y[b][r] = dot(W[r], x[b]).
// W is `rows` rows of `cols` elements of its weight type, used in place (from the file mapping).
// x is `batch` rows of `cols` floats; y is `batch` rows of `rows` floats.
//
// Each output element is the type's fixed-order dot product, so the result does not depend on the
// batch size or on how the rows are split across the pool's threads.

#include <cstddef>
#include <cstdint>
#include <span>

#include "internal/kernels/compute_pool.h"
#include "internal/kernels/quant.h"

namespace tw::kernels {

struct WeightView {
  WeightType type = WeightType::F32;
  const void* data = nullptr;
  int64_t rows = 0;
  int64_t cols = 0;
};

// Whether MatMul runs this view: a type with kernels, non-null data, positive shape, and cols a
// multiple of the type's block (and of its activation type's block). The model loader checks
// this once per tensor; MatMul given a view that fails it writes NaN to every output.
bool MatMulSupports(const WeightView& w);

// batch == 1 is the decoding case (matrix x vector); larger batches are the prompt.
void MatMul(ComputePool& pool, const WeightView& w, const float* x, int64_t batch, float* y);

// Several products of the same input at once (a layer's query, key and value
// projections; its gate and up projections), with one pass of the pool over the rows of all of
// them and the input quantised once per activation type: ys[i] = x times ws[i], exactly as
// MatMul gives it (more than kMaxProducts go kMaxProducts at a time). Every view must have the
// same cols; a view that fails MatMulSupports (or
// whose cols differ from the first valid one's) gets NaN in its output, as with MatMul.
inline constexpr size_t kMaxProducts = 4;
void MatMulMany(ComputePool& pool, std::span<const WeightView> ws, const float* x, int64_t batch,
                std::span<float* const> ys);

// The same with the scalar dot products only, on the calling thread: the reference of the tests.
void MatMulReference(const WeightView& w, const float* x, int64_t batch, float* y);

}  // namespace tw::kernels
