#pragma once
// The pre-split of byte-level BPE: text is cut into pieces by the split pattern of the model
// family that tokenizer.ggml.pre names, and BPE then runs on each piece alone.
//
// Patterns are PCRE2 with UTF and Unicode properties (\p{L}, \p{N}, \s as Unicode classes),
// compiled once per tokenizer. A split keeps every byte: the pattern's matches become pieces and
// so does any text between matches (bytes that are not valid UTF-8 are never matched and so come
// out as their own pieces), so the pieces always cover the input exactly, in order.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace tw::tokenizer {

class SplitPattern;

class PreSplitter {
 public:
  // The pre-split for `name`: "gpt-2", "llama-bpe", "qwen2", "smollm" (single digits, then the
  // GPT-2 pattern), and their usual aliases. An unknown name gets the GPT-2 pattern (logged once
  // per name); `known` tells which happened.
  static Result<PreSplitter> ForName(std::string_view name, bool* known = nullptr);
  // A pre-split of the given patterns, applied one after the other (each cuts the pieces of the
  // one before). Errors for a pattern PCRE2 does not compile.
  static Result<PreSplitter> FromPatterns(const std::vector<std::string>& patterns);

  // Appends the pieces of `text` to `out` (views into `text`).
  void Split(std::string_view text, std::vector<std::string_view>& out) const;

 private:
  std::vector<std::shared_ptr<const SplitPattern>> steps_;
};

}  // namespace tw::tokenizer
