#pragma once
// The vocabulary shared by the three tokenisers, and the encoders each model kind runs on the
// text between special tokens. Internal to the tokenizer package.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/error.h"
#include "internal/tokenizer/pre_split.h"
#include "internal/tokenizer/tokenizer.h"

namespace tw::tokenizer {

struct Vocab {
  std::vector<std::string> text;
  std::vector<TokenType> type;
  std::vector<float> score;        // empty when the model has none
  std::vector<std::string> piece;  // what the token's text stands for, as bytes
  // Text -> the first id with that text. The views point into `text`, which never changes once
  // the map is built.
  std::unordered_map<std::string_view, int32_t> byText;

  int32_t Find(std::string_view s) const {
    auto it = byText.find(s);
    return it == byText.end() ? -1 : it->second;
  }
  int32_t Size() const { return static_cast<int32_t>(text.size()); }
};

// The 256 printable characters (as UTF-8) byte-level vocabularies write the bytes as.
const std::array<std::string, 256>& ByteLevelChars();
// The byte that a byte-level character stands for, or -1.
int ByteOfByteLevelChar(uint32_t cp);
// A byte-level token text mapped back to bytes (characters outside the mapping kept as they are).
std::string DecodeByteLevel(std::string_view text);

// Byte-level BPE: the pre-split, each piece's bytes as byte-level characters, then the ranked
// merges, lowest rank first and leftmost first among equals.
class BytePairEncoder {
 public:
  // `merges` as "left right", highest priority first. `ignoreMerges`: a piece that is itself a
  // token is taken whole.
  static Result<BytePairEncoder> Build(const Vocab& vocab, const std::vector<std::string>& merges,
                                       PreSplitter splitter, bool ignoreMerges, int32_t unk);
  void Encode(std::string_view text, std::vector<int32_t>& out) const;

 private:
  struct Merge {
    int32_t rank;
    int32_t result;
  };
  void encodePiece(std::string_view piece, std::vector<int32_t>& out) const;
  static uint64_t key(int32_t left, int32_t right) {
    return (static_cast<uint64_t>(static_cast<uint32_t>(left)) << 32) |
           static_cast<uint32_t>(right);
  }

  const Vocab* vocab_ = nullptr;
  PreSplitter splitter_;
  std::array<int32_t, 256> byteToken_{};
  std::unordered_map<uint64_t, Merge> merges_;
  bool ignoreMerges_ = false;
  int32_t unk_ = -1;
};

// SentencePiece-style BPE: spaces as ▁ (and one in front when `addSpacePrefix`), characters
// merged by the highest score of the merged token (leftmost first among equals), characters
// outside the vocabulary as their <0xXX> byte tokens, else the unknown token.
class SentencePieceEncoder {
 public:
  static Result<SentencePieceEncoder> Build(const Vocab& vocab, bool addSpacePrefix, int32_t unk);
  void Encode(std::string_view text, std::vector<int32_t>& out) const;

 private:
  int32_t findMergeable(std::string_view s) const;

  const Vocab* vocab_ = nullptr;
  std::array<int32_t, 256> byteToken_{};
  bool addSpacePrefix_ = true;
  int32_t unk_ = -1;
};

// WordPiece: the BERT normaliser (text cleaning, spaces around CJK ideographs, accent stripping,
// lower-casing), the split on whitespace and punctuation, then greedy longest-match-first word
// pieces, a word that cannot be covered (or of more than 100 characters) as the unknown token.
class WordPieceEncoder {
 public:
  static Result<WordPieceEncoder> Build(const Vocab& vocab, int32_t unk, bool lowercase,
                                        bool stripAccents);
  void Encode(std::string_view text, std::vector<int32_t>& out) const;
  // Whether word starts carry ▁ and continuations no prefix (else continuations carry ##).
  bool PhantomSpace() const { return phantomSpace_; }
  // The normalised text (exposed for tests).
  std::string Normalize(std::string_view text) const;

 private:
  void encodeWord(std::string_view word, std::vector<int32_t>& out, std::string& scratch) const;

  const Vocab* vocab_ = nullptr;
  int32_t unk_ = -1;
  bool lowercase_ = true;
  bool stripAccents_ = true;
  bool phantomSpace_ = false;
};

}  // namespace tw::tokenizer
