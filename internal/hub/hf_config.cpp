#include "internal/hub/hf_config.h"

#include <sys/stat.h>

#include <boost/json.hpp>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>

namespace tw::hub {
namespace json = boost::json;
namespace {

constexpr size_t kMaxConfigBytes = 4u << 20;
constexpr size_t kMaxTokenizerBytes = 256u << 20;
constexpr uint64_t kMaxWidth = 1u << 16;
constexpr uint64_t kMaxFeedForward = 1u << 18;
constexpr uint64_t kMaxLayers = 1024;
constexpr uint64_t kMaxHeads = 1024;
constexpr uint64_t kMaxPositions = 1u << 24;
constexpr uint64_t kMaxVocab = 1u << 22;

// The split patterns as the families' tokenizer.json files write them.
constexpr std::string_view kLlama3Split =
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
constexpr std::string_view kQwen2Split =
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Result<json::object> parseObject(const std::string& path, std::string_view text) {
  boost::system::error_code ec;
  json::parse_options opts;
  opts.max_depth = 64;
  json::value v = json::parse(text, ec, {}, opts);
  if (ec) return Fail(path + ": not valid JSON: " + ec.message());
  if (!v.is_object()) return Fail(path + ": not a JSON object");
  return std::move(v.as_object());
}

Result<json::object> readObject(const std::string& path, size_t limit) {
  auto text = ReadFileBounded(path, limit);
  if (!text) return std::unexpected(std::move(text.error()));
  return parseObject(path, *text);
}

const json::value* field(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v == nullptr || v->is_null() ? nullptr : v;
}

std::optional<uint64_t> asU64(const json::value& v) {
  if (v.is_uint64()) return v.get_uint64();
  if (v.is_int64() && v.get_int64() >= 0) return static_cast<uint64_t>(v.get_int64());
  return std::nullopt;
}

std::optional<double> asNumber(const json::value& v) {
  if (v.is_double()) return v.get_double();
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  return std::nullopt;
}

// A positive integer field in [1, hi]; `required` fields must be present.
Result<uint64_t> count(const std::string& file, const json::object& o, std::string_view key,
                       uint64_t hi, bool required = true) {
  const json::value* v = field(o, key);
  if (v == nullptr) {
    if (required) return Fail(file + ": missing " + std::string(key));
    return uint64_t{0};
  }
  auto n = asU64(*v);
  if (!n) return Fail(file + ": " + std::string(key) + " is not a non-negative integer");
  if (*n == 0 || *n > hi) {
    return Fail(file + ": " + std::string(key) + " = " + std::to_string(*n) + " is not in [1, " +
                std::to_string(hi) + "]");
  }
  return *n;
}

Result<std::optional<int64_t>> optionalId(const std::string& file, const json::object& o,
                                          std::string_view key) {
  const json::value* v = field(o, key);
  if (v == nullptr) return std::optional<int64_t>{};
  // Some configs list several end ids; the first is the one a GGUF file names.
  if (v->is_array()) {
    if (v->as_array().empty()) return std::optional<int64_t>{};
    v = &v->as_array()[0];
  }
  auto n = asU64(*v);
  if (!n || *n >= kMaxVocab) return Fail(file + ": " + std::string(key) + " is not a token id");
  return std::optional<int64_t>(static_cast<int64_t>(*n));
}

Result<std::optional<bool>> optionalBool(const std::string& file, const json::object& o,
                                         std::string_view key) {
  const json::value* v = field(o, key);
  if (v == nullptr) return std::optional<bool>{};
  if (!v->is_bool()) return Fail(file + ": " + std::string(key) + " is not a boolean");
  return std::optional<bool>(v->get_bool());
}

std::string stringOr(const json::object& o, std::string_view key, std::string fallback = "") {
  const json::value* v = field(o, key);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : fallback;
}

struct FamilyName {
  std::string_view architecture;
  ModelFamily family;
};
constexpr FamilyName kFamilies[] = {
    {"LlamaForCausalLM", ModelFamily::Llama}, {"MistralForCausalLM", ModelFamily::Llama},
    {"Qwen2ForCausalLM", ModelFamily::Qwen2}, {"BertModel", ModelFamily::Bert},
    {"BertForMaskedLM", ModelFamily::Bert},   {"BertForPreTraining", ModelFamily::Bert},
};

Result<HFModelConfig> parseModelConfig(const std::string& file, const json::object& o) {
  HFModelConfig c;
  const json::value* archs = field(o, "architectures");
  if (archs != nullptr && archs->is_array() && !archs->as_array().empty() &&
      archs->as_array()[0].is_string()) {
    c.architecture = std::string(archs->as_array()[0].as_string());
  } else {
    // Sentence-transformers folders sometimes leave architectures out; model_type then says.
    const std::string type = stringOr(o, "model_type");
    if (type == "bert")
      c.architecture = "BertModel";
    else if (type.empty())
      return Fail("unsupported architecture (none): " + file + " names none");
    else
      c.architecture = type;
  }
  bool known = false;
  for (const auto& f : kFamilies) {
    if (f.architecture == c.architecture) {
      c.family = f.family;
      known = true;
    }
  }
  if (!known) return Fail("unsupported architecture " + c.architecture);
  c.name = stringOr(o, "_name_or_path");

  const bool bert = c.family == ModelFamily::Bert;
  auto need = [&](std::string_view key, uint64_t hi, uint64_t& out) -> Status {
    auto n = count(file, o, key, hi);
    if (!n) return std::unexpected(std::move(n.error()));
    out = *n;
    return {};
  };
  if (auto s = need("hidden_size", kMaxWidth, c.hiddenSize); !s) return std::unexpected(s.error());
  if (auto s = need("intermediate_size", kMaxFeedForward, c.intermediateSize); !s)
    return std::unexpected(s.error());
  if (auto s = need("num_hidden_layers", kMaxLayers, c.numLayers); !s)
    return std::unexpected(s.error());
  if (auto s = need("num_attention_heads", kMaxHeads, c.numHeads); !s)
    return std::unexpected(s.error());
  if (auto s = need("vocab_size", kMaxVocab, c.vocabSize); !s) return std::unexpected(s.error());
  if (auto s = need("max_position_embeddings", kMaxPositions, c.maxPositions); !s)
    return std::unexpected(s.error());
  auto kv = count(file, o, "num_key_value_heads", kMaxHeads, /*required=*/false);
  if (!kv) return std::unexpected(kv.error());
  c.numKvHeads = bert || *kv == 0 ? c.numHeads : *kv;
  if (c.hiddenSize % c.numHeads != 0) {
    return Fail(file + ": hidden_size " + std::to_string(c.hiddenSize) +
                " is not a multiple of num_attention_heads " + std::to_string(c.numHeads));
  }
  if (c.numHeads % c.numKvHeads != 0) {
    return Fail(file + ": num_attention_heads " + std::to_string(c.numHeads) +
                " is not a multiple of num_key_value_heads " + std::to_string(c.numKvHeads));
  }
  c.headDim = c.hiddenSize / c.numHeads;
  if (auto hd = count(file, o, "head_dim", kMaxWidth, false); !hd) {
    return std::unexpected(hd.error());
  } else if (*hd != 0 && *hd != c.headDim) {
    return Fail(file + ": head_dim " + std::to_string(*hd) + " differs from hidden_size / heads (" +
                std::to_string(c.headDim) + "), which the decoder does not run");
  }
  if (!bert && c.headDim % 2 != 0) {
    return Fail(file + ": the head dimension " + std::to_string(c.headDim) + " is odd");
  }

  const std::string epsKey = bert ? "layer_norm_eps" : "rms_norm_eps";
  if (const json::value* eps = field(o, epsKey); eps != nullptr) {
    auto e = asNumber(*eps);
    if (!e || !std::isfinite(*e) || *e <= 0 || *e > 1) {
      return Fail(file + ": " + epsKey + " is not a number in (0, 1]");
    }
    c.normEps = *e;
  } else {
    c.normEps = bert ? 1e-12 : 1e-6;
  }

  const std::string act = stringOr(o, "hidden_act", bert ? "gelu" : "silu");
  if (bert ? act != "gelu" : act != "silu") {
    return Fail(file + ": hidden_act " + act + " is not run for " + c.architecture);
  }

  if (bert) {
    auto types = count(file, o, "type_vocab_size", 1024, false);
    if (!types) return std::unexpected(types.error());
    c.typeVocabSize = *types == 0 ? 2 : *types;
    const std::string pos = stringOr(o, "position_embedding_type", "absolute");
    if (pos != "absolute") return Fail(file + ": position_embedding_type " + pos + " is not run");
  } else {
    if (const json::value* theta = field(o, "rope_theta"); theta != nullptr) {
      auto t = asNumber(*theta);
      if (!t || !std::isfinite(*t) || *t <= 0 || *t > 1e12) {
        return Fail(file + ": rope_theta is not a positive number");
      }
      c.ropeTheta = *t;
    }
    if (const json::value* rs = field(o, "rope_scaling"); rs != nullptr) {
      if (!rs->is_object()) return Fail(file + ": rope_scaling is not an object");
      const json::object& r = rs->as_object();
      const std::string kind = stringOr(r, "rope_type", stringOr(r, "type"));
      if (kind == "llama3") {
        RopeScaling s;
        auto num = [&](std::string_view key, double& out) -> Status {
          const json::value* v = field(r, key);
          auto n = v == nullptr ? std::nullopt : asNumber(*v);
          if (!n || !std::isfinite(*n) || *n <= 0) {
            return Fail(file + ": rope_scaling." + std::string(key) + " is not a positive number");
          }
          out = *n;
          return {};
        };
        double orig = 0;
        for (auto [key, out] : {std::pair<std::string_view, double*>{"factor", &s.factor},
                                {"low_freq_factor", &s.lowFreqFactor},
                                {"high_freq_factor", &s.highFreqFactor},
                                {"original_max_position_embeddings", &orig}}) {
          if (auto st = num(key, *out); !st) return std::unexpected(st.error());
        }
        if (s.highFreqFactor <= s.lowFreqFactor) {
          return Fail(file + ": rope_scaling high_freq_factor is not above low_freq_factor");
        }
        s.originalContext = static_cast<uint64_t>(orig);
        c.ropeScaling = s;
      } else if (kind != "default" && !kind.empty()) {
        return Fail(file + ": rope_scaling " + kind + " is not run");
      }
    }
    auto tie = optionalBool(file, o, "tie_word_embeddings");
    if (!tie) return std::unexpected(tie.error());
    c.tieWordEmbeddings = tie->value_or(false);
  }
  for (auto [key, out] :
       {std::pair<std::string_view, std::optional<int64_t>*>{"bos_token_id", &c.bosId},
        {"eos_token_id", &c.eosId},
        {"pad_token_id", &c.padId}}) {
    auto id = optionalId(file, o, key);
    if (!id) return std::unexpected(id.error());
    *out = *id;
  }
  return c;
}

// The JSON text of a field, "null" when absent.
std::string fieldText(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v == nullptr ? "null" : json::serialize(*v);
}

// A special-token field of tokenizer_config.json: a string, or an object with "content".
std::string specialText(const json::object& o, std::string_view key) {
  const json::value* v = field(o, key);
  if (v == nullptr) return "";
  if (v->is_string()) return std::string(v->as_string());
  if (v->is_object()) return stringOr(v->as_object(), "content");
  return "";
}

Result<std::string> chatTemplateOf(const std::string& dir, const json::object* tc) {
  if (tc != nullptr) {
    if (const json::value* t = field(*tc, "chat_template"); t != nullptr) {
      if (t->is_string()) return std::string(t->as_string());
      // A list of named templates: the "default" one.
      if (t->is_array()) {
        for (const json::value& e : t->as_array()) {
          if (e.is_object() && stringOr(e.as_object(), "name") == "default") {
            return stringOr(e.as_object(), "template");
          }
        }
      }
    }
  }
  for (const char* name : {"chat_template.jinja"}) {
    const std::string path = dir + "/" + name;
    if (exists(path)) return ReadFileBounded(path, kMaxConfigBytes);
  }
  if (const std::string path = dir + "/chat_template.json"; exists(path)) {
    auto o = readObject(path, kMaxConfigBytes);
    if (!o) return std::unexpected(o.error());
    return stringOr(*o, "chat_template");
  }
  return std::string();
}

}  // namespace

std::string_view ArchName(ModelFamily f) {
  switch (f) {
    case ModelFamily::Llama:
      return "llama";
    case ModelFamily::Qwen2:
      return "qwen2";
    case ModelFamily::Bert:
      return "bert";
  }
  return "?";
}

Result<std::string> ReadFileBounded(const std::string& path, size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail("open " + path + ": " + std::strerror(errno));
  std::string data;
  char buf[65536];
  while (in) {
    in.read(buf, sizeof buf);
    data.append(buf, static_cast<size_t>(in.gcount()));
    if (data.size() > limit)
      return Fail(path + ": larger than " + std::to_string(limit) + " bytes");
  }
  if (in.bad()) return Fail("read " + path + ": " + std::strerror(errno));
  return data;
}

Result<HFModelConfig> ParseModelConfig(std::string_view configJson) {
  auto o = parseObject("config.json", configJson);
  if (!o) return std::unexpected(o.error());
  return parseModelConfig("config.json", *o);
}

Result<HFModelConfig> ReadModelConfig(const std::string& dir) {
  const std::string path = dir + "/config.json";
  auto o = readObject(path, kMaxConfigBytes);
  if (!o) return std::unexpected(o.error());
  return parseModelConfig(path, *o);
}

Result<std::string> ChoosePreSplit(std::string_view normalizerJson,
                                   std::string_view preTokenizerJson) {
  boost::system::error_code ec;
  json::value norm = json::parse(normalizerJson, ec);
  if (ec) return Fail("unsupported tokenizer pre-split: the normalizer is not JSON");
  json::value pre = json::parse(preTokenizerJson, ec);
  if (ec) return Fail("unsupported tokenizer pre-split: the pre_tokenizer is not JSON");
  const auto describe = [&] {
    return "unsupported tokenizer pre-split: normalizer " + json::serialize(norm) +
           ", pre_tokenizer " + json::serialize(pre);
  };
  // The normaliser: none, or NFC (alone or as a one-step sequence).
  bool nfc = false;
  if (!norm.is_null()) {
    const json::value* n = &norm;
    if (n->is_object() && stringOr(n->as_object(), "type") == "Sequence") {
      const json::value* steps = n->as_object().if_contains("normalizers");
      if (steps == nullptr || !steps->is_array() || steps->as_array().size() != 1)
        return Fail(describe());
      n = &steps->as_array()[0];
    }
    if (!n->is_object() || stringOr(n->as_object(), "type") != "NFC") return Fail(describe());
    nfc = true;
  }
  if (!pre.is_object()) return Fail(describe());
  std::vector<const json::object*> steps;
  if (stringOr(pre.as_object(), "type") == "Sequence") {
    const json::value* list = pre.as_object().if_contains("pretokenizers");
    if (list == nullptr || !list->is_array()) return Fail(describe());
    for (const json::value& s : list->as_array()) {
      if (!s.is_object()) return Fail(describe());
      steps.push_back(&s.as_object());
    }
  } else {
    steps.push_back(&pre.as_object());
  }
  // The last step is always ByteLevel; whether it splits with GPT-2's pattern decides the rest.
  if (steps.empty() || stringOr(*steps.back(), "type") != "ByteLevel") return Fail(describe());
  const json::object& byteLevel = *steps.back();
  const json::value* useRegex = byteLevel.if_contains("use_regex");
  const bool gpt2Regex = useRegex == nullptr || (useRegex->is_bool() && useRegex->get_bool());
  const json::value* prefix = byteLevel.if_contains("add_prefix_space");
  if (prefix != nullptr && prefix->is_bool() && prefix->get_bool()) return Fail(describe());
  steps.pop_back();

  if (gpt2Regex) {
    if (nfc) return Fail(describe());
    if (steps.empty()) return std::string("gpt-2");
    if (steps.size() == 1 && stringOr(*steps[0], "type") == "Digits") {
      const json::value* single = steps[0]->if_contains("individual_digits");
      if (single != nullptr && single->is_bool() && single->get_bool())
        return std::string("smollm");
    }
    return Fail(describe());
  }
  if (steps.size() != 1 || stringOr(*steps[0], "type") != "Split") return Fail(describe());
  const json::value* pattern = steps[0]->if_contains("pattern");
  if (pattern == nullptr || !pattern->is_object()) return Fail(describe());
  const std::string regex = stringOr(pattern->as_object(), "Regex");
  const std::string behavior = stringOr(*steps[0], "behavior");
  if (behavior != "Isolated") return Fail(describe());
  if (regex == kLlama3Split && !nfc) return std::string("llama-bpe");
  if (regex == kQwen2Split && nfc) return std::string("qwen2");
  return Fail(describe());
}

Result<HFTokenizer> ReadTokenizer(const std::string& dir, const HFModelConfig& cfg) {
  const std::string path = dir + "/tokenizer.json";
  auto root = readObject(path, kMaxTokenizerBytes);
  if (!root) return std::unexpected(root.error());
  std::optional<json::object> tcStore;
  if (const std::string tcPath = dir + "/tokenizer_config.json"; exists(tcPath)) {
    auto tc = readObject(tcPath, kMaxTokenizerBytes);
    if (!tc) return std::unexpected(tc.error());
    tcStore = std::move(*tc);
  }
  const json::object* tc = tcStore ? &*tcStore : nullptr;

  const json::value* modelValue = field(*root, "model");
  if (modelValue == nullptr || !modelValue->is_object())
    return Fail(path + ": missing model object");
  const json::object& model = modelValue->as_object();
  const std::string type = stringOr(model, "type");
  HFTokenizer t;
  const bool byteFallback = model.contains("byte_fallback") &&
                            model.at("byte_fallback").is_bool() &&
                            model.at("byte_fallback").get_bool();
  if (type == "WordPiece") {
    if (cfg.family != ModelFamily::Bert)
      return Fail(path + ": a WordPiece tokenizer for a decoder");
    t.model = "bert";
  } else if (type == "BPE" && byteFallback) {
    t.model = "llama";
  } else if (type == "BPE") {
    t.model = "gpt2";
    auto pre = ChoosePreSplit(fieldText(*root, "normalizer"), fieldText(*root, "pre_tokenizer"));
    if (!pre) return std::unexpected(pre.error());
    t.pre = *pre;
  } else {
    return Fail(path + ": unsupported tokenizer model " + (type.empty() ? "(none)" : type));
  }
  const json::value* vocabValue = field(model, "vocab");
  if (vocabValue == nullptr || !vocabValue->is_object()) {
    return Fail(path + ": model.vocab is not an object of token to id");
  }

  // Ids: the vocabulary and the added tokens, within the embedding matrix's rows.
  const uint64_t size = cfg.vocabSize;
  t.tokens.assign(size, std::string());
  std::vector<bool> filled(size, false);
  t.types.assign(size, static_cast<int32_t>(tokenizer::TokenType::Normal));
  auto place = [&](std::string_view text, const json::value& idValue, tokenizer::TokenType kind,
                   bool overwrite) -> Status {
    auto id = asU64(idValue);
    if (!id) return Fail(path + ": the id of token " + std::string(text) + " is not an integer");
    if (*id >= size) {
      return Fail(path + ": token id " + std::to_string(*id) + " is beyond the model's " +
                  std::to_string(size) + " embedding rows");
    }
    if (filled[*id] && !overwrite)
      return Fail(path + ": token id " + std::to_string(*id) + " occurs twice");
    t.tokens[*id] = std::string(text);
    t.types[*id] = static_cast<int32_t>(kind);
    filled[*id] = true;
    return {};
  };
  for (const auto& [text, id] : vocabValue->as_object()) {
    tokenizer::TokenType kind = tokenizer::TokenType::Normal;
    if (t.model == "llama" && text.size() == 6 && text.starts_with("<0x") && text.ends_with(">")) {
      kind = tokenizer::TokenType::Byte;
    }
    if (auto s = place(text, id, kind, false); !s) return std::unexpected(s.error());
  }
  // SentencePiece vocabularies name their unknown piece in the model.
  const std::string unkText = stringOr(model, "unk_token");
  std::map<std::string, int64_t> addedIds;
  if (const json::value* added = field(*root, "added_tokens"); added != nullptr) {
    if (!added->is_array()) return Fail(path + ": added_tokens is not an array");
    for (const json::value& a : added->as_array()) {
      if (!a.is_object() || !a.as_object().contains("id") || !a.as_object().contains("content") ||
          !a.as_object().at("content").is_string()) {
        return Fail(path + ": an added token is not an object with id and content");
      }
      const json::object& ao = a.as_object();
      const bool special =
          ao.contains("special") && ao.at("special").is_bool() && ao.at("special").get_bool();
      const std::string content(ao.at("content").as_string());
      tokenizer::TokenType kind =
          special ? tokenizer::TokenType::Control : tokenizer::TokenType::UserDefined;
      if (t.model == "llama" && content == unkText) kind = tokenizer::TokenType::Unknown;
      if (auto s = place(content, ao.at("id"), kind, true); !s) {
        return std::unexpected(s.error());
      }
      addedIds[content] = static_cast<int64_t>(*asU64(ao.at("id")));
    }
  }
  for (uint64_t i = 0; i < size; ++i) {
    if (!filled[i]) {
      t.tokens[i] = "[PAD" + std::to_string(i) + "]";
      t.types[i] = static_cast<int32_t>(tokenizer::TokenType::Unused);
    }
  }
  auto idOf = [&](const std::string& text) -> std::optional<int64_t> {
    if (text.empty()) return std::nullopt;
    if (auto it = addedIds.find(text); it != addedIds.end()) return it->second;
    if (const json::value* v = vocabValue->as_object().if_contains(text); v != nullptr) {
      if (auto n = asU64(*v)) return static_cast<int64_t>(*n);
    }
    return std::nullopt;
  };

  // Merges: "left right" strings, or [left, right] pairs in newer files.
  if (t.model != "bert") {
    const json::value* merges = field(model, "merges");
    if (merges != nullptr) {
      if (!merges->is_array()) return Fail(path + ": model.merges is not an array");
      t.merges.reserve(merges->as_array().size());
      for (const json::value& m : merges->as_array()) {
        if (m.is_string()) {
          t.merges.emplace_back(m.as_string());
        } else if (m.is_array() && m.as_array().size() == 2 && m.as_array()[0].is_string() &&
                   m.as_array()[1].is_string()) {
          t.merges.push_back(std::string(m.as_array()[0].as_string()) + " " +
                             std::string(m.as_array()[1].as_string()));
        } else {
          return Fail(path + ": a merge is neither \"left right\" nor a pair of strings");
        }
      }
    }
    if (t.model == "gpt2" && t.merges.empty())
      return Fail(path + ": a byte-level BPE without merges");
  }
  if (t.model == "llama") {
    // SentencePiece BPE merges the pair whose result scores highest: a merge's rank becomes its
    // result's score, and tokens no merge makes score below every merge.
    const float floor = -static_cast<float>(t.merges.size()) - 1.0f;
    t.scores.assign(size, floor);
    std::map<std::string, int64_t, std::less<>> byText;
    for (uint64_t i = 0; i < size; ++i) byText.emplace(t.tokens[i], static_cast<int64_t>(i));
    for (size_t r = 0; r < t.merges.size(); ++r) {
      const std::string& m = t.merges[r];
      const size_t space = m.find(' ');
      if (space == std::string::npos) continue;
      const std::string joined = m.substr(0, space) + m.substr(space + 1);
      if (auto it = byText.find(joined);
          it != byText.end() && t.scores[static_cast<size_t>(it->second)] == floor) {
        t.scores[static_cast<size_t>(it->second)] = -static_cast<float>(r);
      }
    }
    t.merges.clear();
    t.addSpacePrefix = true;
    if (const json::value* pre = field(*root, "pre_tokenizer");
        pre != nullptr && pre->is_object()) {
      const std::string scheme = stringOr(pre->as_object(), "prepend_scheme", "always");
      if (scheme == "never") t.addSpacePrefix = false;
    }
  }
  if (t.model == "bert") {
    // Word starts carry the ▁ marker and continuations lose their ##, as GGUF files spell them;
    // bracketed tokens ([unused0]) stay as they are. Only the added tokens are control tokens.
    for (uint64_t i = 0; i < size; ++i) {
      std::string& s = t.tokens[i];
      if (t.types[i] != static_cast<int32_t>(tokenizer::TokenType::Normal)) continue;
      if (s.size() >= 2 && s.front() == '[' && s.back() == ']') continue;
      if (s.size() > 2 && s.starts_with("##")) {
        s = s.substr(2);
      } else {
        s = "\xE2\x96\x81" + s;
      }
    }
    t.lowercase = true;
    if (const json::value* n = field(*root, "normalizer"); n != nullptr && n->is_object()) {
      const json::object& no = n->as_object();
      if (const json::value* lc = field(no, "lowercase"); lc != nullptr && lc->is_bool())
        t.lowercase = lc->get_bool();
      if (const json::value* sa = field(no, "strip_accents"); sa != nullptr && sa->is_bool())
        t.stripAccents = sa->get_bool();
    }
    if (tc != nullptr) {
      auto lc = optionalBool(path, *tc, "do_lower_case");
      if (!lc) return std::unexpected(lc.error());
      if (*lc) t.lowercase = **lc;
    }
    t.cls = idOf("[CLS]");
    t.sep = idOf("[SEP]");
    t.unk = idOf("[UNK]");
    t.pad = idOf("[PAD]");
    t.mask = idOf("[MASK]");
    if (tc != nullptr) {
      for (auto [key, out] :
           {std::pair<std::string_view, std::optional<int64_t>*>{"cls_token", &t.cls},
            {"sep_token", &t.sep},
            {"unk_token", &t.unk},
            {"pad_token", &t.pad},
            {"mask_token", &t.mask}}) {
        if (auto id = idOf(specialText(*tc, key))) *out = id;
      }
    }
    if (!t.unk) return Fail(path + ": a WordPiece vocabulary without an unknown token");
    return t;
  }

  // Decoders: the special tokens by tokenizer_config.json's texts, else config.json's ids.
  t.bos = cfg.bosId;
  t.eos = cfg.eosId;
  t.pad = cfg.padId;
  t.unk = idOf(unkText);
  if (tc != nullptr) {
    for (auto [key, out] :
         {std::pair<std::string_view, std::optional<int64_t>*>{"bos_token", &t.bos},
          {"eos_token", &t.eos},
          {"pad_token", &t.pad},
          {"unk_token", &t.unk}}) {
      if (auto id = idOf(specialText(*tc, key))) *out = id;
    }
    auto addBos = optionalBool(path, *tc, "add_bos_token");
    if (!addBos) return std::unexpected(addBos.error());
    t.addBos = *addBos;
    auto addEos = optionalBool(path, *tc, "add_eos_token");
    if (!addEos) return std::unexpected(addEos.error());
    t.addEos = *addEos;
  }
  // A BOS that tokenizer_config.json does not say is added is added when the post-processor
  // puts it in front of every sequence (Llama 3's TemplateProcessing).
  if (!t.addBos && t.bos) {
    const json::value* post = field(*root, "post_processor");
    const std::string postText = post == nullptr ? "" : json::serialize(*post);
    t.addBos =
        postText.find("TemplateProcessing") != std::string::npos &&
        postText.find("\"" + t.tokens[static_cast<size_t>(*t.bos)] + "\"") != std::string::npos;
  }
  for (auto* id : {&t.bos, &t.eos, &t.pad, &t.unk}) {
    if (*id && static_cast<uint64_t>(**id) >= size) *id = std::nullopt;
  }
  auto tmpl = chatTemplateOf(dir, tc);
  if (!tmpl) return std::unexpected(tmpl.error());
  t.chatTemplate = std::move(*tmpl);
  return t;
}

Result<SentenceTransformersInfo> ReadSentenceTransformers(const std::string& dir) {
  SentenceTransformersInfo info;
  std::string poolingDir = "1_Pooling";
  if (const std::string path = dir + "/modules.json"; exists(path)) {
    auto text = ReadFileBounded(path, kMaxConfigBytes);
    if (!text) return std::unexpected(text.error());
    boost::system::error_code ec;
    json::value modules = json::parse(*text, ec);
    if (ec || !modules.is_array()) return Fail(path + ": not a JSON array of modules");
    for (const json::value& m : modules.as_array()) {
      if (!m.is_object()) return Fail(path + ": a module is not an object");
      const std::string type = stringOr(m.as_object(), "type");
      const std::string mpath = stringOr(m.as_object(), "path");
      if (type.ends_with(".Normalize")) info.normalize = true;
      if (type.ends_with(".Pooling") && !mpath.empty()) {
        if (mpath.find("..") != std::string::npos || mpath.front() == '/') {
          return Fail(path + ": module path " + mpath + " leaves the folder");
        }
        poolingDir = mpath;
      }
    }
  }
  if (const std::string path = dir + "/" + poolingDir + "/config.json"; exists(path)) {
    auto o = readObject(path, kMaxConfigBytes);
    if (!o) return std::unexpected(o.error());
    auto flag = [&](std::string_view key) {
      const json::value* v = field(*o, key);
      return v != nullptr && v->is_bool() && v->get_bool();
    };
    if (flag("pooling_mode_mean_tokens")) {
      info.pooling = Pooling::Mean;
    } else if (flag("pooling_mode_cls_token")) {
      info.pooling = Pooling::Cls;
    } else {
      return Fail(path + ": a pooling mode other than mean or CLS");
    }
    for (const char* other : {"pooling_mode_max_tokens", "pooling_mode_mean_sqrt_len_tokens",
                              "pooling_mode_weightedmean_tokens", "pooling_mode_lasttoken"}) {
      if (flag(other)) return Fail(path + ": pooling mode " + std::string(other) + " is not run");
    }
  }
  if (const std::string path = dir + "/sentence_bert_config.json"; exists(path)) {
    auto o = readObject(path, kMaxConfigBytes);
    if (!o) return std::unexpected(o.error());
    auto n = count(path, *o, "max_seq_length", kMaxPositions, false);
    if (!n) return std::unexpected(n.error());
    if (*n != 0) info.maxSeqLength = *n;
  }
  return info;
}

}  // namespace tw::hub
