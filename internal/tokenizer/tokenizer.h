#pragma once
// Tokenisers built from a model file's vocabulary (the tokenizer.ggml.* keys of a GGUF file):
//   "gpt2"  byte-level BPE with ranked merges and a pre-split chosen by tokenizer.ggml.pre;
//   "llama" SentencePiece-style BPE over scores, with the ▁ space marker and <0xXX> byte fallback;
//   "bert"  WordPiece with the BERT normaliser and basic split, [CLS]/[SEP] and [UNK].
//
// A Tokenizer is immutable once built and safe to share between threads. Building validates the
// vocabulary (token, type, score and merge arrays, special ids), so a hostile file gives an error
// "invalid model file: ..." and encoding never reads outside the vocabulary. Encoding accepts any
// bytes: invalid UTF-8 is tokenised byte by byte where the model has byte tokens (byte-level BPE,
// byte fallback) and dropped by the WordPiece normaliser, never a crash.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace tw::gguf {
class File;
}

namespace tw::tokenizer {

// The token types of tokenizer.ggml.token_type, numbered as the format numbers them.
enum class TokenType : int32_t {
  Undefined = 0,
  Normal = 1,
  Unknown = 2,
  Control = 3,
  UserDefined = 4,
  Unused = 5,
  Byte = 6,
};

// A vocabulary as a model file describes it; FromGGUF fills one from the file's keys, tests build
// one in memory. Ids are -1 when absent.
struct TokenizerData {
  std::string model;                // "gpt2", "llama" or "bert"
  std::string pre;                  // gpt2: the pre-split's name ("gpt-2", "llama-bpe", ...)
  std::vector<std::string> tokens;  // token texts, indexed by id
  std::vector<int32_t> types;       // TokenType per token; empty: every token is Normal
  std::vector<float> scores;        // llama: one per token; empty: merges are ranked by id
  std::vector<std::string> merges;  // gpt2: "left right", highest priority first
  int64_t bos = -1;
  int64_t eos = -1;
  int64_t eot = -1;  // end of turn
  int64_t eom = -1;  // end of message
  int64_t unk = -1;
  int64_t pad = -1;
  int64_t sep = -1;  // bert: [SEP] (else eos)
  int64_t cls = -1;  // bert: [CLS] (else bos)
  int64_t mask = -1;
  // Absent: the model's usual default (BOS added for llama and bert, not for gpt2; the space
  // prefix for llama).
  std::optional<bool> addBos;
  std::optional<bool> addEos;
  std::optional<bool> addSpacePrefix;
  // bert normaliser: lower-casing, and accent stripping (absent: as lower-casing).
  bool lowercase = true;
  std::optional<bool> stripAccents;
};

class Tokenizer {
 public:
  // Reads tokenizer.ggml.model, .pre, .tokens, .token_type, .scores, .merges, the special ids
  // (.bos_token_id, .eos_token_id, .eot_token_id, .eom_token_id, .unknown_token_id,
  // .padding_token_id, .seperator_token_id, .cls_token_id, .mask_token_id), .add_bos_token,
  // .add_eos_token, .add_space_prefix and, for bert, .do_lower_case and .strip_accents.
  static Result<std::shared_ptr<const Tokenizer>> FromGGUF(const gguf::File& file);
  // Errors "invalid model file: ..." for an unknown model, an empty or oversized vocabulary,
  // arrays of mismatched lengths, token types out of range, merges that are not two vocabulary
  // tokens joined by one space, special ids outside the vocabulary. A token text that occurs
  // twice is looked up as its first id.
  static Result<std::shared_ptr<const Tokenizer>> FromData(TokenizerData params);

  ~Tokenizer();
  Tokenizer(const Tokenizer&) = delete;
  Tokenizer& operator=(const Tokenizer&) = delete;

  // Token ids of `text`. User-defined added tokens are always matched before the split; control
  // tokens (BOS, EOS, <|im_start|>, ...) only when `parseSpecial`, else their text is tokenised as
  // ordinary text. `addBos` puts the model's leading special tokens around the text: BOS (and EOS
  // after it when the file says add_eos_token) for decoders, [CLS] ... [SEP] for WordPiece.
  std::vector<int32_t> Encode(std::string_view text, bool addBos, bool parseSpecial) const;
  // For encoder inputs: as Encode(text, true, true), cut so that the whole sequence, the leading
  // and trailing special tokens included, holds at most `maxTokens` ids (the end of the text is
  // dropped; the trailing [SEP] is kept). `maxTokens` below the special tokens' count gives just
  // them, cut to `maxTokens`.
  std::vector<int32_t> EncodeTruncated(std::string_view text, size_t maxTokens) const;

  // The token's bytes as text is made of them: byte-level characters mapped back to bytes, ▁ as a
  // space, <0xXX> as its byte, a WordPiece word start with a leading space and a continuation
  // without its ##; control and user-defined tokens as their text. Empty for ids out of range.
  std::string_view Piece(int32_t id) const;
  // The vocabulary's own text of the token (empty for ids out of range).
  std::string_view Text(int32_t id) const;
  TokenType Type(int32_t id) const;  // Undefined for ids out of range

  int32_t Bos() const;  // -1 when the model has none (bert: [CLS])
  int32_t Eos() const;  // -1 when the model has none (bert: [SEP])
  int32_t Unk() const;
  int32_t Pad() const;
  bool AddBos() const;
  int64_t VocabSize() const;
  const std::string& Model() const;
  // EOS, the end-of-turn and end-of-message ids, and control tokens whose text ends a turn in the
  // common chat formats (<|im_end|>, <|eot_id|>, <|end_of_text|>, <end_of_turn>, <|end|>,
  // <|endoftext|>, <|eom_id|>, </s>).
  bool IsEndOfGeneration(int32_t id) const;
  // The id of the token whose vocabulary text is exactly `exactText`, -1 when none.
  int32_t TokenId(std::string_view exactText) const;
  // Whether decoded text drops the space the encoder puts in front of it (llama with a space
  // prefix, bert): the Detokenizer drops its stream's first leading space.
  bool DropsLeadingSpace() const;

  struct Impl;

 private:
  explicit Tokenizer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Streaming detokeniser: ids go in one at a time and come out as text pieces that are always
// whole, valid UTF-8. A piece that ends inside a character is held until the next token completes
// it; bytes that cannot be part of a valid character come out as U+FFFD. Control tokens give no
// text. For models that add a space prefix (llama, bert) the stream's first leading space is
// dropped, as the text began without it. Flush() gives what is still held (an unfinished character
// as U+FFFD) and starts a new stream.
class Detokenizer {
 public:
  explicit Detokenizer(const Tokenizer& tokenizer);
  std::string Push(int32_t id);
  std::string Flush();

 private:
  const Tokenizer& tokenizer_;
  std::string pending_;
  bool atStart_ = true;
  bool stripLeadingSpace_ = false;
};

}  // namespace tw::tokenizer
