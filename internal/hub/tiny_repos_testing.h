#pragma once
// Tiny Hugging Face repositories for tests that pull or convert models: the files of a folder
// with config.json, tokenizer.json (and tokenizer_config.json for decoders), model.safetensors
// of small deterministic weights and, for bert, the sentence-transformers files. They convert
// and load, but answer nonsense.
//
//   for (auto& [path, content] : TinyRepoFiles("LlamaForCausalLM")) hub.AddFile(repo, path,
//   content, path.ends_with(".safetensors"));

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tw::hub::testing {

// "LlamaForCausalLM", "Qwen2ForCausalLM" or "BertModel"; any other architecture gets the llama
// files with that name in config.json (which a converter should refuse).
std::vector<std::pair<std::string, std::string>> TinyRepoFiles(std::string_view architecture);

// Pieces of the decoders' files, as JSON text, for tests that write folders of their own: the
// pre_tokenizer and normalizer of tokenizer.json (byte-level, after qwen2's split when `qwen`),
// and tokenizer_config.json (<|im_start|> and <|im_end|> as bos and eos, a ChatML template).
std::string TinyPreTokenizer(bool qwen);
std::string TinyNormalizer(bool qwen);
std::string TinyTokenizerConfig();

}  // namespace tw::hub::testing
