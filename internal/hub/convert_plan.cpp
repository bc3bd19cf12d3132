// The per-architecture tensor maps: Hugging Face names and shapes to GGUF names, dims and types.

#include <cmath>
#include <numbers>
#include <set>

#include "internal/hub/convert_internal.h"

namespace tw::hub::convert {
namespace {

using gguf::WeightType;

// What a tensor is, which decides its output type.
enum class Role {
  Matrix,  // written in the conversion's type
  Table,   // a lookup table kept F32 (positions, token types)
  Vector,  // norms and biases: F32
};

struct Planner {
  const SafetensorsModel& model;
  WeightType type;
  std::vector<PlannedTensor> out;
  std::set<std::string> used;

  // Adds the tensor `hfName`, which must have shape `shape` (outermost first, as written).
  Status add(const std::string& hfName, const std::string& ggufName, std::vector<uint64_t> shape,
             Role role, uint64_t permuteHeadRows = 0) {
    const SafetensorsTensor* t = model.Find(hfName);
    if (t == nullptr) return Fail("missing tensor " + hfName);
    if (t->shape != shape) {
      std::string got, want;
      for (uint64_t d : t->shape) got += (got.empty() ? "" : ", ") + std::to_string(d);
      for (uint64_t d : shape) want += (want.empty() ? "" : ", ") + std::to_string(d);
      return Fail("tensor " + hfName + " has shape [" + got + "], config.json implies [" + want +
                  "]");
    }
    if (t->dtype != SafetensorsDType::F32 && t->dtype != SafetensorsDType::F16 &&
        t->dtype != SafetensorsDType::BF16) {
      return Fail("tensor " + hfName + " has dtype " + std::string(DTypeName(t->dtype)) +
                  "; only F32, F16 and BF16 are converted");
    }
    PlannedTensor p;
    p.name = ggufName;
    p.source = t;
    p.dims.assign(shape.rbegin(), shape.rend());
    p.permuteHeadRows = permuteHeadRows;
    p.type = WeightType::F32;
    if (role == Role::Matrix) {
      p.type = type;
      if (p.dims[0] % gguf::LayoutOf(type).blockElements != 0) p.type = WeightType::F16;
    }
    out.push_back(std::move(p));
    used.insert(hfName);
    return {};
  }

  // Every tensor of the folder was used or is one inference has no use for.
  Status checkNothingLeft(const std::vector<std::string_view>& ignoredSuffixes,
                          const std::vector<std::string_view>& ignoredPrefixes) const {
    for (const SafetensorsTensor* t : model.tensors()) {
      if (used.contains(t->name)) continue;
      bool ignored = false;
      for (auto s : ignoredSuffixes) ignored = ignored || t->name.ends_with(s);
      for (auto p : ignoredPrefixes) ignored = ignored || t->name.starts_with(p);
      if (!ignored) return Fail("unexpected tensor " + t->name);
    }
    return {};
  }
};

// Llama 3's per-dimension frequency factors (rope_freqs.weight): each dimension's rotation
// frequency is divided by its factor.
std::vector<float> llama3RopeFactors(const HFModelConfig& c) {
  const RopeScaling& s = *c.ropeScaling;
  const double orig = static_cast<double>(s.originalContext);
  const double lowWavelen = orig / s.lowFreqFactor;
  const double highWavelen = orig / s.highFreqFactor;
  std::vector<float> factors(c.headDim / 2);
  for (uint64_t i = 0; i < c.headDim / 2; ++i) {
    const double freq =
        1.0 / std::pow(c.ropeTheta, static_cast<double>(2 * i) / static_cast<double>(c.headDim));
    const double wavelen = 2 * std::numbers::pi / freq;
    double factor = 1.0;
    if (wavelen > lowWavelen) {
      factor = s.factor;
    } else if (wavelen >= highWavelen) {
      const double smooth =
          (orig / wavelen - s.lowFreqFactor) / (s.highFreqFactor - s.lowFreqFactor);
      factor = 1.0 / ((1 - smooth) / s.factor + smooth);
    }
    factors[i] = static_cast<float>(factor);
  }
  return factors;
}

Result<std::vector<PlannedTensor>> planDecoder(const HFModelConfig& c, Planner& p) {
  const bool llama = c.family == ModelFamily::Llama;
  const uint64_t h = c.hiddenSize, ff = c.intermediateSize, v = c.vocabSize;
  const uint64_t q = c.numHeads * c.headDim, kv = c.numKvHeads * c.headDim;
  auto st = p.add("model.embed_tokens.weight", "token_embd.weight", {v, h}, Role::Matrix);
  if (!st) return std::unexpected(st.error());
  for (uint64_t i = 0; i < c.numLayers; ++i) {
    const std::string hf = "model.layers." + std::to_string(i) + ".";
    const std::string g = "blk." + std::to_string(i) + ".";
    struct Entry {
      std::string hf, gguf;
      std::vector<uint64_t> shape;
      Role role;
      uint64_t permute;
    };
    std::vector<Entry> entries = {
        {"input_layernorm.weight", "attn_norm.weight", {h}, Role::Vector, 0},
        {"self_attn.q_proj.weight", "attn_q.weight", {q, h}, Role::Matrix, llama ? c.headDim : 0},
        {"self_attn.k_proj.weight", "attn_k.weight", {kv, h}, Role::Matrix, llama ? c.headDim : 0},
        {"self_attn.v_proj.weight", "attn_v.weight", {kv, h}, Role::Matrix, 0},
        {"self_attn.o_proj.weight", "attn_output.weight", {h, q}, Role::Matrix, 0},
        {"post_attention_layernorm.weight", "ffn_norm.weight", {h}, Role::Vector, 0},
        {"mlp.gate_proj.weight", "ffn_gate.weight", {ff, h}, Role::Matrix, 0},
        {"mlp.up_proj.weight", "ffn_up.weight", {ff, h}, Role::Matrix, 0},
        {"mlp.down_proj.weight", "ffn_down.weight", {h, ff}, Role::Matrix, 0},
    };
    if (!llama) {
      entries.insert(entries.begin() + 4,
                     {{"self_attn.q_proj.bias", "attn_q.bias", {q}, Role::Vector, 0},
                      {"self_attn.k_proj.bias", "attn_k.bias", {kv}, Role::Vector, 0},
                      {"self_attn.v_proj.bias", "attn_v.bias", {kv}, Role::Vector, 0}});
    }
    for (const Entry& e : entries) {
      if (auto s = p.add(hf + e.hf, g + e.gguf, e.shape, e.role, e.permute); !s) {
        return std::unexpected(s.error());
      }
    }
  }
  if (auto s = p.add("model.norm.weight", "output_norm.weight", {h}, Role::Vector); !s) {
    return std::unexpected(s.error());
  }
  // A tied model reads its output matrix from token_embd; a copy of it in the folder is dropped.
  if (!c.tieWordEmbeddings && p.model.Find("lm_head.weight") != nullptr) {
    if (auto s = p.add("lm_head.weight", "output.weight", {v, h}, Role::Matrix); !s) {
      return std::unexpected(s.error());
    }
  }
  if (c.ropeScaling) {
    PlannedTensor f;
    f.name = "rope_freqs.weight";
    f.values = llama3RopeFactors(c);
    f.dims = {f.values.size()};
    p.out.push_back(std::move(f));
  }
  if (auto s = p.checkNothingLeft({"rotary_emb.inv_freq", "lm_head.weight"}, {}); !s) {
    return std::unexpected(s.error());
  }
  return std::move(p.out);
}

Result<std::vector<PlannedTensor>> planBert(const HFModelConfig& c, Planner& p) {
  const uint64_t h = c.hiddenSize, ff = c.intermediateSize;
  // BertModel writes names bare; the pre-training and masked-LM classes put them under "bert.".
  const std::string root =
      p.model.Find("bert.embeddings.word_embeddings.weight") != nullptr ? "bert." : "";
  struct Entry {
    std::string hf, gguf;
    std::vector<uint64_t> shape;
    Role role;
  };
  std::vector<Entry> entries = {
      {"embeddings.word_embeddings.weight", "token_embd.weight", {c.vocabSize, h}, Role::Matrix},
      {"embeddings.token_type_embeddings.weight",
       "token_types.weight",
       {c.typeVocabSize, h},
       Role::Table},
      {"embeddings.position_embeddings.weight",
       "position_embd.weight",
       {c.maxPositions, h},
       Role::Table},
      {"embeddings.LayerNorm.weight", "token_embd_norm.weight", {h}, Role::Vector},
      {"embeddings.LayerNorm.bias", "token_embd_norm.bias", {h}, Role::Vector},
  };
  for (uint64_t i = 0; i < c.numLayers; ++i) {
    const std::string hf = "encoder.layer." + std::to_string(i) + ".";
    const std::string g = "blk." + std::to_string(i) + ".";
    const std::pair<const char*, const char*> linear[] = {
        {"attention.self.query", "attn_q"}, {"attention.self.key", "attn_k"},
        {"attention.self.value", "attn_v"}, {"attention.output.dense", "attn_output"},
        {"intermediate.dense", "ffn_up"},   {"output.dense", "ffn_down"},
    };
    for (const auto& [from, to] : linear) {
      const bool up = std::string_view(to) == "ffn_up", down = std::string_view(to) == "ffn_down";
      const uint64_t rows = up ? ff : h, cols = down ? ff : h;
      entries.push_back({hf + from + ".weight", g + to + ".weight", {rows, cols}, Role::Matrix});
      entries.push_back({hf + from + ".bias", g + to + ".bias", {rows}, Role::Vector});
    }
    for (const auto& [from, to] :
         {std::pair<const char*, const char*>{"attention.output.LayerNorm", "attn_output_norm"},
          {"output.LayerNorm", "layer_output_norm"}}) {
      entries.push_back({hf + from + ".weight", g + to + ".weight", {h}, Role::Vector});
      entries.push_back({hf + from + ".bias", g + to + ".bias", {h}, Role::Vector});
    }
  }
  for (const Entry& e : entries) {
    if (auto s = p.add(root + e.hf, e.gguf, e.shape, e.role); !s) return std::unexpected(s.error());
  }
  if (auto s =
          p.checkNothingLeft({"embeddings.position_ids"}, {root + "pooler.", "cls.", "pooler."});
      !s) {
    return std::unexpected(s.error());
  }
  return std::move(p.out);
}

}  // namespace

Result<std::vector<PlannedTensor>> PlanTensors(const HFModelConfig& cfg,
                                               const SafetensorsModel& model,
                                               gguf::WeightType type) {
  Planner p{model, type, {}, {}};
  if (cfg.family == ModelFamily::Bert) return planBert(cfg, p);
  return planDecoder(cfg, p);
}

}  // namespace tw::hub::convert
