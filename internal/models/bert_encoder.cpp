// BertEncoder::Encode: the forward pass over a packed batch and the pooling.

#include "internal/models/bert_encoder.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <vector>

#include "internal/kernels/ops.h"
#include "internal/kernels/quant.h"

namespace tw::models {
namespace {

// Fixed-order dot product (eight running sums, then a fixed tree), so the result depends only on
// the two rows.
float Dot(const float* a, const float* b, int64_t n) {
  float acc[8] = {};
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    for (int l = 0; l < 8; ++l) acc[l] += a[i + l] * b[i + l];
  }
  float sum = ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
  for (; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

void Axpy(float a, const float* x, float* y, int64_t n) {
  for (int64_t i = 0; i < n; ++i) y[i] += a * x[i];
}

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
    const auto rowsOf = [&](int64_t width) { return static_cast<size_t>(p_.rows * width); };
    x_.resize(rowsOf(c_.embedding));
    q_.resize(rowsOf(c_.embedding));
    k_.resize(rowsOf(c_.embedding));
    v_.resize(rowsOf(c_.embedding));
    ctx_.resize(rowsOf(c_.embedding));
    tmp_.resize(rowsOf(c_.embedding));
    ff_.resize(rowsOf(c_.feedForward));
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

  float* row(std::vector<float>& m, int64_t r, int64_t width) {
    return m.data() + static_cast<size_t>(r * width);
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

  void layer(const BertLayerWeights& l) {
    const int64_t e = c_.embedding;
    const int64_t ff = c_.feedForward;
    kernels::MatMul(pool_, l.q, x_.data(), p_.rows, q_.data());
    kernels::MatMul(pool_, l.k, x_.data(), p_.rows, k_.data());
    kernels::MatMul(pool_, l.v, x_.data(), p_.rows, v_.data());
    eachRow([&](int64_t r) {
      kernels::Add(row(q_, r, e), l.qBias, e);
      kernels::Add(row(k_, r, e), l.kBias, e);
      kernels::Add(row(v_, r, e), l.vBias, e);
    });
    attention();
    kernels::MatMul(pool_, l.o, ctx_.data(), p_.rows, tmp_.data());
    residualNorm(l.oBias, l.attnNormW, l.attnNormB);
    kernels::MatMul(pool_, l.up, x_.data(), p_.rows, ff_.data());
    eachRow([&](int64_t r) {
      float* h = row(ff_, r, ff);
      kernels::Add(h, l.upBias, ff);
      kernels::GELU(h, ff);
    });
    kernels::MatMul(pool_, l.down, ff_.data(), p_.rows, tmp_.data());
    residualNorm(l.downBias, l.outNormW, l.outNormB);
  }

  // x = LayerNorm(tmp + bias + x): a block's output joins the residual stream.
  void residualNorm(const float* bias, const float* normW, const float* normB) {
    const int64_t e = c_.embedding;
    eachRow([&](int64_t r) {
      float* t = row(tmp_, r, e);
      kernels::Add(t, bias, e);
      kernels::Add(t, row(x_, r, e), e);
      kernels::LayerNorm(t, normW, normB, row(x_, r, e), e, c_.eps);
    });
  }

  // Scaled dot-product attention of each sentence and head over the sentence's own rows.
  void attention() {
    const int64_t e = c_.embedding;
    const int64_t d = c_.headDim;
    const float scale = 1.0f / std::sqrt(static_cast<float>(d));
    const int64_t tasks = static_cast<int64_t>(sentences_.size()) * c_.heads;
    std::atomic<int64_t> next{0};
    pool_.Run([&](int, int) {
      std::vector<float> scores(static_cast<size_t>(p_.longest));
      for (int64_t task = next++; task < tasks; task = next++) {
        const auto s = static_cast<size_t>(task / c_.heads);
        const int64_t h = task % c_.heads;
        const int64_t first = p_.first[s];
        const int64_t n = p_.length[s];
        for (int64_t i = 0; i < n; ++i) {
          const float* q = row(q_, first + i, e) + h * d;
          for (int64_t j = 0; j < n; ++j) {
            scores[static_cast<size_t>(j)] = Dot(q, row(k_, first + j, e) + h * d, d) * scale;
          }
          kernels::Softmax(scores.data(), n);
          float* o = row(ctx_, first + i, e) + h * d;
          std::fill(o, o + d, 0.0f);
          for (int64_t j = 0; j < n; ++j) {
            Axpy(scores[static_cast<size_t>(j)], row(v_, first + j, e) + h * d, o, d);
          }
        }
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
  std::vector<float> x_, q_, k_, v_, ctx_, tmp_, ff_;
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
