#include "internal/tokenizer/pre_split.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <mutex>
#include <set>

#include "internal/base/logger.h"

namespace tw::tokenizer {

namespace {

// The split patterns of the families' tokenizer.json files.
constexpr std::string_view kGpt2Pattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";
constexpr std::string_view kLlama3Pattern =
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
constexpr std::string_view kQwen2Pattern =
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
// Each numeric character on its own (the "Digits" step with single digits).
constexpr std::string_view kSingleDigitPattern = R"(\p{N})";

void logUnknownOnce(std::string_view name) {
  static std::mutex mu;
  static std::set<std::string, std::less<>> logged;
  {
    std::lock_guard lock(mu);
    if (!logged.emplace(name).second) return;
  }
  log::Linef("tokenizer: unknown pre-split \"{}\", using the GPT-2 split pattern", name);
}

}  // namespace

class SplitPattern {
 public:
  static Result<std::shared_ptr<const SplitPattern>> Compile(const std::string& pattern) {
    int code = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* re =
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                      PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &code, &offset, nullptr);
    if (re == nullptr) {
      PCRE2_UCHAR message[256];
      pcre2_get_error_message(code, message, sizeof message);
      return Fail(fmt::format("invalid split pattern at offset {}: {}", offset,
                              reinterpret_cast<const char*>(message)));
    }
    // Without the JIT the interpreter still matches correctly, only slower.
    (void)pcre2_jit_compile(re, PCRE2_JIT_COMPLETE);
    return std::shared_ptr<const SplitPattern>(new SplitPattern(re));
  }

  ~SplitPattern() { pcre2_code_free(code_); }
  SplitPattern(const SplitPattern&) = delete;
  SplitPattern& operator=(const SplitPattern&) = delete;

  void Split(std::string_view text, std::vector<std::string_view>& out) const {
    const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
    const size_t n = text.size();
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> md(
        pcre2_match_data_create_from_pattern(code_, nullptr), &pcre2_match_data_free);
    size_t last = 0;  // end of the last piece given out
    size_t pos = 0;   // where the next search starts
    while (md != nullptr && pos < n) {
      int rc = pcre2_match(code_, subject, n, pos, 0, md.get(), nullptr);
      if (rc == PCRE2_ERROR_JIT_STACKLIMIT) {
        rc = pcre2_match(code_, subject, n, pos, PCRE2_NO_JIT, md.get(), nullptr);
      }
      if (rc < 0) break;  // no further match (or a limit): the rest is one piece
      const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
      const size_t start = ov[0];
      const size_t end = ov[1];
      if (start < last || end < start || end > n) break;
      if (end == start) {
        // An empty match cuts nothing: search again from the next character.
        pos = start + 1;
        while (pos < n && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
        continue;
      }
      if (start > last) out.push_back(text.substr(last, start - last));
      out.push_back(text.substr(start, end - start));
      last = pos = end;
    }
    if (last < n) out.push_back(text.substr(last));
  }

 private:
  explicit SplitPattern(pcre2_code* code) : code_(code) {}
  pcre2_code* code_;
};

Result<PreSplitter> PreSplitter::FromPatterns(const std::vector<std::string>& patterns) {
  PreSplitter splitter;
  for (const auto& p : patterns) {
    auto compiled = SplitPattern::Compile(p);
    if (!compiled) return Fail(compiled.error());
    splitter.steps_.push_back(std::move(*compiled));
  }
  return splitter;
}

Result<PreSplitter> PreSplitter::ForName(std::string_view name, bool* known) {
  std::vector<std::string> patterns;
  bool found = true;
  if (name == "gpt-2" || name == "gpt2") {
    patterns = {std::string(kGpt2Pattern)};
  } else if (name == "llama-bpe" || name == "llama3") {
    patterns = {std::string(kLlama3Pattern)};
  } else if (name == "qwen2") {
    patterns = {std::string(kQwen2Pattern)};
  } else if (name == "smollm") {
    patterns = {std::string(kSingleDigitPattern), std::string(kGpt2Pattern)};
  } else {
    found = false;
    logUnknownOnce(name.empty() ? std::string_view("(none)") : name);
    patterns = {std::string(kGpt2Pattern)};
  }
  if (known != nullptr) *known = found;
  return FromPatterns(patterns);
}

void PreSplitter::Split(std::string_view text, std::vector<std::string_view>& out) const {
  if (steps_.empty()) {
    if (!text.empty()) out.push_back(text);
    return;
  }
  std::vector<std::string_view> current{text};
  std::vector<std::string_view> next;
  for (size_t i = 0; i < steps_.size(); ++i) {
    auto& target = i + 1 == steps_.size() ? out : next;
    for (auto piece : current) steps_[i]->Split(piece, target);
    if (i + 1 < steps_.size()) {
      current.swap(next);
      next.clear();
    }
  }
}

}  // namespace tw::tokenizer
