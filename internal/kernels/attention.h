#pragma once
// Causal attention of a group of query rows against one kv head's keys and values.
//
// A task is `rows` query rows times `heads` query heads that all read the same kv head (grouped
// query attention). Keys and values are taken in blocks of kAttentionBlock positions at fixed
// boundaries (0, kAttentionBlock, ...); each block is converted to floats once (float rows that lie
// together are read in place) and then serves every row and head of the task. Row i attends to
// positions 0..last[i].
//
// Each (row, head) result depends only on its own query and on positions 0..last[i]: its scores,
// its softmax and its weighted sum of values go in one order fixed by positions, whatever other
// rows or heads share the task. At each level a score is the same dot product DotF16 computes and
// the value sum is the same sequence of AxpyF16 steps.

#include <cstdint>

#include "internal/kernels/cpu.h"

namespace tw::kernels {

inline constexpr int64_t kAttentionBlock = 64;

enum class KVElement : uint8_t { F16, F32 };

struct AttentionQuery {
  const float* q;       // head j of row i: q + i * rowStride + j * headDim (headDim floats)
  float* out;           // the result, laid out like q
  int64_t rowStride;    // floats from one row to the next, in q and in out
  const int64_t* last;  // per row: the last position it attends to (>= 0)
  int64_t rows;
  int64_t heads;
  int64_t headDim;
  float scale;  // applied to every dot product before the softmax
};

// Where the kv head's rows are: rows(context, 0, t, &run) gives position t's headDim keys,
// rows(context, 1, t, &run) its values, each `type` elements, and sets `run` (>= 1) to how many
// positions from t on follow one another headDim elements apart. Asked only for t <= the largest
// last[i].
struct AttentionKV {
  KVElement type;
  const void* (*rows)(const void* context, int kv, int64_t t, int64_t* run);
  const void* context;
};

// Floats of workspace Attention needs for `rows` x `heads` queries over positions
// 0..positions-1 (positions = the largest last[i] + 1): their scores and one converted block,
// each starting on a cache line.
int64_t AttentionWorkspace(int64_t rows, int64_t heads, int64_t positions, int64_t headDim);

// Writes out for every row and head of the task. `workspace` holds AttentionWorkspace(query)
// floats. `level` must be one the CPU has (ActiveSimd() or below).
void Attention(const AttentionQuery& query, const AttentionKV& kv, float* workspace,
               SimdLevel level = ActiveSimd());

namespace detail {

// The inner steps that have vector versions.
struct AttentionKernels {
  // x[i] = half h[i] as a float (exact).
  void (*halfToFloat)(const uint16_t* h, float* x, int64_t n);
  // For each query m < queries (at q + m * d, its scores at s + m * stride):
  // s[t] = dot(q, k + t * d) * scale for t < count.
  void (*scores)(const float* q, int64_t queries, const float* k, int64_t count, int64_t d,
                 float scale, float* s, int64_t stride);
  // For each query m < queries (weights at p + m * stride, output at out + m * d):
  // out += p[t] * (v + t * d) for t = 0, 1, ..., count - 1, in that order.
  void (*accumulate)(const float* p, int64_t stride, int64_t queries, const float* v, int64_t count,
                     int64_t d, float* out);
  // When set, `scores` reads a block's keys in a layout of its own: pairKeys puts `run` positions
  // (halves when `half`, else floats, d apart) from position t0 of the block into it, and
  // padKeys completes a block of `count` positions.
  void (*pairKeys)(const void* rows, bool half, int64_t t0, int64_t run, int64_t d, float* block);
  void (*padKeys)(int64_t count, int64_t d, float* block);
  // When set, the softmax of the scores, with the bits of the row kernels' (else theirs is used).
  void (*softmax)(float* x, int64_t n);
};
const AttentionKernels& Avx2AttentionKernels();
// Only for head sizes that are a multiple of 8.
const AttentionKernels& Avx512AttentionKernels();

}  // namespace detail

}  // namespace tw::kernels
