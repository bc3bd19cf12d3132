#pragma once
// Tiny random BERT encoders for the tests: a GGUF file written in memory with gguf::Writer, an
// optional WordPiece vocabulary, the weights as the model sees them (dequantised), and a plain
// scalar reference forward pass over them in double precision with a padded batch and an
// explicit attention mask.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "internal/gguf/gguf.h"
#include "internal/gguf/writer.h"
#include "internal/kernels/quant.h"
#include "internal/models/tiny_model_test_util.h"

namespace tw::models::testing {

struct TinyBertConfig {
  int64_t layers = 2;
  int64_t embedding = 64;
  int64_t heads = 4;
  int64_t feedForward = 128;
  int64_t vocab = 96;
  int64_t positions = 40;
  int64_t tokenTypes = 2;
  double eps = 1e-12;
  gguf::WeightType type = gguf::WeightType::F32;  // the matrices and the token table
  uint32_t seed = 11;
  std::optional<uint32_t> pooling = 1u;  // bert.pooling_type; nullopt: no key
  std::optional<bool> normalize = true;  // bert.normalize_embeddings; nullopt: no key
  std::optional<uint32_t> maxSeqLength;  // bert.max_seq_length
  // A WordPiece vocabulary of `vocab` tokens (tokenizer.ggml.*): [PAD], [UNK], [CLS], [SEP],
  // [MASK] first, then `words`, then filler tokens.
  std::vector<std::string> words;
  // Changes for the load-error cases: integer keys replaced or added, keys removed, tensors
  // left out or given other dims.
  std::map<std::string, int64_t> intKeys;
  std::map<std::string, bool> boolKeys;
  std::set<std::string> dropKeys;
  std::set<std::string> omit;
  std::map<std::string, std::vector<uint64_t>> dims;
  std::string arch = "bert";
};

struct TinyBert {
  TinyBertConfig params;
  std::vector<uint8_t> bytes;
  std::shared_ptr<const gguf::File> file;
  std::map<std::string, std::vector<float>> f32;  // each tensor dequantised
};

inline TinyBert BuildTinyBert(const TinyBertConfig& params) {
  TinyBert m;
  m.params = params;
  std::mt19937 rng(params.seed);
  std::uniform_real_distribution<float> weight(-0.2f, 0.2f);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  std::uniform_real_distribution<float> norm(0.8f, 1.2f);

  gguf::Writer w;
  const std::string a = params.arch;
  w.SetString("general.architecture", a);
  w.SetString("general.name", "tiny-bert");
  std::map<std::string, int64_t> ints = {
      {a + ".block_count", params.layers},
      {a + ".embedding_length", params.embedding},
      {a + ".feed_forward_length", params.feedForward},
      {a + ".attention.head_count", params.heads},
      {a + ".context_length", params.positions},
  };
  if (params.pooling) ints[a + ".pooling_type"] = *params.pooling;
  if (params.maxSeqLength) ints[a + ".max_seq_length"] = *params.maxSeqLength;
  for (const auto& [k, v] : params.intKeys) ints[k] = v;
  for (const auto& [k, v] : ints) {
    if (params.dropKeys.count(k) != 0) continue;
    if (v < 0) {
      w.SetInt32(k, static_cast<int32_t>(v));
    } else {
      w.SetUInt32(k, static_cast<uint32_t>(v));
    }
  }
  if (params.dropKeys.count(a + ".attention.layer_norm_epsilon") == 0) {
    w.SetFloat32(a + ".attention.layer_norm_epsilon", static_cast<float>(params.eps));
  }
  std::map<std::string, bool> bools = {{a + ".attention.causal", false}};
  if (params.normalize) bools[a + ".normalize_embeddings"] = *params.normalize;
  for (const auto& [k, v] : params.boolKeys) bools[k] = v;
  for (const auto& [k, v] : bools) w.SetBool(k, v);

  if (!params.words.empty()) {
    std::vector<std::string> tokens = {"[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"};
    for (const auto& word : params.words) tokens.push_back(word);
    while (static_cast<int64_t>(tokens.size()) < params.vocab) {
      tokens.push_back("[unused" + std::to_string(tokens.size()) + "]");
    }
    std::vector<int32_t> types(tokens.size(), 1);
    for (int i = 0; i < 5; ++i) types[static_cast<size_t>(i)] = 3;
    types[1] = 2;
    w.SetString("tokenizer.ggml.model", "bert");
    w.SetStringArray("tokenizer.ggml.tokens", tokens);
    w.SetInt32Array("tokenizer.ggml.token_type", types);
    w.SetUInt32("tokenizer.ggml.padding_token_id", 0);
    w.SetUInt32("tokenizer.ggml.unknown_token_id", 1);
    w.SetUInt32("tokenizer.ggml.cls_token_id", 2);
    w.SetUInt32("tokenizer.ggml.seperator_token_id", 3);
    w.SetUInt32("tokenizer.ggml.mask_token_id", 4);
  }

  const auto e = static_cast<uint64_t>(params.embedding);
  const auto ff = static_cast<uint64_t>(params.feedForward);
  struct Planned {
    std::string name;
    std::vector<uint64_t> dims;
    bool matrix;  // of the configuration's type, else F32
    int kind;     // 0 weight, 1 norm weight, 2 bias, 3 embedding table
  };
  std::vector<Planned> plan = {
      {"token_embd.weight", {e, static_cast<uint64_t>(params.vocab)}, true, 3},
      {"position_embd.weight", {e, static_cast<uint64_t>(params.positions)}, false, 3},
      {"token_types.weight", {e, static_cast<uint64_t>(params.tokenTypes)}, false, 3},
      {"token_embd_norm.weight", {e}, false, 1},
      {"token_embd_norm.bias", {e}, false, 2},
  };
  for (int64_t l = 0; l < params.layers; ++l) {
    const std::string b = "blk." + std::to_string(l) + ".";
    for (const char* n : {"attn_q", "attn_k", "attn_v", "attn_output"}) {
      plan.push_back({b + n + ".weight", {e, e}, true, 0});
      plan.push_back({b + n + ".bias", {e}, false, 2});
    }
    plan.push_back({b + "attn_output_norm.weight", {e}, false, 1});
    plan.push_back({b + "attn_output_norm.bias", {e}, false, 2});
    plan.push_back({b + "ffn_up.weight", {e, ff}, true, 0});
    plan.push_back({b + "ffn_up.bias", {ff}, false, 2});
    plan.push_back({b + "ffn_down.weight", {ff, e}, true, 0});
    plan.push_back({b + "ffn_down.bias", {e}, false, 2});
    plan.push_back({b + "layer_output_norm.weight", {e}, false, 1});
    plan.push_back({b + "layer_output_norm.bias", {e}, false, 2});
  }

  std::vector<std::vector<uint8_t>> data;
  for (Planned& p : plan) {
    if (params.omit.count(p.name) != 0) continue;
    if (auto it = params.dims.find(p.name); it != params.dims.end()) p.dims = it->second;
    const gguf::WeightType type = p.matrix ? params.type : gguf::WeightType::F32;
    uint64_t n = 1;
    for (const uint64_t d : p.dims) n *= d;
    std::vector<float> values(n);
    for (float& v : values) {
      v = p.kind == 1 ? norm(rng) : p.kind == 3 ? unit(rng) : weight(rng);
    }
    EXPECT_TRUE(w.AddTensor(p.name, type, p.dims).has_value()) << p.name;
    std::vector<float> seen;
    data.push_back(Encode(type, values, p.dims.empty() ? 1 : p.dims[0], &seen));
    m.f32[p.name] = std::move(seen);
  }
  return Finish(w, data, m);
}
// The reference: the sentences padded to the longest with id 0, an attention mask that gives
// padded keys no weight (a large negative score), pooling over the mask, in double precision.
inline std::vector<std::vector<double>> ReferenceEncode(
    const TinyBert& m, const std::vector<std::vector<int32_t>>& sentences) {
  const TinyBertConfig& s = m.params;
  const int64_t e = s.embedding, d = s.embedding / s.heads, ff = s.feedForward;
  const auto at = [&](const std::string& n) -> const std::vector<float>& { return m.f32.at(n); };
  size_t longest = 0;
  for (const auto& t : sentences) longest = std::max(longest, t.size());
  const auto L = static_cast<int64_t>(longest);
  using Rows = std::vector<std::vector<double>>;
  const auto linear = [&](const Rows& x, const std::string& name, int64_t out) {
    const auto& W = at(name + ".weight");
    const auto& B = at(name + ".bias");
    Rows y(x.size(), std::vector<double>(static_cast<size_t>(out)));
    const auto in = static_cast<int64_t>(x[0].size());
    for (size_t t = 0; t < x.size(); ++t) {
      for (int64_t r = 0; r < out; ++r) {
        double sum = B[size_t(r)];
        for (int64_t c = 0; c < in; ++c) sum += double(W[size_t(r * in + c)]) * x[t][size_t(c)];
        y[t][size_t(r)] = sum;
      }
    }
    return y;
  };
  const auto layerNorm = [&](std::vector<double>& x, const std::string& name) {
    double mean = 0, var = 0;
    for (double v : x) mean += v;
    mean /= double(x.size());
    for (double v : x) var += (v - mean) * (v - mean);
    var /= double(x.size());
    const double inv = 1.0 / std::sqrt(var + s.eps);
    for (size_t i = 0; i < x.size(); ++i) {
      x[i] = (x[i] - mean) * inv * at(name + ".weight")[i] + at(name + ".bias")[i];
    }
  };

  std::vector<std::vector<double>> result;
  for (const auto& ids : sentences) {
    // One padded row of the batch.
    std::vector<int32_t> padded = ids;
    padded.resize(longest, 0);
    std::vector<bool> mask(longest, false);
    for (size_t i = 0; i < ids.size(); ++i) mask[i] = true;
    Rows x(longest, std::vector<double>(static_cast<size_t>(e)));
    for (int64_t t = 0; t < L; ++t) {
      for (int64_t i = 0; i < e; ++i) {
        x[size_t(t)][size_t(i)] =
            double(at("token_embd.weight")[size_t(padded[size_t(t)] * e + i)]) +
            at("position_embd.weight")[size_t(t * e + i)] + at("token_types.weight")[size_t(i)];
      }
      layerNorm(x[size_t(t)], "token_embd_norm");
    }
    for (int64_t l = 0; l < s.layers; ++l) {
      const std::string b = "blk." + std::to_string(l) + ".";
      const Rows q = linear(x, b + "attn_q", e), k = linear(x, b + "attn_k", e),
                 v = linear(x, b + "attn_v", e);
      Rows ctx(longest, std::vector<double>(static_cast<size_t>(e), 0.0));
      for (int64_t h = 0; h < s.heads; ++h) {
        for (int64_t i = 0; i < L; ++i) {
          std::vector<double> sc(longest);
          double mx = -1e300;
          for (int64_t j = 0; j < L; ++j) {
            double dot = 0;
            for (int64_t c = 0; c < d; ++c)
              dot += q[size_t(i)][size_t(h * d + c)] * k[size_t(j)][size_t(h * d + c)];
            sc[size_t(j)] = dot / std::sqrt(double(d)) + (mask[size_t(j)] ? 0.0 : -1e9);
            mx = std::max(mx, sc[size_t(j)]);
          }
          double sum = 0;
          for (double& z : sc) sum += (z = std::exp(z - mx));
          for (int64_t j = 0; j < L; ++j) {
            for (int64_t c = 0; c < d; ++c) {
              ctx[size_t(i)][size_t(h * d + c)] +=
                  sc[size_t(j)] / sum * v[size_t(j)][size_t(h * d + c)];
            }
          }
        }
      }
      Rows o = linear(ctx, b + "attn_output", e);
      for (int64_t t = 0; t < L; ++t) {
        for (int64_t i = 0; i < e; ++i) o[size_t(t)][size_t(i)] += x[size_t(t)][size_t(i)];
        layerNorm(o[size_t(t)], b + "attn_output_norm");
      }
      Rows u = linear(o, b + "ffn_up", ff);
      for (auto& r : u) {
        for (double& z : r) z = 0.5 * z * (1.0 + std::erf(z / std::sqrt(2.0)));
      }
      Rows down = linear(u, b + "ffn_down", e);
      for (int64_t t = 0; t < L; ++t) {
        for (int64_t i = 0; i < e; ++i) down[size_t(t)][size_t(i)] += o[size_t(t)][size_t(i)];
        layerNorm(down[size_t(t)], b + "layer_output_norm");
      }
      x = std::move(down);
    }
    std::vector<double> pooled(static_cast<size_t>(e), 0.0);
    if (s.pooling && *s.pooling == 2) {
      pooled = x[0];
    } else {
      for (size_t t = 0; t < ids.size(); ++t) {
        for (int64_t i = 0; i < e; ++i) pooled[size_t(i)] += x[t][size_t(i)];
      }
      for (double& z : pooled) z /= double(ids.size());
    }
    if (!s.normalize || *s.normalize) {
      double ss = 0;
      for (double z : pooled) ss += z * z;
      for (double& z : pooled) z /= std::sqrt(ss);
    }
    result.push_back(std::move(pooled));
  }
  return result;
}

}  // namespace tw::models::testing
