// Byte-level BPE.

#include <fmt/format.h>

#include <queue>

#include "internal/tokenizer/unicode.h"
#include "internal/tokenizer/vocab.h"

namespace tw::tokenizer {

namespace {

// Bytes that are printable and not a space stand for themselves; the others take the code points
// from U+0100 upwards, in byte order.
std::array<int32_t, 256> byteLevelCodePoints() {
  std::array<int32_t, 256> cps{};
  int32_t next = 256;
  for (int b = 0; b < 256; ++b) {
    const bool visible = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
    cps[b] = visible ? b : next++;
  }
  return cps;
}

}  // namespace

const std::array<std::string, 256>& ByteLevelChars() {
  static const std::array<std::string, 256> chars = [] {
    std::array<std::string, 256> out;
    const auto cps = byteLevelCodePoints();
    for (int b = 0; b < 256; ++b) unicode::Append(out[b], static_cast<uint32_t>(cps[b]));
    return out;
  }();
  return chars;
}

int ByteOfByteLevelChar(uint32_t cp) {
  static const std::array<int16_t, 512> inverse = [] {
    std::array<int16_t, 512> out;
    out.fill(-1);
    const auto cps = byteLevelCodePoints();
    for (int b = 0; b < 256; ++b) out[cps[b]] = static_cast<int16_t>(b);
    return out;
  }();
  return cp < inverse.size() ? inverse[cp] : -1;
}

std::string DecodeByteLevel(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    uint32_t cp = 0;
    const size_t len = unicode::Decode(text, i, &cp);
    const int b = cp == unicode::kInvalid ? -1 : ByteOfByteLevelChar(cp);
    if (b >= 0) {
      out.push_back(static_cast<char>(b));
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

Result<BytePairEncoder> BytePairEncoder::Build(const Vocab& vocab,
                                               const std::vector<std::string>& merges,
                                               PreSplitter splitter, bool ignoreMerges,
                                               int32_t unk) {
  BytePairEncoder enc;
  enc.vocab_ = &vocab;
  enc.splitter_ = std::move(splitter);
  enc.ignoreMerges_ = ignoreMerges;
  enc.unk_ = unk;
  const auto& chars = ByteLevelChars();
  for (int b = 0; b < 256; ++b) enc.byteToken_[b] = vocab.Find(chars[b]);
  enc.merges_.reserve(merges.size());
  std::string joined;
  for (size_t i = 0; i < merges.size(); ++i) {
    const std::string_view m = merges[i];
    const size_t space = m.find(' ');
    if (space == std::string_view::npos || space == 0 || space + 1 >= m.size() ||
        m.find(' ', space + 1) != std::string_view::npos) {
      return Fail(
          fmt::format("invalid model file: merge {} is not two tokens joined by a space", i));
    }
    const std::string_view left = m.substr(0, space);
    const std::string_view right = m.substr(space + 1);
    joined.assign(left);
    joined.append(right);
    const int32_t l = vocab.Find(left);
    const int32_t r = vocab.Find(right);
    const int32_t result = vocab.Find(joined);
    if (l < 0 || r < 0 || result < 0) {
      return Fail(
          fmt::format("invalid model file: merge {} names a token not in the vocabulary", i));
    }
    enc.merges_.try_emplace(key(l, r), Merge{static_cast<int32_t>(i), result});
  }
  return enc;
}

void BytePairEncoder::Encode(std::string_view text, std::vector<int32_t>& out) const {
  std::vector<std::string_view> pieces;
  splitter_.Split(text, pieces);
  for (auto piece : pieces) encodePiece(piece, out);
}

void BytePairEncoder::encodePiece(std::string_view piece, std::vector<int32_t>& out) const {
  if (piece.empty()) return;
  const auto& chars = ByteLevelChars();
  if (ignoreMerges_) {
    std::string mapped;
    for (unsigned char b : piece) mapped += chars[b];
    if (int32_t id = vocab_->Find(mapped); id >= 0) {
      out.push_back(id);
      return;
    }
  }
  if (piece.size() == 1) {
    const int32_t id = byteToken_[static_cast<unsigned char>(piece[0])];
    if (id >= 0) {
      out.push_back(id);
    } else if (unk_ >= 0) {
      out.push_back(unk_);
    }
    return;
  }

  // Symbols in a linked list; candidate merges in a heap ordered by (rank, position). An entry is
  // stale when either of its symbols has changed since it was pushed.
  struct Symbol {
    int32_t id;
    int32_t prev;
    int32_t next;
  };
  struct Candidate {
    int32_t rank;
    int32_t left;
    int32_t leftId;
    int32_t rightId;
    int32_t result;
    bool operator>(const Candidate& o) const {
      return rank != o.rank ? rank > o.rank : left > o.left;
    }
  };
  const int32_t n = static_cast<int32_t>(piece.size());
  std::vector<Symbol> syms(n);
  for (int32_t i = 0; i < n; ++i) {
    syms[i] = {byteToken_[static_cast<unsigned char>(piece[i])], i - 1, i + 1 < n ? i + 1 : -1};
  }
  std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> heap;
  auto consider = [&](int32_t left) {
    if (left < 0) return;
    const int32_t right = syms[left].next;
    if (right < 0 || syms[left].id < 0 || syms[right].id < 0) return;
    auto it = merges_.find(key(syms[left].id, syms[right].id));
    if (it == merges_.end()) return;
    heap.push({it->second.rank, left, syms[left].id, syms[right].id, it->second.result});
  };
  for (int32_t i = 0; i + 1 < n; ++i) consider(i);
  while (!heap.empty()) {
    const Candidate c = heap.top();
    heap.pop();
    Symbol& left = syms[c.left];
    if (left.id != c.leftId || left.next < 0 || syms[left.next].id != c.rightId) continue;
    const int32_t right = left.next;
    left.id = c.result;
    left.next = syms[right].next;
    if (left.next >= 0) syms[left.next].prev = c.left;
    syms[right].id = -2;  // gone
    syms[right].next = -1;
    consider(left.prev);
    consider(c.left);
  }
  for (int32_t i = 0; i >= 0; i = syms[i].next) {
    if (syms[i].id >= 0) {
      out.push_back(syms[i].id);
    } else if (unk_ >= 0) {
      out.push_back(unk_);
    }
  }
}

}  // namespace tw::tokenizer
