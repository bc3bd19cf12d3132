#include "internal/hub/tiny_repos_testing.h"

#include <boost/json.hpp>
#include <cstdint>
#include <cstring>

#include "internal/tokenizer/vocab.h"

namespace tw::hub::testing {
namespace {

namespace json = boost::json;

struct Tensor {
  std::string name;
  std::vector<uint64_t> shape;
};

// Safetensors of F32 tensors whose values repeat a small pattern.
std::string Safetensors(const std::vector<Tensor>& tensors) {
  json::object header;
  std::string data;
  for (const auto& t : tensors) {
    const uint64_t begin = data.size();
    uint64_t n = 1;
    for (uint64_t d : t.shape) n *= d;
    for (uint64_t i = 0; i < n; ++i) {
      const float v = static_cast<float>(static_cast<int>(i % 13) - 6) * 0.01f;
      char bytes[4];
      std::memcpy(bytes, &v, 4);
      data.append(bytes, 4);
    }
    json::array shape;
    for (uint64_t d : t.shape) shape.push_back(d);
    header[t.name] = {{"dtype", "F32"},
                      {"shape", shape},
                      {"data_offsets", {begin, static_cast<uint64_t>(data.size())}}};
  }
  const std::string h = json::serialize(header);
  std::string out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((h.size() >> (8 * i)) & 0xff));
  return out + h + data;
}

std::vector<std::pair<std::string, std::string>> Decoder(std::string_view architecture) {
  const bool qwen = architecture == "Qwen2ForCausalLM";
  const uint64_t hidden = 32, heads = 4, kvHeads = 2, layers = 1, ff = 64, vocab = 260;
  std::vector<std::pair<std::string, std::string>> files;
  files.emplace_back("config.json", json::serialize(json::object{{"architectures", {architecture}},
                                                                 {"hidden_size", hidden},
                                                                 {"intermediate_size", ff},
                                                                 {"num_hidden_layers", layers},
                                                                 {"num_attention_heads", heads},
                                                                 {"num_key_value_heads", kvHeads},
                                                                 {"max_position_embeddings", 256},
                                                                 {"vocab_size", vocab},
                                                                 {"rms_norm_eps", 1e-5},
                                                                 {"rope_theta", 10000.0},
                                                                 {"hidden_act", "silu"},
                                                                 {"tie_word_embeddings", true},
                                                                 {"bos_token_id", 256},
                                                                 {"eos_token_id", 257}}));
  json::object v;
  for (int b = 0; b < 256; ++b) v[tokenizer::ByteLevelChars()[static_cast<size_t>(b)]] = b;
  v["he"] = 258;
  v["ll"] = 259;
  const json::value pre = json::parse(TinyPreTokenizer(qwen));
  const json::value normalizer = json::parse(TinyNormalizer(qwen));
  files.emplace_back("tokenizer.json",
                     json::serialize(json::object{
                         {"added_tokens",
                          {{{"id", 256}, {"content", "<|im_start|>"}, {"special", true}},
                           {{"id", 257}, {"content", "<|im_end|>"}, {"special", true}}}},
                         {"normalizer", normalizer},
                         {"pre_tokenizer", pre},
                         {"model", {{"type", "BPE"}, {"vocab", v}, {"merges", {"h e", "l l"}}}}}));
  files.emplace_back("tokenizer_config.json", TinyTokenizerConfig());
  const uint64_t hd = hidden / heads, q = heads * hd, kv = kvHeads * hd;
  std::vector<Tensor> ts = {{"model.embed_tokens.weight", {vocab, hidden}}};
  for (uint64_t i = 0; i < layers; ++i) {
    const std::string p = "model.layers." + std::to_string(i) + ".";
    ts.push_back({p + "input_layernorm.weight", {hidden}});
    ts.push_back({p + "post_attention_layernorm.weight", {hidden}});
    ts.push_back({p + "self_attn.q_proj.weight", {q, hidden}});
    ts.push_back({p + "self_attn.k_proj.weight", {kv, hidden}});
    ts.push_back({p + "self_attn.v_proj.weight", {kv, hidden}});
    ts.push_back({p + "self_attn.o_proj.weight", {hidden, q}});
    if (qwen) {
      ts.push_back({p + "self_attn.q_proj.bias", {q}});
      ts.push_back({p + "self_attn.k_proj.bias", {kv}});
      ts.push_back({p + "self_attn.v_proj.bias", {kv}});
    }
    ts.push_back({p + "mlp.gate_proj.weight", {ff, hidden}});
    ts.push_back({p + "mlp.up_proj.weight", {ff, hidden}});
    ts.push_back({p + "mlp.down_proj.weight", {hidden, ff}});
  }
  ts.push_back({"model.norm.weight", {hidden}});
  files.emplace_back("model.safetensors", Safetensors(ts));
  return files;
}

std::vector<std::pair<std::string, std::string>> Bert() {
  const uint64_t hidden = 32, ff = 64, positions = 40;
  const std::vector<std::string> words = {"[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]",
                                          "hello", "world", "##s",   ",",     "un"};
  const uint64_t vocab = words.size();
  std::vector<std::pair<std::string, std::string>> files;
  files.emplace_back("config.json",
                     json::serialize(json::object{{"architectures", {"BertModel"}},
                                                  {"hidden_size", hidden},
                                                  {"intermediate_size", ff},
                                                  {"num_hidden_layers", 1},
                                                  {"num_attention_heads", 4},
                                                  {"max_position_embeddings", positions},
                                                  {"vocab_size", vocab},
                                                  {"type_vocab_size", 2},
                                                  {"layer_norm_eps", 1e-12},
                                                  {"hidden_act", "gelu"}}));
  json::object v;
  json::array added;
  for (size_t i = 0; i < words.size(); ++i) {
    v[words[i]] = i;
    if (i < 5) added.push_back({{"id", i}, {"content", words[i]}, {"special", true}});
  }
  files.emplace_back(
      "tokenizer.json",
      json::serialize(json::object{
          {"normalizer",
           {{"type", "BertNormalizer"}, {"lowercase", true}, {"strip_accents", nullptr}}},
          {"pre_tokenizer", {{"type", "BertPreTokenizer"}}},
          {"added_tokens", added},
          {"model", {{"type", "WordPiece"}, {"unk_token", "[UNK]"}, {"vocab", v}}}}));
  files.emplace_back(
      "modules.json",
      R"([{"idx":0,"name":"0","path":"","type":"sentence_transformers.models.Transformer"},)"
      R"({"idx":1,"name":"1","path":"1_Pooling","type":"sentence_transformers.models.Pooling"}])");
  files.emplace_back("1_Pooling/config.json",
                     R"({"word_embedding_dimension":32,"pooling_mode_cls_token":false,)"
                     R"("pooling_mode_mean_tokens":true,"pooling_mode_max_tokens":false})");
  files.emplace_back("sentence_bert_config.json", R"({"max_seq_length":24,"do_lower_case":false})");
  std::vector<Tensor> ts = {{"embeddings.word_embeddings.weight", {vocab, hidden}},
                            {"embeddings.position_embeddings.weight", {positions, hidden}},
                            {"embeddings.token_type_embeddings.weight", {2, hidden}},
                            {"embeddings.LayerNorm.weight", {hidden}},
                            {"embeddings.LayerNorm.bias", {hidden}}};
  const std::string p = "encoder.layer.0.";
  for (const char* lin : {"attention.self.query", "attention.self.key", "attention.self.value",
                          "attention.output.dense"}) {
    ts.push_back({p + lin + ".weight", {hidden, hidden}});
    ts.push_back({p + lin + ".bias", {hidden}});
  }
  ts.push_back({p + "intermediate.dense.weight", {ff, hidden}});
  ts.push_back({p + "intermediate.dense.bias", {ff}});
  ts.push_back({p + "output.dense.weight", {hidden, ff}});
  ts.push_back({p + "output.dense.bias", {hidden}});
  for (const char* ln : {"attention.output.LayerNorm", "output.LayerNorm"}) {
    ts.push_back({p + ln + ".weight", {hidden}});
    ts.push_back({p + ln + ".bias", {hidden}});
  }
  files.emplace_back("model.safetensors", Safetensors(ts));
  return files;
}

}  // namespace

std::string TinyPreTokenizer(bool qwen) {
  if (!qwen) {
    return json::serialize(
        json::object{{"type", "ByteLevel"}, {"add_prefix_space", false}, {"use_regex", true}});
  }
  return json::serialize(json::object{
      {"type", "Sequence"},
      {"pretokenizers",
       {{{"type", "Split"},
         {"pattern",
          {{"Regex",
            R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)"}}},
         {"behavior", "Isolated"},
         {"invert", false}},
        {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"use_regex", false}}}}});
}

std::string TinyNormalizer(bool qwen) {
  return qwen ? json::serialize(json::object{{"type", "NFC"}}) : "null";
}

std::string TinyTokenizerConfig() {
  return json::serialize(
      json::object{{"bos_token", "<|im_start|>"},
                   {"eos_token", "<|im_end|>"},
                   {"chat_template",
                    "{% for message in messages %}{{'<|im_start|>' + message['role'] + '\\n' + "
                    "message['content'] + '<|im_end|>' + '\\n'}}{% endfor %}"}});
}

std::vector<std::pair<std::string, std::string>> TinyRepoFiles(std::string_view architecture) {
  if (architecture == "BertModel") return Bert();
  return Decoder(architecture);
}

}  // namespace tw::hub::testing
