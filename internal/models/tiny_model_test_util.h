#pragma once
// Tiny random decoders for the tests: a GGUF file written in memory with gguf::Writer, every
// matrix quantised to the configuration's weight type, plus the dequantised F32 weights and a plain
// scalar reference forward pass over them (full recomputation, double accumulation, no cache).

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "internal/gguf/gguf.h"
#include "internal/gguf/writer.h"
#include "internal/kernels/quant.h"
#include "internal/models/decoder_model.h"

namespace tw::models::testing {

using gguf::WeightType;

// A metadata value as the fixture writes it: integers as uint32 (int32 when negative), floats as
// float32.
using MetaValue = std::variant<int64_t, double, std::string>;

struct TinyConfig {
  std::string arch = "llama";
  int64_t layers = 2;
  int64_t embedding = 256;
  int64_t heads = 4;
  int64_t kvHeads = 2;
  int64_t feedForward = 512;
  int64_t vocab = 320;
  int64_t context = 96;
  double ropeBase = 10000.0;
  double eps = 1e-5;
  WeightType type = WeightType::F32;  // every matrix, the token embedding included
  bool tiedOutput = false;
  bool ropeFreqs = false;
  uint32_t seed = 7;
  // Changes for the load-error cases: metadata replaced (nullopt: removed), tensors left out,
  // given other dims or another type.
  std::map<std::string, std::optional<MetaValue>> meta;
  std::set<std::string> omit;
  std::map<std::string, std::vector<uint64_t>> dims;
  std::map<std::string, WeightType> types;
  // Writes further metadata (arrays, such as a tokeniser's) after the configuration's own keys.
  std::function<void(gguf::Writer&)> extraMeta;
};

struct TinyModel {
  TinyConfig params;
  std::vector<uint8_t> bytes;
  std::shared_ptr<const gguf::File> file;
  std::map<std::string, std::vector<float>> f32;  // each tensor as the model sees it, dequantised
};

inline std::vector<uint8_t> Encode(WeightType type, const std::vector<float>& values,
                                   uint64_t rowLength, std::vector<float>* dequantised) {
  const kernels::TypeKernels* k = kernels::KernelsFor(type);
  const uint64_t rows = values.size() / rowLength;
  const uint64_t rowBytes = gguf::RowBytes(type, rowLength);
  std::vector<uint8_t> out(rows * rowBytes);
  if (dequantised != nullptr) dequantised->resize(values.size());
  for (uint64_t r = 0; r < rows; ++r) {
    k->quantize(values.data() + r * rowLength, out.data() + r * rowBytes,
                static_cast<int64_t>(rowLength));
    if (dequantised != nullptr) {
      k->dequantize(out.data() + r * rowBytes, dequantised->data() + r * rowLength,
                    static_cast<int64_t>(rowLength));
    }
  }
  return out;
}

// Writes the declared tensors' `data` into `m.bytes` and parses it into `m.file` (a failure
// fails the test).
template <class Model>
Model Finish(const gguf::Writer& w, const std::vector<std::vector<uint8_t>>& data, Model& m) {
  auto bytes = w.ToBytes(data);
  EXPECT_TRUE(bytes.has_value()) << (bytes ? "" : bytes.error().message());
  if (!bytes) return std::move(m);
  m.bytes = std::move(*bytes);
  auto file = gguf::File::Parse(m.bytes);
  EXPECT_TRUE(file.has_value()) << (file ? "" : file.error().message());
  if (file) m.file = *file;
  return std::move(m);
}

// Builds the file and parses it. A params whose changes make the file unparsable fails the test.
inline TinyModel BuildTinyModel(const TinyConfig& params) {
  TinyModel m;
  m.params = params;
  std::mt19937 rng(params.seed);
  std::uniform_real_distribution<float> weight(-0.125f, 0.125f);
  std::uniform_real_distribution<float> norm(0.75f, 1.25f);

  const std::string a = params.arch;
  std::vector<std::pair<std::string, MetaValue>> meta = {
      {"general.architecture", a},
      {"general.name", std::string("tiny")},
      {a + ".block_count", params.layers},
      {a + ".embedding_length", params.embedding},
      {a + ".feed_forward_length", params.feedForward},
      {a + ".attention.head_count", params.heads},
      {a + ".attention.head_count_kv", params.kvHeads},
      {a + ".context_length", params.context},
      {a + ".rope.freq_base", params.ropeBase},
      {a + ".attention.layer_norm_rms_epsilon", params.eps},
      {a + ".vocab_size", params.vocab},
  };
  for (const auto& [key, value] : params.meta) {
    std::erase_if(meta, [&](const auto& kv) { return kv.first == key; });
    if (value) meta.emplace_back(key, *value);
  }
  gguf::Writer w;
  for (const auto& [key, value] : meta) {
    if (const auto* i = std::get_if<int64_t>(&value)) {
      if (*i < 0) {
        w.SetInt32(key, static_cast<int32_t>(*i));
      } else {
        w.SetUInt32(key, static_cast<uint32_t>(*i));
      }
    } else if (const auto* d = std::get_if<double>(&value)) {
      w.SetFloat32(key, static_cast<float>(*d));
    } else {
      w.SetString(key, std::get<std::string>(value));
    }
  }
  if (params.extraMeta) params.extraMeta(w);

  const auto e = static_cast<uint64_t>(params.embedding);
  const auto qd = static_cast<uint64_t>(params.embedding);  // heads * headDim
  const auto kvd = static_cast<uint64_t>(params.embedding / params.heads * params.kvHeads);
  const auto ff = static_cast<uint64_t>(params.feedForward);
  const auto vocab = static_cast<uint64_t>(params.vocab);
  struct Planned {
    std::string name;
    std::vector<uint64_t> dims;
    bool matrix;  // of the configuration's type, else an F32 vector
    int kind;     // 0 weight, 1 norm, 2 bias, 3 rope factors
  };
  std::vector<Planned> plan = {{"token_embd.weight", {e, vocab}, true, 0},
                               {"output_norm.weight", {e}, false, 1}};
  if (!params.tiedOutput) plan.push_back({"output.weight", {e, vocab}, true, 0});
  if (params.ropeFreqs) {
    plan.push_back({"rope_freqs.weight", {e / static_cast<uint64_t>(params.heads) / 2}, false, 3});
  }
  for (int64_t l = 0; l < params.layers; ++l) {
    const std::string b = "blk." + std::to_string(l) + ".";
    plan.push_back({b + "attn_norm.weight", {e}, false, 1});
    plan.push_back({b + "attn_q.weight", {e, qd}, true, 0});
    plan.push_back({b + "attn_k.weight", {e, kvd}, true, 0});
    plan.push_back({b + "attn_v.weight", {e, kvd}, true, 0});
    if (params.arch == "qwen2") {
      plan.push_back({b + "attn_q.bias", {qd}, false, 2});
      plan.push_back({b + "attn_k.bias", {kvd}, false, 2});
      plan.push_back({b + "attn_v.bias", {kvd}, false, 2});
    }
    plan.push_back({b + "attn_output.weight", {qd, e}, true, 0});
    plan.push_back({b + "ffn_norm.weight", {e}, false, 1});
    plan.push_back({b + "ffn_gate.weight", {e, ff}, true, 0});
    plan.push_back({b + "ffn_up.weight", {e, ff}, true, 0});
    plan.push_back({b + "ffn_down.weight", {ff, e}, true, 0});
  }

  std::vector<std::vector<uint8_t>> data;
  for (Planned& p : plan) {
    if (params.omit.count(p.name) != 0) continue;
    if (auto it = params.dims.find(p.name); it != params.dims.end()) p.dims = it->second;
    WeightType type = p.matrix ? params.type : WeightType::F32;
    if (auto it = params.types.find(p.name); it != params.types.end()) type = it->second;
    uint64_t n = 1;
    for (const uint64_t d : p.dims) n *= d;
    std::vector<float> values(n);
    for (float& v : values) {
      switch (p.kind) {
        case 1:
          v = norm(rng);
          break;
        case 3:
          v = 1.0f + 3.0f * std::abs(weight(rng)) * 8.0f;
          break;
        default:
          v = weight(rng);
      }
    }
    if (p.name == "token_embd.weight") {
      for (float& v : values) v *= 8.0f;  // embeddings of unit scale
    }
    EXPECT_TRUE(w.AddTensor(p.name, type, p.dims).has_value()) << p.name;
    const kernels::TypeKernels* k = kernels::KernelsFor(type);
    if (k == nullptr || p.dims.empty() || p.dims[0] % gguf::LayoutOf(type).blockElements != 0) {
      // A type or shape the kernels cannot encode (load-error cases): bytes of the right size.
      const uint64_t rows = n / std::max<uint64_t>(p.dims.empty() ? 1 : p.dims[0], 1);
      const uint64_t rowBytes = p.dims.empty() ? 0
                                               : (p.dims[0] / gguf::LayoutOf(type).blockElements) *
                                                     gguf::LayoutOf(type).blockBytes;
      data.emplace_back(rows * rowBytes, uint8_t{0});
      continue;
    }
    std::vector<float> seen;
    data.push_back(Encode(type, values, p.dims[0], &seen));
    m.f32[p.name] = std::move(seen);
  }
  return Finish(w, data, m);
}

// Loads a tiny model (the test fails on a load error).
inline std::shared_ptr<DecoderModel> LoadTiny(const TinyModel& m) {
  auto model = DecoderModel::Load(m.file);
  EXPECT_TRUE(model.has_value()) << (model ? "" : model.error().message());
  return model ? *model : nullptr;
}

// The reference: logits {tokens.size(), vocab} of every position, recomputed from scratch.
// With `quantiseActivations`, every product's input is first rounded the way the kernels round
// activations for the configuration's weight type (8-bit blocks for the quantised types), so that
// only float rounding separates it from the model.
inline std::vector<float> ReferenceLogits(const TinyModel& m, const std::vector<int32_t>& tokens,
                                          bool quantiseActivations = false) {
  const TinyConfig& s = m.params;
  const int64_t n = static_cast<int64_t>(tokens.size());
  const int64_t e = s.embedding, d = s.embedding / s.heads, kvd = d * s.kvHeads;
  const int64_t ff = s.feedForward;
  const auto& W = m.f32;
  const auto at = [&](const std::string& name) -> const std::vector<float>& { return W.at(name); };
  // y[r] = sum_c w[r][c] x[c], w of `rows` rows of `cols`.
  const kernels::TypeKernels* kernel = kernels::KernelsFor(s.type);
  const bool roundActivations = quantiseActivations && kernel->activationType != WeightType::F32;
  const auto matvec = [&](const std::vector<float>& w, const std::vector<double>& in,
                          int64_t rows) {
    const auto cols = static_cast<int64_t>(in.size());
    std::vector<double> x = in;
    if (roundActivations) {
      std::vector<float> f(x.begin(), x.end());
      std::vector<uint8_t> q(kernels::ActivationRowBytes(s.type, cols));
      kernels::QuantizeActivations(s.type, f.data(), q.data(), cols);
      kernels::KernelsFor(kernel->activationType)->dequantize(q.data(), f.data(), cols);
      x.assign(f.begin(), f.end());
    }
    std::vector<double> y(static_cast<size_t>(rows));
    for (int64_t r = 0; r < rows; ++r) {
      double sum = 0;
      for (int64_t c = 0; c < cols; ++c) sum += double(w[size_t(r * cols + c)]) * x[size_t(c)];
      y[size_t(r)] = sum;
    }
    return y;
  };
  const auto rmsnorm = [&](const std::vector<double>& x, const std::vector<float>& w) {
    double ss = 0;
    for (const double v : x) ss += v * v;
    const double inv = 1.0 / std::sqrt(ss / double(x.size()) + s.eps);
    std::vector<double> y(x.size());
    for (size_t i = 0; i < x.size(); ++i) y[i] = x[i] * inv * w[i];
    return y;
  };
  const bool neox = s.arch == "qwen2";
  const std::vector<float>* factors = s.ropeFreqs ? &at("rope_freqs.weight") : nullptr;
  const auto rope = [&](std::vector<double>& x, int64_t heads, int64_t pos) {
    for (int64_t h = 0; h < heads; ++h) {
      double* v = x.data() + h * d;
      for (int64_t i = 0; i < d / 2; ++i) {
        double theta = double(pos) * std::pow(s.ropeBase, -2.0 * double(i) / double(d));
        if (factors != nullptr) theta /= (*factors)[size_t(i)];
        const double cs = std::cos(theta), sn = std::sin(theta);
        const int64_t a = neox ? i : 2 * i, b = neox ? i + d / 2 : 2 * i + 1;
        const double x0 = v[a], x1 = v[b];
        v[a] = x0 * cs - x1 * sn;
        v[b] = x0 * sn + x1 * cs;
      }
    }
  };

  std::vector<std::vector<double>> x(static_cast<size_t>(n),
                                     std::vector<double>(static_cast<size_t>(e)));
  for (int64_t t = 0; t < n; ++t) {
    for (int64_t i = 0; i < e; ++i)
      x[size_t(t)][size_t(i)] = at("token_embd.weight")[size_t(tokens[size_t(t)] * e + i)];
  }
  for (int64_t l = 0; l < s.layers; ++l) {
    const std::string b = "blk." + std::to_string(l) + ".";
    const auto rowsOf = static_cast<size_t>(n);
    std::vector<std::vector<double>> q(rowsOf), k(rowsOf), v(rowsOf);
    for (int64_t t = 0; t < n; ++t) {
      const auto xn = rmsnorm(x[size_t(t)], at(b + "attn_norm.weight"));
      q[size_t(t)] = matvec(at(b + "attn_q.weight"), xn, e);
      k[size_t(t)] = matvec(at(b + "attn_k.weight"), xn, kvd);
      v[size_t(t)] = matvec(at(b + "attn_v.weight"), xn, kvd);
      if (neox) {
        for (int64_t i = 0; i < e; ++i) q[size_t(t)][size_t(i)] += at(b + "attn_q.bias")[size_t(i)];
        for (int64_t i = 0; i < kvd; ++i) {
          k[size_t(t)][size_t(i)] += at(b + "attn_k.bias")[size_t(i)];
          v[size_t(t)][size_t(i)] += at(b + "attn_v.bias")[size_t(i)];
        }
      }
      rope(q[size_t(t)], s.heads, t);
      rope(k[size_t(t)], s.kvHeads, t);
    }
    for (int64_t t = 0; t < n; ++t) {
      std::vector<double> attn(size_t(e), 0.0);
      for (int64_t h = 0; h < s.heads; ++h) {
        const int64_t g = h / (s.heads / s.kvHeads);
        std::vector<double> sc(size_t(t + 1));
        double mx = -1e300;
        for (int64_t u = 0; u <= t; ++u) {
          double dot = 0;
          for (int64_t i = 0; i < d; ++i)
            dot += q[size_t(t)][size_t(h * d + i)] * k[size_t(u)][size_t(g * d + i)];
          sc[size_t(u)] = dot / std::sqrt(double(d));
          mx = std::max(mx, sc[size_t(u)]);
        }
        double sum = 0;
        for (double& z : sc) sum += (z = std::exp(z - mx));
        for (int64_t u = 0; u <= t; ++u) {
          for (int64_t i = 0; i < d; ++i) {
            attn[size_t(h * d + i)] += sc[size_t(u)] / sum * v[size_t(u)][size_t(g * d + i)];
          }
        }
      }
      const auto o = matvec(at(b + "attn_output.weight"), attn, e);
      for (int64_t i = 0; i < e; ++i) x[size_t(t)][size_t(i)] += o[size_t(i)];
    }
    for (int64_t t = 0; t < n; ++t) {
      const auto xn = rmsnorm(x[size_t(t)], at(b + "ffn_norm.weight"));
      auto g = matvec(at(b + "ffn_gate.weight"), xn, ff);
      const auto u = matvec(at(b + "ffn_up.weight"), xn, ff);
      for (int64_t i = 0; i < ff; ++i)
        g[size_t(i)] = g[size_t(i)] / (1.0 + std::exp(-g[size_t(i)])) * u[size_t(i)];
      const auto down = matvec(at(b + "ffn_down.weight"), g, e);
      for (int64_t i = 0; i < e; ++i) x[size_t(t)][size_t(i)] += down[size_t(i)];
    }
  }
  const std::string out = s.tiedOutput ? "token_embd.weight" : "output.weight";
  std::vector<float> logits;
  for (int64_t t = 0; t < n; ++t) {
    const auto h = matvec(at(out), rmsnorm(x[size_t(t)], at("output_norm.weight")), s.vocab);
    for (const double z : h) logits.push_back(static_cast<float>(z));
  }
  return logits;
}

}  // namespace tw::models::testing
