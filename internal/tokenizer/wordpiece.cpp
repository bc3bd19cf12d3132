// WordPiece with the BERT normaliser and basic split.

#include "internal/tokenizer/unicode.h"
#include "internal/tokenizer/vocab.h"

namespace tw::tokenizer {

namespace {

constexpr std::string_view kSpaceMarker = "\xE2\x96\x81";  // ▁ U+2581
constexpr std::string_view kContinuation = "##";
constexpr size_t kMaxWordChars = 100;

bool isAsciiPunctuation(uint32_t cp) {
  return (cp >= 33 && cp <= 47) || (cp >= 58 && cp <= 64) || (cp >= 91 && cp <= 96) ||
         (cp >= 123 && cp <= 126);
}

}  // namespace

Result<WordPieceEncoder> WordPieceEncoder::Build(const Vocab& vocab, int32_t unk, bool lowercase,
                                                 bool stripAccents) {
  WordPieceEncoder enc;
  enc.vocab_ = &vocab;
  enc.unk_ = unk;
  enc.lowercase_ = lowercase;
  enc.stripAccents_ = stripAccents;
  // Vocabularies either mark continuations with ## (as WordPiece files do) or, as some converters
  // write them, word starts with ▁ and continuations bare.
  size_t hashes = 0;
  size_t markers = 0;
  for (const auto& t : vocab.text) {
    if (t.size() > kContinuation.size() && t.starts_with(kContinuation)) ++hashes;
    if (t.size() > kSpaceMarker.size() && t.starts_with(kSpaceMarker)) ++markers;
  }
  enc.phantomSpace_ = markers > hashes;
  return enc;
}

std::string WordPieceEncoder::Normalize(std::string_view text) const {
  std::string out;
  out.reserve(text.size() + 8);
  for (size_t i = 0; i < text.size();) {
    uint32_t cp = 0;
    i += unicode::Decode(text, i, &cp);
    // Text cleaning: invalid bytes, NUL, U+FFFD and control characters go; whitespace becomes a
    // plain space.
    if (cp == unicode::kInvalid || cp == 0 || cp == 0xFFFD) continue;
    if (cp == '\t' || cp == '\n' || cp == '\r') {
      out.push_back(' ');
      continue;
    }
    if (unicode::IsOther(cp)) continue;
    if (unicode::IsWhitespace(cp)) {
      out.push_back(' ');
      continue;
    }
    if (unicode::IsCjkIdeograph(cp)) {
      out.push_back(' ');
      unicode::Append(out, cp);
      out.push_back(' ');
      continue;
    }
    if (stripAccents_) {
      unicode::AppendStripped(out, cp, lowercase_);
    } else if (lowercase_) {
      unicode::AppendLower(out, cp);
    } else {
      unicode::Append(out, cp);
    }
  }
  return out;
}

void WordPieceEncoder::Encode(std::string_view text, std::vector<int32_t>& out) const {
  const std::string norm = Normalize(text);
  std::string scratch;
  size_t wordStart = std::string::npos;
  auto endWord = [&](size_t end) {
    if (wordStart != std::string::npos && end > wordStart) {
      encodeWord(std::string_view(norm).substr(wordStart, end - wordStart), out, scratch);
    }
    wordStart = std::string::npos;
  };
  for (size_t i = 0; i < norm.size();) {
    uint32_t cp = 0;
    const size_t len = unicode::Decode(norm, i, &cp);
    if (unicode::IsWhitespace(cp)) {
      endWord(i);
    } else if (isAsciiPunctuation(cp) || unicode::IsPunctuation(cp)) {
      endWord(i);
      encodeWord(std::string_view(norm).substr(i, len), out, scratch);
    } else if (wordStart == std::string::npos) {
      wordStart = i;
    }
    i += len;
  }
  endWord(norm.size());
}

void WordPieceEncoder::encodeWord(std::string_view word, std::vector<int32_t>& out,
                                  std::string& scratch) const {
  // Character boundaries of the word.
  std::vector<size_t> bounds;
  for (size_t i = 0; i < word.size();) {
    bounds.push_back(i);
    uint32_t cp = 0;
    i += unicode::Decode(word, i, &cp);
  }
  bounds.push_back(word.size());
  const size_t chars = bounds.size() - 1;
  const size_t first = out.size();
  auto unknown = [&] {
    out.resize(first);
    if (unk_ >= 0) out.push_back(unk_);
  };
  if (chars > kMaxWordChars) {
    unknown();
    return;
  }
  size_t start = 0;
  while (start < chars) {
    int32_t found = -1;
    size_t end = chars;
    for (; end > start; --end) {
      scratch.clear();
      if (phantomSpace_ && start == 0) scratch.append(kSpaceMarker);
      if (!phantomSpace_ && start > 0) scratch.append(kContinuation);
      scratch.append(word.substr(bounds[start], bounds[end] - bounds[start]));
      found = vocab_->Find(scratch);
      if (found >= 0) break;
    }
    if (found < 0) {
      unknown();
      return;
    }
    out.push_back(found);
    start = end;
  }
}

}  // namespace tw::tokenizer
