#include "bench/native/model_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <random>
#include <vector>

#include "internal/gguf/writer.h"
#include "internal/kernels/quant.h"

namespace tw::bench {
namespace {

using gguf::WeightType;

// Distinct random rows per tensor; the tensor repeats them. Each row still lives at its own
// address, so the products read every byte of the tensor as a real model's would.
constexpr uint64_t kDistinctRows = 16;

bool Fits(WeightType t, uint64_t rowLength) {
  return rowLength % gguf::LayoutOf(t).blockElements == 0;
}

// The ecosystem's "more bits" layers of a Q4_K_M file: the first and last eighth, and every
// third layer between.
bool MoreBits(int64_t layer, int64_t layers) {
  return layer < layers / 8 || layer >= 7 * layers / 8 || (layer - layers / 8) % 3 == 2;
}

WeightType MatrixType(WeightMix mix, bool highPrecision, uint64_t rowLength) {
  switch (mix) {
    case WeightMix::Q8_0:
      return WeightType::Q8_0;
    case WeightMix::F16:
      return WeightType::F16;
    case WeightMix::Q4_K_M:
      if (highPrecision)
        return Fits(WeightType::Q6_K, rowLength) ? WeightType::Q6_K : WeightType::Q8_0;
      return Fits(WeightType::Q4_K, rowLength) ? WeightType::Q4_K : WeightType::Q5_0;
  }
  return WeightType::F32;
}

struct Planned {
  std::string name;
  WeightType type;
  std::vector<uint64_t> dims;
  float lo, hi;  // range of the random values
};

std::vector<uint8_t> RandomTensor(const Planned& p, std::mt19937& rng) {
  const uint64_t rowLength = p.dims[0];
  const uint64_t rows = p.dims.size() > 1 ? p.dims[1] : 1;
  const uint64_t rowBytes = gguf::RowBytes(p.type, rowLength);
  const kernels::TypeKernels* k = kernels::KernelsFor(p.type);
  std::uniform_real_distribution<float> value(p.lo, p.hi);
  const uint64_t distinct = std::min(rows, kDistinctRows);
  std::vector<uint8_t> pool(distinct * rowBytes);
  std::vector<float> row(rowLength);
  for (uint64_t r = 0; r < distinct; ++r) {
    for (float& v : row) v = value(rng);
    k->quantize(row.data(), pool.data() + r * rowBytes, static_cast<int64_t>(rowLength));
  }
  std::vector<uint8_t> out(rows * rowBytes);
  for (uint64_t r = 0; r < rows; ++r) {
    std::copy_n(pool.data() + (r % distinct) * rowBytes, rowBytes, out.data() + r * rowBytes);
  }
  return out;
}

}  // namespace

ModelShape SmolLM2_135M() {
  return {.name = "smollm2-135m",
          .arch = "llama",
          .hidden = 576,
          .layers = 30,
          .heads = 9,
          .kvHeads = 3,
          .feedForward = 1536,
          .vocab = 49152,
          .ropeBase = 100000.0};
}

ModelShape Qwen25_05B() {
  return {.name = "qwen2.5-0.5b",
          .arch = "qwen2",
          .hidden = 896,
          .layers = 24,
          .heads = 14,
          .kvHeads = 2,
          .feedForward = 4864,
          .vocab = 151936,
          .ropeBase = 1000000.0};
}

const char* MixName(WeightMix mix) {
  switch (mix) {
    case WeightMix::Q8_0:
      return "Q8_0";
    case WeightMix::Q4_K_M:
      return "Q4_K_M";
    case WeightMix::F16:
      return "F16";
  }
  return "?";
}

Status EnsureModelFile(const ModelShape& s, WeightMix mix, const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && st.st_size > 0) return {};

  const auto e = static_cast<uint64_t>(s.hidden);
  const auto kv = static_cast<uint64_t>(s.hidden / s.heads * s.kvHeads);
  const auto ff = static_cast<uint64_t>(s.feedForward);
  const auto vocab = static_cast<uint64_t>(s.vocab);
  const std::string& a = s.arch;

  gguf::Writer w;
  w.SetString("general.architecture", a);
  w.SetString("general.name", s.name + " (random weights)");
  w.SetUInt32(a + ".block_count", static_cast<uint32_t>(s.layers));
  w.SetUInt32(a + ".embedding_length", static_cast<uint32_t>(s.hidden));
  w.SetUInt32(a + ".feed_forward_length", static_cast<uint32_t>(s.feedForward));
  w.SetUInt32(a + ".attention.head_count", static_cast<uint32_t>(s.heads));
  w.SetUInt32(a + ".attention.head_count_kv", static_cast<uint32_t>(s.kvHeads));
  w.SetUInt32(a + ".context_length", 8192);
  w.SetFloat32(a + ".rope.freq_base", static_cast<float>(s.ropeBase));
  w.SetFloat32(a + ".attention.layer_norm_rms_epsilon", 1e-6f);
  w.SetUInt32(a + ".vocab_size", static_cast<uint32_t>(s.vocab));

  const float wr = 0.05f;
  std::vector<Planned> plan = {
      {"token_embd.weight", MatrixType(mix, true, e), {e, vocab}, -1.0f, 1.0f},
      {"output_norm.weight", WeightType::F32, {e}, 0.8f, 1.2f}};
  for (int64_t l = 0; l < s.layers; ++l) {
    const std::string b = "blk." + std::to_string(l) + ".";
    const bool more = MoreBits(l, s.layers);
    plan.push_back({b + "attn_norm.weight", WeightType::F32, {e}, 0.8f, 1.2f});
    plan.push_back({b + "attn_q.weight", MatrixType(mix, false, e), {e, e}, -wr, wr});
    plan.push_back({b + "attn_k.weight", MatrixType(mix, false, e), {e, kv}, -wr, wr});
    plan.push_back({b + "attn_v.weight", MatrixType(mix, more, e), {e, kv}, -wr, wr});
    if (a == "qwen2") {
      plan.push_back({b + "attn_q.bias", WeightType::F32, {e}, -wr, wr});
      plan.push_back({b + "attn_k.bias", WeightType::F32, {kv}, -wr, wr});
      plan.push_back({b + "attn_v.bias", WeightType::F32, {kv}, -wr, wr});
    }
    plan.push_back({b + "attn_output.weight", MatrixType(mix, false, e), {e, e}, -wr, wr});
    plan.push_back({b + "ffn_norm.weight", WeightType::F32, {e}, 0.8f, 1.2f});
    plan.push_back({b + "ffn_gate.weight", MatrixType(mix, false, e), {e, ff}, -wr, wr});
    plan.push_back({b + "ffn_up.weight", MatrixType(mix, false, e), {e, ff}, -wr, wr});
    plan.push_back({b + "ffn_down.weight", MatrixType(mix, more, ff), {ff, e}, -wr, wr});
  }
  for (const Planned& p : plan) {
    if (auto st = w.AddTensor(p.name, p.type, p.dims); !st) return st;
  }
  if (auto st = w.Begin(path); !st) return st;
  std::mt19937 rng(42);
  for (const Planned& p : plan) {
    if (auto st = w.WriteTensorData(RandomTensor(p, rng)); !st) return st;
  }
  return w.Commit();
}

}  // namespace tw::bench
