#include "internal/kernels/attention.h"

#include <algorithm>
#include <cstring>

#include "internal/kernels/ops.h"
#include "internal/kernels/quant_internal.h"

namespace tw::kernels {
namespace {

void HalfToFloatScalar(const uint16_t* h, float* x, int64_t n) {
  for (int64_t i = 0; i < n; ++i) x[i] = detail::HalfToFloatBits(h[i]);
}

// The same sums, in the same order, as DotF16Scalar and AxpyF16Scalar.
void ScoresScalar(const float* q, int64_t queries, const float* k, int64_t count, int64_t d,
                  float scale, float* s, int64_t stride) {
  for (int64_t m = 0; m < queries; ++m) {
    for (int64_t t = 0; t < count; ++t) {
      const float* key = k + t * d;
      float sum = 0.0f;
      for (int64_t i = 0; i < d; ++i) sum += key[i] * q[m * d + i];
      s[m * stride + t] = sum * scale;
    }
  }
}

void AccumulateScalar(const float* p, int64_t stride, int64_t queries, const float* v,
                      int64_t count, int64_t d, float* out) {
  for (int64_t m = 0; m < queries; ++m) {
    for (int64_t t = 0; t < count; ++t) {
      const float* value = v + t * d;
      for (int64_t i = 0; i < d; ++i) out[m * d + i] += p[m * stride + t] * value[i];
    }
  }
}

constexpr detail::AttentionKernels kScalar = {
    .halfToFloat = HalfToFloatScalar,
    .scores = ScoresScalar,
    .accumulate = AccumulateScalar,
    .pairKeys = nullptr,
    .padKeys = nullptr,
    .softmax = nullptr,
};

int64_t Positions(const AttentionQuery& query) {
  int64_t last = 0;
  for (int64_t i = 0; i < query.rows; ++i) last = std::max(last, query.last[i]);
  return last + 1;
}

// Positions [first, first + count) of one side (0 keys, 1 values) as floats, position after
// position, headDim apart: in place when they are float rows that lie together, else converted
// or copied into `block`.
const float* LoadBlock(const detail::AttentionKernels& k, const AttentionKV& kv, int side,
                       int64_t first, int64_t count, int64_t d, float* block) {
  const bool paired = side == 0 && k.pairKeys != nullptr;
  for (int64_t t = 0; t < count;) {
    int64_t run = 0;
    const void* rows = kv.rows(kv.context, side, first + t, &run);
    run = std::clamp<int64_t>(run, 1, count - t);
    if (paired) {
      k.pairKeys(rows, kv.type == KVElement::F16, t, run, d, block);
    } else if (kv.type == KVElement::F16) {
      k.halfToFloat(static_cast<const uint16_t*>(rows), block + t * d, run * d);
    } else {
      if (run == count) return static_cast<const float*>(rows);
      std::memcpy(block + t * d, rows, static_cast<size_t>(run * d) * sizeof(float));
    }
    t += run;
  }
  if (paired) k.padKeys(count, d, block);
  return block;
}

// Floats per cache line: the converted block and every score row start on one, so that the
// kernels' full-width loads never straddle two lines.
constexpr int64_t kLineFloats = 16;

int64_t LineMultiple(int64_t n) { return (n + kLineFloats - 1) / kLineFloats * kLineFloats; }

}  // namespace

int64_t AttentionWorkspace(int64_t rows, int64_t heads, int64_t positions, int64_t headDim) {
  return rows * heads * LineMultiple(positions) + kAttentionBlock * headDim + kLineFloats;
}

void Attention(const AttentionQuery& query, const AttentionKV& kv, float* workspace,
               SimdLevel level) {
  const detail::AttentionKernels& k = level == SimdLevel::Scalar ? kScalar
                                      : level == SimdLevel::AVX512 && query.headDim % 8 == 0
                                          ? detail::Avx512AttentionKernels()
                                          : detail::Avx2AttentionKernels();
  const RowKernels& rows = RowKernelsFor(level);
  const int64_t d = query.headDim;
  const int64_t positions = Positions(query);
  // Scores of (row i, head j) at scores + (i * heads + j) * n; then one converted block.
  const int64_t n = LineMultiple(positions);
  const auto misaligned = reinterpret_cast<uintptr_t>(workspace) / sizeof(float) % kLineFloats;
  float* const scores = workspace + (kLineFloats - misaligned) % kLineFloats;
  float* const block = scores + query.rows * query.heads * n;
  const auto scoresOf = [&](int64_t i, int64_t j) { return scores + (i * query.heads + j) * n; };
  const auto headOf = [&](auto* base, int64_t i, int64_t j) {
    return base + i * query.rowStride + j * d;
  };
  // Loads each block of one side in turn and gives it to step(rows, i, first, used) for every row
  // that attends to `used` > 0 of its positions.
  const auto overBlocks = [&](int side, const auto& step) {
    for (int64_t first = 0; first < positions; first += kAttentionBlock) {
      const int64_t count = std::min(kAttentionBlock, positions - first);
      const float* rows = LoadBlock(k, kv, side, first, count, d, block);
      for (int64_t i = 0; i < query.rows; ++i) {
        const int64_t used = std::min(count, query.last[i] + 1 - first);
        if (used > 0) step(rows, i, first, used);
      }
    }
  };

  // A row's heads lie side by side in q and out, and their scores n apart.
  overBlocks(0, [&](const float* keys, int64_t i, int64_t first, int64_t used) {
    k.scores(headOf(query.q, i, 0), query.heads, keys, used, d, query.scale, scoresOf(i, 0) + first,
             n);
  });
  for (int64_t i = 0; i < query.rows; ++i) {
    for (int64_t j = 0; j < query.heads; ++j) {
      (k.softmax != nullptr ? k.softmax : rows.softmax)(scoresOf(i, j), query.last[i] + 1);
      std::fill_n(headOf(query.out, i, j), d, 0.0f);
    }
  }
  overBlocks(1, [&](const float* values, int64_t i, int64_t first, int64_t used) {
    k.accumulate(scoresOf(i, 0) + first, n, query.heads, values, used, d, headOf(query.out, i, 0));
  });
}

}  // namespace tw::kernels
