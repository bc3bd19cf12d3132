#pragma once
// Reading the configuration files of a Hugging Face model folder: config.json (the architecture
// and its hyperparameters), tokenizer.json with tokenizer_config.json (the vocabulary, merges,
// special tokens, pre-split and chat template) and the sentence-transformers files (modules.json,
// 1_Pooling/config.json, sentence_bert_config.json).
//
// Every file is size-bounded and every value type-checked: a missing or ill-typed required field
// is an error naming the file and the field. Nothing here touches weights.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/tokenizer/tokenizer.h"

namespace tw::hub {

// What kind of model a folder holds, by the "architectures" of its config.json.
enum class ModelFamily { Llama, Qwen2, Bert };

// The GGUF architecture name of a family: "llama", "qwen2", "bert".
std::string_view ArchName(ModelFamily f);

struct RopeScaling {
  // "llama3" is the one kind read (it becomes per-dimension frequency factors).
  double factor = 1.0;
  double lowFreqFactor = 1.0;
  double highFreqFactor = 1.0;
  uint64_t originalContext = 0;
};

struct HFModelConfig {
  ModelFamily family = ModelFamily::Llama;
  std::string architecture;  // as written, e.g. "LlamaForCausalLM"
  std::string name;          // _name_or_path when present
  uint64_t hiddenSize = 0;
  uint64_t intermediateSize = 0;
  uint64_t numLayers = 0;
  uint64_t numHeads = 0;
  uint64_t numKvHeads = 0;
  uint64_t headDim = 0;  // hiddenSize / numHeads unless config.json says otherwise
  uint64_t maxPositions = 0;
  uint64_t vocabSize = 0;
  uint64_t typeVocabSize = 0;  // bert
  double normEps = 0;          // rms_norm_eps (decoders) or layer_norm_eps (bert)
  double ropeTheta = 10000.0;
  bool tieWordEmbeddings = false;
  std::optional<RopeScaling> ropeScaling;
  std::optional<int64_t> bosId, eosId, padId;
};

// Reads <dir>/config.json. An architecture outside the supported families is the error
// "unsupported architecture <name>"; so are hyperparameters that are zero, inconsistent (the
// heads not dividing the width, KV heads not dividing the heads) or absurdly large, and an
// activation or rope_scaling the decoders do not run.
Result<HFModelConfig> ReadModelConfig(const std::string& dir);
// The same checks on config.json's text.
Result<HFModelConfig> ParseModelConfig(std::string_view configJson);

struct HFTokenizer {
  std::string model;  // "gpt2", "llama" or "bert"
  std::string pre;    // gpt2: "gpt-2", "llama-bpe", "qwen2" or "smollm"
  std::vector<std::string> tokens;
  std::vector<int32_t> types;       // tokenizer::TokenType values
  std::vector<float> scores;        // llama only
  std::vector<std::string> merges;  // gpt2 only, "left right"
  std::optional<int64_t> bos, eos, unk, pad, sep, cls, mask;
  std::optional<bool> addBos, addEos, addSpacePrefix;
  std::optional<bool> lowercase, stripAccents;  // bert
  std::string chatTemplate;                     // empty when the folder has none
};

// Reads <dir>/tokenizer.json and, when present, tokenizer_config.json and the chat template
// files. `cfg` gives the vocabulary size of the embedding matrix (a tokenizer with fewer tokens
// is padded with unused "[PAD<id>]" tokens; one with more is an error) and the fallback special
// ids. A pre-split outside the four known families is the error "unsupported tokenizer pre-split
// ...", naming what was found.
Result<HFTokenizer> ReadTokenizer(const std::string& dir, const HFModelConfig& cfg);

// The pre-split name of a byte-level BPE tokenizer.json's normalizer and pre_tokenizer (the
// JSON texts of the two fields; "null" when absent).
Result<std::string> ChoosePreSplit(std::string_view normalizerJson,
                                   std::string_view preTokenizerJson);

// Pooling as GGUF numbers it.
enum class Pooling : uint32_t { None = 0, Mean = 1, Cls = 2 };

struct SentenceTransformersInfo {
  Pooling pooling = Pooling::Mean;  // bert default without sentence-transformers files: mean
  bool normalize = false;
  std::optional<uint64_t> maxSeqLength;
};

// Reads modules.json, 1_Pooling/config.json (or the Pooling module's folder) and
// sentence_bert_config.json when present. A pooling mode other than mean or CLS is an error.
Result<SentenceTransformersInfo> ReadSentenceTransformers(const std::string& dir);

// A whole file, at most `limit` bytes.
Result<std::string> ReadFileBounded(const std::string& path, size_t limit);

}  // namespace tw::hub
