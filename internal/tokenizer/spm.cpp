// SentencePiece-style BPE over token scores.

#include <fmt/format.h>

#include <queue>

#include "internal/tokenizer/unicode.h"
#include "internal/tokenizer/vocab.h"

namespace tw::tokenizer {

namespace {

constexpr std::string_view kSpaceMarker = "\xE2\x96\x81";  // ▁ U+2581

}  // namespace

Result<SentencePieceEncoder> SentencePieceEncoder::Build(const Vocab& vocab, bool addSpacePrefix,
                                                         int32_t unk) {
  SentencePieceEncoder enc;
  enc.vocab_ = &vocab;
  enc.addSpacePrefix_ = addSpacePrefix;
  enc.unk_ = unk;
  for (int b = 0; b < 256; ++b) {
    const int32_t id = vocab.Find(fmt::format("<0x{:02X}>", b));
    enc.byteToken_[b] = id >= 0 && vocab.type[id] == TokenType::Byte ? id : -1;
  }
  return enc;
}

int32_t SentencePieceEncoder::findMergeable(std::string_view s) const {
  const int32_t id = vocab_->Find(s);
  if (id < 0) return -1;
  const TokenType t = vocab_->type[id];
  return t == TokenType::Normal || t == TokenType::UserDefined ? id : -1;
}

void SentencePieceEncoder::Encode(std::string_view text, std::vector<int32_t>& out) const {
  if (text.empty()) return;
  std::string norm;
  norm.reserve(text.size() + 8);
  if (addSpacePrefix_) norm.append(kSpaceMarker);
  for (char c : text) {
    if (c == ' ') {
      norm.append(kSpaceMarker);
    } else {
      norm.push_back(c);
    }
  }

  // Symbols are contiguous byte ranges of `norm`, linked in order; a candidate is stale when its
  // left symbol is gone or the two symbols' lengths changed.
  struct Symbol {
    uint32_t start;
    uint32_t len;
    int32_t prev;
    int32_t next;
  };
  struct Candidate {
    float score;
    int32_t left;
    uint32_t len;
    int32_t id;
    bool operator<(const Candidate& o) const {
      return score != o.score ? score < o.score : left > o.left;
    }
  };
  std::vector<Symbol> syms;
  for (size_t i = 0; i < norm.size();) {
    uint32_t cp = 0;
    const size_t len = unicode::Decode(norm, i, &cp);
    const int32_t idx = static_cast<int32_t>(syms.size());
    syms.push_back({static_cast<uint32_t>(i), static_cast<uint32_t>(len), idx - 1, -1});
    if (idx > 0) syms[idx - 1].next = idx;
    i += len;
  }
  const bool haveScores = !vocab_->score.empty();
  std::priority_queue<Candidate> heap;
  auto consider = [&](int32_t left) {
    if (left < 0) return;
    const int32_t right = syms[left].next;
    if (right < 0) return;
    const uint32_t len = syms[left].len + syms[right].len;
    const int32_t id = findMergeable(std::string_view(norm).substr(syms[left].start, len));
    if (id < 0) return;
    // Without scores, earlier tokens rank higher.
    const float score = haveScores ? vocab_->score[id] : -static_cast<float>(id);
    heap.push({score, left, len, id});
  };
  for (int32_t i = 0; i + 1 < static_cast<int32_t>(syms.size()); ++i) consider(i);
  while (!heap.empty()) {
    const Candidate c = heap.top();
    heap.pop();
    Symbol& left = syms[c.left];
    if (left.len == 0 || left.next < 0 || left.len + syms[left.next].len != c.len) continue;
    const int32_t right = left.next;
    left.len = c.len;
    left.next = syms[right].next;
    if (left.next >= 0) syms[left.next].prev = c.left;
    syms[right].len = 0;  // gone
    consider(left.prev);
    consider(c.left);
  }
  for (int32_t i = 0; i >= 0; i = syms[i].next) {
    const std::string_view s = std::string_view(norm).substr(syms[i].start, syms[i].len);
    if (const int32_t id = findMergeable(s); id >= 0) {
      out.push_back(id);
      continue;
    }
    bool allBytes = true;
    for (unsigned char b : s) allBytes = allBytes && byteToken_[b] >= 0;
    if (allBytes) {
      for (unsigned char b : s) out.push_back(byteToken_[b]);
    } else if (unk_ >= 0) {
      out.push_back(unk_);
    }
  }
}

}  // namespace tw::tokenizer
