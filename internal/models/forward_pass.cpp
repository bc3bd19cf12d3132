#include "internal/models/forward_pass.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "internal/kernels/attention.h"
#include "internal/kernels/quant.h"
#include "internal/models/decoder_model.h"

namespace tw::models {
namespace {

// Query rows per attention task: small enough that a prompt's causal rows (longer towards the
// end) spread evenly over the workers, large enough that handing out a task costs nothing.
constexpr int32_t kAttentionRowsPerTask = 16;

// Query rows per attention task at most when they follow a held context at least as long: each
// task then reads its kv head's whole cache, and fewer, larger tasks read it fewer times.
constexpr int64_t kAttentionLongRows = 48;

// Attention work (positions attended, summed over the tasks, times the head size) below which a
// step's attention runs on the calling thread.
constexpr int64_t kInlineAttentionWork = int64_t{1} << 17;

// Rows the feed-forward takes at a time: its {rows, feedForward} buffers are the largest of a
// long prompt's working memory, and 128 rows still reuse each weight block enough to keep the
// products compute-bound. Rows are independent, so the chunking changes no result.
constexpr int64_t kFeedForwardRows = 128;

template <class T>
void Grow(std::vector<T>& v, int64_t n) {
  if (v.size() < static_cast<size_t>(n)) v.resize(static_cast<size_t>(n));
}

}  // namespace

ForwardPass::ForwardPass(const DecoderConfig& config, const DecoderWeights& weights,
                         kernels::ComputePool& pool, std::span<const SequenceBatch> seqs,
                         ForwardScratch& scratch)
    : c_(config), w_(weights), pool_(pool), seqs_(seqs), s_(scratch) {
  s_.rowSeq.clear();
  s_.rowPos.clear();
  s_.seqFirst.clear();
  s_.logitRows.clear();
  for (size_t i = 0; i < seqs_.size(); ++i) {
    const SequenceBatch& seq = seqs_[i];
    const int64_t start = seq.cache->size();
    s_.seqFirst.push_back(rows_);
    for (size_t j = 0; j < seq.tokens.size(); ++j) {
      s_.rowSeq.push_back(static_cast<int32_t>(i));
      s_.rowPos.push_back(start + static_cast<int64_t>(j));
    }
    const auto n = static_cast<int64_t>(seq.tokens.size());
    if (seq.logits != nullptr) {
      for (int64_t j = seq.allLogits ? 0 : n - 1; j < n; ++j) s_.logitRows.push_back(rows_ + j);
    }
    rows_ += n;
    longest_ = std::max(longest_, start + n);
  }
  const int64_t e = c_.embedding;
  Grow(s_.x, rows_ * e);
  Grow(s_.xn, rows_ * e);
  Grow(s_.out, rows_ * e);
  Grow(s_.q, rows_ * c_.QueryDim());
  Grow(s_.attn, rows_ * c_.QueryDim());
  Grow(s_.k, rows_ * c_.KVDim());
  Grow(s_.v, rows_ * c_.KVDim());
  Grow(s_.gate, std::min(rows_, kFeedForwardRows) * c_.feedForward);
  Grow(s_.up, std::min(rows_, kFeedForwardRows) * c_.feedForward);
  const auto logitRows = static_cast<int64_t>(s_.logitRows.size());
  Grow(s_.head, logitRows * e);
  Grow(s_.logits, logitRows * c_.vocab);

  // Attention work: for each sequence, its rows in runs of a few, each run with all the query
  // heads of one kv head so that the kv head's keys and values are read and converted once for
  // all of them. Only when a step of single rows (decoding) would leave workers idle does a row
  // take its query heads one by one instead. A row's result is the same either way.
  s_.tasks.clear();
  const auto group = static_cast<int32_t>(c_.heads / c_.kvHeads);
  const bool fewTasks =
      static_cast<int64_t>(seqs_.size()) * c_.kvHeads < static_cast<int64_t>(pool_.threads());
  for (size_t i = 0; i < seqs_.size(); ++i) {
    const auto first = static_cast<int32_t>(s_.seqFirst[i]);
    const auto end = first + static_cast<int32_t>(seqs_[i].tokens.size());
    const int32_t heads = end - first == 1 && fewTasks ? 1 : group;
    const std::vector<int32_t> cuts = attentionRuns(first, end);
    for (int32_t h = 0; h < c_.heads; h += heads) {
      for (size_t r = 0; r + 1 < cuts.size(); ++r) {
        const int32_t start = cuts[r], stop = cuts[r + 1];
        s_.tasks.push_back(AttentionTask{static_cast<int32_t>(i), h, heads, start, stop});
        // Rows of a sequence are in position order: the run's last row attends furthest.
        const int64_t positions = s_.rowPos[static_cast<size_t>(stop - 1)] + 1;
        workspace_ = std::max(
            workspace_, kernels::AttentionWorkspace(stop - start, heads, positions, c_.headDim));
      }
    }
  }
  Grow(s_.scores, static_cast<int64_t>(pool_.threads()) * workspace_);
}

std::vector<int32_t> ForwardPass::attentionRuns(int32_t first, int32_t end) const {
  std::vector<int32_t> cuts{first};
  const int64_t held = s_.rowPos[static_cast<size_t>(first)];
  if (held < end - first) {
    // Mostly causal: short runs, handed out as workers come free, even out the rows' growing work.
    for (int32_t r = first + kAttentionRowsPerTask; r < end; r += kAttentionRowsPerTask) {
      cuts.push_back(r);
    }
  } else {
    // A few rows after a long held context: every task converts the kv head's whole cache, so
    // the fewest runs of equal work, of at most kAttentionLongRows rows (their scores stay in the
    // worker's cache), that give every worker the same number of tasks.
    const int64_t fewest = (end - first + kAttentionLongRows - 1) / kAttentionLongRows;
    const auto threads = static_cast<int64_t>(pool_.threads());
    int64_t runs = fewest;
    while ((runs * c_.kvHeads) % threads != 0 && runs < fewest + threads) ++runs;
    runs = std::min<int64_t>(runs, end - first);
    int64_t total = 0;
    for (int32_t r = first; r < end; ++r) total += s_.rowPos[static_cast<size_t>(r)] + 1;
    int64_t sum = 0;
    for (int32_t r = first; r + 1 < end && static_cast<int64_t>(cuts.size()) < runs; ++r) {
      sum += s_.rowPos[static_cast<size_t>(r)] + 1;
      if (sum * runs >= total * static_cast<int64_t>(cuts.size())) cuts.push_back(r + 1);
    }
  }
  cuts.push_back(end);
  return cuts;
}

void ForwardPass::Embed() {
  const kernels::TypeKernels* k = kernels::KernelsFor(w_.embeddingType);
  const int64_t e = c_.embedding;
  pool_.ParallelFor(rows_, 1, [&](int64_t begin, int64_t end) {
    for (int64_t r = begin; r < end; ++r) {
      const auto seq = static_cast<size_t>(s_.rowSeq[static_cast<size_t>(r)]);
      const int32_t token = seqs_[seq].tokens[static_cast<size_t>(r - s_.seqFirst[seq])];
      k->dequantize(w_.embedding + static_cast<uint64_t>(token) * w_.embeddingRowBytes,
                    s_.x.data() + r * e, e);
    }
  });
}

void ForwardPass::Norm(const float* w) {
  const int64_t e = c_.embedding;
  for (int64_t r = 0; r < rows_; ++r) {
    kernels::RMSNorm(s_.x.data() + r * e, w, s_.xn.data() + r * e, e, c_.rmsEps);
  }
}

void ForwardPass::linear(const kernels::WeightView& w, const float* in, float* out) {
  kernels::MatMul(pool_, w, in, rows_, out);
}

void ForwardPass::addBias(int64_t width, float* out, const float* bias) {
  if (bias == nullptr) return;
  for (int64_t r = 0; r < rows_; ++r) kernels::Add(out + r * width, bias, width);
}

void ForwardPass::ProjectQKV(const LayerWeights& w) {
  const kernels::WeightView views[] = {w.q, w.k, w.v};
  float* const outs[] = {s_.q.data(), s_.k.data(), s_.v.data()};
  const float* const biases[] = {w.qBias, w.kBias, w.vBias};
  kernels::MatMulMany(pool_, views, s_.xn.data(), rows_, outs);
  for (int i = 0; i < 3; ++i) addBias(views[i].rows, outs[i], biases[i]);
}

void ForwardPass::Rope(kernels::RopeStyle style) {
  const int64_t d = c_.headDim;
  // A row's angles serve its query and key heads in every layer of the step.
  if (!anglesReady_) {
    Grow(s_.ropeAngles, rows_ * d);
    for (int64_t r = 0; r < rows_; ++r) {
      float* angles = s_.ropeAngles.data() + r * d;
      kernels::RopeAngles(d, s_.rowPos[static_cast<size_t>(r)], c_.ropeBase, w_.ropeFreqs, angles,
                          angles + d / 2);
    }
    anglesReady_ = true;
  }
  for (int64_t r = 0; r < rows_; ++r) {
    const float* angles = s_.ropeAngles.data() + r * d;
    kernels::RopeRotate(s_.q.data() + r * c_.QueryDim(), c_.heads, d, style, angles,
                        angles + d / 2);
    kernels::RopeRotate(s_.k.data() + r * c_.KVDim(), c_.kvHeads, d, style, angles, angles + d / 2);
  }
}

void ForwardPass::storeKV(int64_t layer) {
  const int64_t kv = c_.KVDim();
  const int64_t d = c_.headDim;
  for (int64_t r = 0; r < rows_; ++r) {
    KVCache& cache = *seqs_[static_cast<size_t>(s_.rowSeq[static_cast<size_t>(r)])].cache;
    const int64_t pos = s_.rowPos[static_cast<size_t>(r)];
    const float* rows[2] = {s_.k.data() + r * kv, s_.v.data() + r * kv};
    for (int side = 0; side < 2; ++side) {
      for (int64_t h = 0; h < c_.kvHeads; ++h) {
        void* to = cache.Head(layer, side, h, pos);
        if (cache.type() == KVCacheType::F16) {
          kernels::FloatToHalf(rows[side] + h * d, static_cast<uint16_t*>(to), d);
        } else {
          std::memcpy(to, rows[side] + h * d, static_cast<size_t>(d) * sizeof(float));
        }
      }
    }
  }
}

// Where one kv head of one layer is in a sequence's cache.
struct CacheRows {
  const KVCache* cache;
  int64_t layer;
  int64_t head;

  static const void* Rows(const void* context, int kv, int64_t t, int64_t* run) {
    const auto& c = *static_cast<const CacheRows*>(context);
    *run = c.cache->Run(t);
    return c.cache->Head(c.layer, kv, c.head, t);
  }
};

// The task's rows and heads attend over their sequence's positions 0..pos; nothing depends on
// other sequences, on the task's other rows and heads, or on the worker, so a row's result is the
// same in any batch.
void ForwardPass::attendRows(int64_t layer, const AttentionTask& task, float* workspace) {
  const KVCache& cache = *seqs_[static_cast<size_t>(task.seq)].cache;
  const int64_t d = c_.headDim;
  const int64_t kvHead = task.head / (c_.heads / c_.kvHeads);
  const bool half = cache.type() == KVCacheType::F16;
  const CacheRows rows{&cache, layer, kvHead};
  const int64_t at = static_cast<int64_t>(task.first) * c_.QueryDim() + task.head * d;
  const kernels::AttentionQuery query{
      .q = s_.q.data() + at,
      .out = s_.attn.data() + at,
      .rowStride = c_.QueryDim(),
      .last = s_.rowPos.data() + task.first,
      .rows = task.end - task.first,
      .heads = task.heads,
      .headDim = d,
      .scale = 1.0f / std::sqrt(static_cast<float>(d)),
  };
  const kernels::AttentionKV kv{
      .type = half ? kernels::KVElement::F16 : kernels::KVElement::F32,
      .rows = &CacheRows::Rows,
      .context = &rows,
  };
  kernels::Attention(query, kv, workspace);
}

void ForwardPass::Attend(int64_t layer) {
  storeKV(layer);
  std::atomic<size_t> next{0};
  // Little work (decoding over a short context) runs on this thread: waking the pool would cost
  // more than it saves.
  int64_t work = 0;
  for (const AttentionTask& t : s_.tasks) {
    for (int32_t r = t.first; r < t.end; ++r)
      work += t.heads * (s_.rowPos[static_cast<size_t>(r)] + 1);
  }
  if (work * c_.headDim < kInlineAttentionWork) {
    for (const AttentionTask& t : s_.tasks) attendRows(layer, t, s_.scores.data());
    return;
  }
  pool_.Run([&](int worker, int) {
    float* workspace = s_.scores.data() + static_cast<int64_t>(worker) * workspace_;
    for (size_t i = next.fetch_add(1); i < s_.tasks.size(); i = next.fetch_add(1)) {
      attendRows(layer, s_.tasks[i], workspace);
    }
  });
}

void ForwardPass::AttentionOutput(const LayerWeights& w) {
  linear(w.o, s_.attn.data(), s_.out.data());
  kernels::Add(s_.x.data(), s_.out.data(), rows_ * c_.embedding);
}

void ForwardPass::FeedForward(const LayerWeights& w) {
  const kernels::WeightView views[] = {w.gate, w.up};
  float* const outs[] = {s_.gate.data(), s_.up.data()};
  const int64_t e = c_.embedding;
  for (int64_t r = 0; r < rows_; r += kFeedForwardRows) {
    const int64_t n = std::min(kFeedForwardRows, rows_ - r);
    kernels::MatMulMany(pool_, views, s_.xn.data() + r * e, n, outs);
    kernels::SwiGLU(s_.gate.data(), s_.up.data(), n * c_.feedForward);
    kernels::MatMul(pool_, w.down, s_.gate.data(), n, s_.out.data() + r * e);
  }
  kernels::Add(s_.x.data(), s_.out.data(), rows_ * e);
}

void ForwardPass::Logits() {
  const auto n = static_cast<int64_t>(s_.logitRows.size());
  if (n == 0) return;
  const int64_t e = c_.embedding;
  for (int64_t i = 0; i < n; ++i) {
    kernels::RMSNorm(s_.x.data() + s_.logitRows[static_cast<size_t>(i)] * e, w_.outputNorm,
                     s_.head.data() + i * e, e, c_.rmsEps);
  }
  kernels::MatMul(pool_, w_.output, s_.head.data(), n, s_.logits.data());
  // logitRows lists each sequence's wanted rows in order, sequence after sequence.
  const auto vocab = static_cast<size_t>(c_.vocab);
  const float* src = s_.logits.data();
  for (const SequenceBatch& seq : seqs_) {
    if (seq.logits == nullptr) continue;
    const size_t rows = seq.allLogits ? seq.tokens.size() : 1;
    std::memcpy(seq.logits, src, rows * vocab * sizeof(float));
    src += rows * vocab;
  }
}

void ForwardPass::Finish() {
  for (const SequenceBatch& seq : seqs_) seq.cache->Append(static_cast<int64_t>(seq.tokens.size()));
}

}  // namespace tw::models
