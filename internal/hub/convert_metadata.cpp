// The GGUF metadata of a converted model: general.*, <arch>.* and tokenizer.*.

#include "internal/hub/convert_internal.h"

namespace tw::hub::convert {
namespace {

// general.file_type for the types a conversion writes, as the format numbers them.
uint32_t fileType(gguf::WeightType t) {
  switch (t) {
    case gguf::WeightType::F32:
      return 0;
    case gguf::WeightType::F16:
      return 1;
    case gguf::WeightType::Q4_0:
      return 2;
    case gguf::WeightType::Q8_0:
      return 7;
    default:
      return 0;
  }
}

uint32_t u32(uint64_t v) { return static_cast<uint32_t>(v); }

}  // namespace

void SetModelMetadata(gguf::Writer& w, const HFModelConfig& c, const std::string& name,
                      gguf::WeightType type) {
  const std::string arch(ArchName(c.family));
  const auto key = [&](std::string_view suffix) { return arch + "." + std::string(suffix); };
  w.SetString("general.architecture", arch);
  w.SetString("general.name", name);
  w.SetUInt32("general.file_type", fileType(type));
  if (type != gguf::WeightType::F32 && type != gguf::WeightType::F16) {
    w.SetUInt32("general.quantization_version", 2);
  }
  w.SetUInt32(key("vocab_size"), u32(c.vocabSize));
  w.SetUInt32(key("context_length"), u32(c.maxPositions));
  w.SetUInt32(key("embedding_length"), u32(c.hiddenSize));
  w.SetUInt32(key("feed_forward_length"), u32(c.intermediateSize));
  w.SetUInt32(key("block_count"), u32(c.numLayers));
  w.SetUInt32(key("attention.head_count"), u32(c.numHeads));
  if (c.family == ModelFamily::Bert) {
    w.SetFloat32(key("attention.layer_norm_epsilon"), static_cast<float>(c.normEps));
    w.SetBool(key("attention.causal"), false);
    w.SetUInt32("tokenizer.ggml.token_type_count", u32(c.typeVocabSize));
    return;
  }
  w.SetUInt32(key("attention.head_count_kv"), u32(c.numKvHeads));
  w.SetUInt32(key("rope.dimension_count"), u32(c.headDim));
  w.SetFloat32(key("rope.freq_base"), static_cast<float>(c.ropeTheta));
  w.SetFloat32(key("attention.layer_norm_rms_epsilon"), static_cast<float>(c.normEps));
}

void SetTokenizerMetadata(gguf::Writer& w, const HFTokenizer& t) {
  w.SetString("tokenizer.ggml.model", t.model);
  if (!t.pre.empty()) w.SetString("tokenizer.ggml.pre", t.pre);
  w.SetStringArray("tokenizer.ggml.tokens", t.tokens);
  if (!t.scores.empty()) w.SetFloat32Array("tokenizer.ggml.scores", t.scores);
  w.SetInt32Array("tokenizer.ggml.token_type", t.types);
  if (!t.merges.empty()) w.SetStringArray("tokenizer.ggml.merges", t.merges);
  const std::pair<std::string_view, const std::optional<int64_t>*> ids[] = {
      {"tokenizer.ggml.bos_token_id", &t.bos},       {"tokenizer.ggml.eos_token_id", &t.eos},
      {"tokenizer.ggml.unknown_token_id", &t.unk},   {"tokenizer.ggml.padding_token_id", &t.pad},
      {"tokenizer.ggml.seperator_token_id", &t.sep}, {"tokenizer.ggml.cls_token_id", &t.cls},
      {"tokenizer.ggml.mask_token_id", &t.mask},
  };
  for (const auto& [key, id] : ids) {
    if (*id) w.SetUInt32(key, static_cast<uint32_t>(**id));
  }
  if (t.addBos) w.SetBool("tokenizer.ggml.add_bos_token", *t.addBos);
  if (t.addEos) w.SetBool("tokenizer.ggml.add_eos_token", *t.addEos);
  if (t.addSpacePrefix) w.SetBool("tokenizer.ggml.add_space_prefix", *t.addSpacePrefix);
  if (t.lowercase) w.SetBool("tokenizer.ggml.do_lower_case", *t.lowercase);
  if (t.stripAccents) w.SetBool("tokenizer.ggml.strip_accents", *t.stripAccents);
  if (!t.chatTemplate.empty()) w.SetString("tokenizer.chat_template", t.chatTemplate);
}

void SetSentenceTransformersMetadata(gguf::Writer& w, const SentenceTransformersInfo& st) {
  w.SetUInt32("bert.pooling_type", static_cast<uint32_t>(st.pooling));
  w.SetBool("bert.normalize_embeddings", st.normalize);
  if (st.maxSeqLength) w.SetUInt32("bert.max_seq_length", u32(*st.maxSeqLength));
}

}  // namespace tw::hub::convert
