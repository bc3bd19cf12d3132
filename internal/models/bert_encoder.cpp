// BertEncoder::Encode: the forward pass over a packed batch and the pooling.

#include "internal/models/bert_encoder.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <vector>

#include "internal/kernels/ops.h"
#include "internal/kernels/quant.h"

namespace tw::models {
namespace {

// Adds row `r` of `table` to `y` (n elements), dequantising it into `row` first.
void AddTableRow(const EmbeddingTable& table, int64_t r, float* row, float* y, int64_t n) {
  const kernels::TypeKernels* k = kernels::KernelsFor(table.type);
  k->dequantize(table.data + static_cast<uint64_t>(r) * table.rowBytes, row, n);
  kernels::Add(y, row, n);
}

// The batch as packed rows: sentence s holds rows [first[s], first[s] + length[s]).
struct Packing {
  std::vector<int64_t> first;
  std::vector<int64_t> length;
  std::vector<int32_t> rowSentence;
  int64_t rows = 0;
  int64_t longest = 0;
};

class EncodePass {
 public:
  EncodePass(const BertConfig& c, const BertWeights& w, kernels::ComputePool& pool,
             std::span<const std::span<const int32_t>> sentences)
      : c_(c), w_(w), pool_(pool), sentences_(sentences) {
    for (const auto& s : sentences_) {
      p_.first.push_back(p_.rows);
      p_.length.push_back(static_cast<int64_t>(s.size()));
      for (size_t i = 0; i < s.size(); ++i) {
        p_.rowSentence.push_back(static_cast<int32_t>(p_.first.size() - 1));
      }
      p_.rows += static_cast<int64_t>(s.size());
      p_.longest = std::max<int64_t>(p_.longest, static_cast<int64_t>(s.size()));
    }
    // Left uninitialised: every element is written before it is read.
    const auto rowsOf = [&](int64_t width) {
      return std::make_unique_for_overwrite<float[]>(static_cast<size_t>(p_.rows * width));
    };
    x_ = rowsOf(c_.embedding);
    qkv_ = rowsOf(3 * c_.embedding);
    ctx_ = rowsOf(c_.embedding);
    tmp_ = rowsOf(c_.embedding);
    ff_ = rowsOf(c_.feedForward);
  }

  void Run(float* out) {
    embed();
    for (const BertLayerWeights& l : w_.layers) layer(l);
    pool(out);
  }

 private:
  // Calls fn(row) for every row of the batch, split over the pool.
  template <class Fn>
  void eachRow(Fn fn) {
    pool_.ParallelFor(p_.rows, 1, [&](int64_t r0, int64_t r1) {
      for (int64_t r = r0; r < r1; ++r) fn(r);
    });
  }

  static float* row(const std::unique_ptr<float[]>& m, int64_t r, int64_t width) {
    return m.get() + r * width;
  }

  void embed() {
    const int64_t e = c_.embedding;
    pool_.ParallelFor(p_.rows, 1, [&](int64_t r0, int64_t r1) {
      std::vector<float> scratch(static_cast<size_t>(e));
      for (int64_t r = r0; r < r1; ++r) {
        const int32_t s = p_.rowSentence[static_cast<size_t>(r)];
        const int64_t pos = r - p_.first[static_cast<size_t>(s)];
        float* y = row(x_, r, e);
        std::fill(y, y + e, 0.0f);
        AddTableRow(w_.tokens, sentences_[static_cast<size_t>(s)][static_cast<size_t>(pos)],
                    scratch.data(), y, e);
        AddTableRow(w_.positions, pos, scratch.data(), y, e);
        AddTableRow(w_.tokenTypes, 0, scratch.data(), y, e);
        kernels::LayerNorm(y, w_.embedNormW, w_.embedNormB, y, e, c_.eps);
      }
    });
  }

  // The products' biases, the feed-forward's GELU and the residual stream (tmp = product + bias
  // + x) are applied to each output block as it is made.
  void layer(const BertLayerWeights& l) {
    kernels::PackedMatMul(pool_, l.qkv, x_.get(), p_.rows, qkv_.get(), {l.qkvBias.data()});
    attention();
    kernels::PackedMatMul(pool_, l.oPacked, ctx_.get(), p_.rows, tmp_.get(),
                          {l.oBias, false, x_.get()});
    norm(l.attnNormW, l.attnNormB);
    kernels::PackedMatMul(pool_, l.upPacked, x_.get(), p_.rows, ff_.get(), {l.upBias, true});
    kernels::PackedMatMul(pool_, l.downPacked, ff_.get(), p_.rows, tmp_.get(),
                          {l.downBias, false, x_.get()});
    norm(l.outNormW, l.outNormB);
  }

  // x = LayerNorm(tmp): a block's output, joined with the residual stream, becomes the stream.
  void norm(const float* normW, const float* normB) {
    const int64_t e = c_.embedding;
    eachRow([&](int64_t r) {
      kernels::LayerNorm(row(tmp_, r, e), normW, normB, row(x_, r, e), e, c_.eps);
    });
  }

  // Scaled dot-product attention of each sentence and head over the sentence's own rows: the
  // scores are Q K^T with K packed as a matrix, the output P V with V^T packed.
  void attention() {
    const int64_t e = c_.embedding;
    const int64_t d = c_.headDim;
    const int64_t stride = 3 * e;  // a row of qkv_: q, then k, then v
    const float scale = 1.0f / std::sqrt(static_cast<float>(d));
    const int64_t tasks = static_cast<int64_t>(sentences_.size()) * c_.heads;
    std::atomic<int64_t> next{0};
    pool_.Run([&](int, int) {
      std::vector<float> scores(static_cast<size_t>(p_.longest * p_.longest));
      kernels::PackedMatrix keys, values;
      for (int64_t task = next++; task < tasks; task = next++) {
        const auto s = static_cast<size_t>(task / c_.heads);
        const int64_t h = task % c_.heads;
        const int64_t n = p_.length[s];
        const float* base = row(qkv_, p_.first[s], stride) + h * d;
        keys.Pack(base + e, n, d, stride, 1);
        values.Pack(base + 2 * e, d, n, 1, stride);
        kernels::PackedMatMulSerial(keys, base, stride, n, scores.data(), n);
        for (int64_t i = 0; i < n; ++i) {
          float* sc = scores.data() + i * n;
          for (int64_t j = 0; j < n; ++j) sc[j] *= scale;
          kernels::Softmax(sc, n);
        }
        kernels::PackedMatMulSerial(values, scores.data(), n, n, row(ctx_, p_.first[s], e) + h * d,
                                    e);
      }
    });
  }

  void pool(float* out) {
    const int64_t e = c_.embedding;
    for (size_t s = 0; s < sentences_.size(); ++s) {
      float* y = out + static_cast<int64_t>(s) * e;
      const int64_t first = p_.first[s];
      if (c_.pooling == Pooling::Cls) {
        std::copy_n(row(x_, first, e), e, y);
      } else {
        std::fill(y, y + e, 0.0f);
        for (int64_t i = 0; i < p_.length[s]; ++i) kernels::Add(y, row(x_, first + i, e), e);
        const float inv = 1.0f / static_cast<float>(p_.length[s]);
        for (int64_t i = 0; i < e; ++i) y[i] *= inv;
      }
      if (c_.normalize) {
        double sumSquares = 0;
        for (int64_t i = 0; i < e; ++i) sumSquares += double(y[i]) * double(y[i]);
        // As the reference normalisation does: the norm is floored so a zero vector stays zero.
        const float inv = static_cast<float>(1.0 / std::max(std::sqrt(sumSquares), 1e-12));
        for (int64_t i = 0; i < e; ++i) y[i] *= inv;
      }
    }
  }

  const BertConfig& c_;
  const BertWeights& w_;
  kernels::ComputePool& pool_;
  std::span<const std::span<const int32_t>> sentences_;
  Packing p_;
  std::unique_ptr<float[]> x_, qkv_, ctx_, tmp_, ff_;
};

}  // namespace

Status BertEncoder::Encode(kernels::ComputePool& pool,
                           std::span<const std::span<const int32_t>> sentences, float* out) const {
  for (size_t s = 0; s < sentences.size(); ++s) {
    const auto n = static_cast<int64_t>(sentences[s].size());
    if (n < 1 || n > config_.maxTokens) {
      return Fail(fmt::format("sentence {} holds {} tokens; the encoder takes 1 to {}", s, n,
                              config_.maxTokens));
    }
    for (const int32_t id : sentences[s]) {
      if (id < 0 || id >= config_.vocab) {
        return Fail(fmt::format("sentence {} holds token id {} outside the vocabulary of {}", s, id,
                                config_.vocab));
      }
    }
  }
  if (sentences.empty()) return {};
  EncodePass(config_, weights_, pool, sentences).Run(out);
  return {};
}

}  // namespace tw::models
