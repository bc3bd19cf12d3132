#pragma once
// ForwardScratch: the working memory of forward steps, kept by the caller between steps so a
// step allocates nothing once the buffers have grown to the batch's size. The buffers are sized
// by the batch (tokens of the step) and the longest cache in it, never by the whole context.
// One scratch serves one Forward call at a time.

#include <cstdint>
#include <vector>

namespace tw::models {

struct AttentionTask {
  int32_t seq;   // index into the step's sequences
  int32_t head;  // query heads [head, head + heads), all reading one kv head
  int32_t heads;
  int32_t first;  // rows [first, end) of the activation matrix
  int32_t end;
};

struct ForwardScratch {
  // Activation matrices, one row per token of the step.
  std::vector<float> x;     // the residual stream {tokens, embedding}
  std::vector<float> xn;    // normalised rows {tokens, embedding}
  std::vector<float> q;     // {tokens, QueryDim}
  std::vector<float> k;     // {tokens, KVDim}
  std::vector<float> v;     // {tokens, KVDim}
  std::vector<float> attn;  // attention output {tokens, QueryDim}
  std::vector<float> out;   // a block's output before the residual add {tokens, embedding}
  std::vector<float> gate;  // {at most 128 tokens, feedForward}: the feed-forward goes in chunks
  std::vector<float> up;    // {at most 128 tokens, feedForward}
  // The rows whose logits are wanted, normalised, and their logits.
  std::vector<float> head;    // {logitRows, embedding}
  std::vector<float> logits;  // {logitRows, vocab}
  std::vector<float> scores;  // attention workspace, one stretch per worker
  // Per row: the cosines, then the sines, of its position's RoPE angles (headDim floats).
  std::vector<float> ropeAngles;

  // Per row of the step: its sequence and position; per sequence: its first row.
  std::vector<int32_t> rowSeq;
  std::vector<int64_t> rowPos;
  std::vector<int64_t> seqFirst;
  std::vector<int64_t> logitRows;  // rows of the activation matrix whose logits are wanted
  std::vector<AttentionTask> tasks;
};

}  // namespace tw::models
