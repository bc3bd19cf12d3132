#include "internal/tokenizer/tokenizer.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <variant>

#include "internal/base/utf8.h"
#include "internal/tokenizer/unicode.h"
#include "internal/tokenizer/vocab.h"

namespace tw::tokenizer {

namespace {

// Bounds that no real vocabulary comes near; they keep a hostile file from sizing the tables.
constexpr size_t kMaxTokens = size_t{1} << 24;
constexpr size_t kMaxMerges = size_t{1} << 24;

enum class Kind { BytePair, SentencePiece, WordPiece };

constexpr std::array<std::string_view, 9> kEndOfTurnTexts = {
    "<|im_end|>", "<|eot_id|>", "<|end_of_text|>", "<end_of_turn>", "<|end|>", "<|endoftext|>",
    "<|eom_id|>", "</s>",       "<|return|>"};

// "<0xXX>" with two upper-case hexadecimal digits.
bool isByteTokenText(std::string_view t) {
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); };
  return t.size() == 6 && t.starts_with("<0x") && hex(t[3]) && hex(t[4]) && t[5] == '>';
}

int hexValue(char c) { return c <= '9' ? c - '0' : c - 'A' + 10; }

}  // namespace

struct Tokenizer::Impl {
  Kind kind = Kind::BytePair;
  std::string model;
  Vocab vocab;
  int32_t bos = -1;
  int32_t eos = -1;
  int32_t unk = -1;
  int32_t pad = -1;
  bool addBos = false;
  bool addEos = false;
  bool spacePrefix = false;
  std::vector<bool> endOfGeneration;
  // Tokens matched in the text before the split, by first byte, longest first.
  struct Special {
    std::string_view text;
    int32_t id;
    bool control;
  };
  std::array<std::vector<Special>, 256> specials;
  std::optional<BytePairEncoder> bpe;
  std::optional<SentencePieceEncoder> spm;
  std::optional<WordPieceEncoder> wpm;

  void encodeText(std::string_view text, std::vector<int32_t>& out) const {
    if (text.empty()) return;
    switch (kind) {
      case Kind::BytePair:
        bpe->Encode(text, out);
        break;
      case Kind::SentencePiece:
        spm->Encode(text, out);
        break;
      case Kind::WordPiece:
        wpm->Encode(text, out);
        break;
    }
  }

  // The text between matched special tokens goes to the model's encoder.
  void encodeBody(std::string_view text, bool parseSpecial, std::vector<int32_t>& out) const {
    size_t fragment = 0;
    for (size_t i = 0; i < text.size();) {
      const Special* match = nullptr;
      for (const Special& s : specials[static_cast<unsigned char>(text[i])]) {
        if (s.control && !parseSpecial) continue;
        if (text.compare(i, s.text.size(), s.text) == 0) {
          match = &s;
          break;
        }
      }
      if (match == nullptr) {
        ++i;
        continue;
      }
      encodeText(text.substr(fragment, i - fragment), out);
      out.push_back(match->id);
      i += match->text.size();
      fragment = i;
    }
    encodeText(text.substr(fragment), out);
  }
};

Tokenizer::Tokenizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tokenizer::~Tokenizer() = default;

Result<std::shared_ptr<const Tokenizer>> Tokenizer::FromData(TokenizerData params) {
  auto impl = std::make_unique<Impl>();
  if (params.model == "gpt2") {
    impl->kind = Kind::BytePair;
  } else if (params.model == "llama") {
    impl->kind = Kind::SentencePiece;
  } else if (params.model == "bert") {
    impl->kind = Kind::WordPiece;
  } else {
    return Fail(
        fmt::format("invalid model file: unsupported tokenizer model \"{}\"", params.model));
  }
  impl->model = params.model;
  const size_t n = params.tokens.size();
  if (n == 0) return Fail("invalid model file: the tokenizer has no tokens");
  if (n > kMaxTokens) return Fail(fmt::format("invalid model file: {} tokens is too many", n));
  if (!params.types.empty() && params.types.size() != n) {
    return Fail(
        fmt::format("invalid model file: {} token types for {} tokens", params.types.size(), n));
  }
  if (!params.scores.empty() && params.scores.size() != n) {
    return Fail(
        fmt::format("invalid model file: {} token scores for {} tokens", params.scores.size(), n));
  }
  if (params.merges.size() > kMaxMerges) {
    return Fail(fmt::format("invalid model file: {} merges is too many", params.merges.size()));
  }
  auto checkId = [n](int64_t id, std::string_view what) -> Result<int32_t> {
    if (id < -1 || id >= static_cast<int64_t>(n)) {
      return Fail(fmt::format("invalid model file: {} token id {} is outside the vocabulary of {}",
                              what, id, n));
    }
    return static_cast<int32_t>(id);
  };
  auto bos = checkId(params.bos, "BOS");
  auto eos = checkId(params.eos, "EOS");
  auto eot = checkId(params.eot, "end-of-turn");
  auto eom = checkId(params.eom, "end-of-message");
  auto unk = checkId(params.unk, "unknown");
  auto pad = checkId(params.pad, "padding");
  auto sep = checkId(params.sep, "separator");
  auto cls = checkId(params.cls, "CLS");
  auto mask = checkId(params.mask, "mask");
  for (const auto* r : {&bos, &eos, &eot, &eom, &unk, &pad, &sep, &cls, &mask}) {
    if (!*r) return Fail(r->error());
  }

  Vocab& v = impl->vocab;
  v.text = std::move(params.tokens);
  v.score = std::move(params.scores);
  v.type.resize(n, TokenType::Normal);
  if (!params.types.empty()) {
    for (size_t i = 0; i < n; ++i) {
      const int32_t t = params.types[i];
      if (t < 0 || t > static_cast<int32_t>(TokenType::Byte)) {
        return Fail(fmt::format("invalid model file: token {} has the unknown type {}", i, t));
      }
      // Undefined reads as an ordinary token.
      v.type[i] = t == 0 ? TokenType::Normal : static_cast<TokenType>(t);
    }
  } else {
    // Without types, the special ids are control tokens and <0xXX> texts byte tokens.
    for (int32_t id : {*bos, *eos, *eot, *eom, *pad, *sep, *cls, *mask}) {
      if (id >= 0) v.type[id] = TokenType::Control;
    }
    if (*unk >= 0) v.type[*unk] = TokenType::Unknown;
    if (impl->kind == Kind::SentencePiece) {
      for (size_t i = 0; i < n; ++i) {
        if (isByteTokenText(v.text[i])) v.type[i] = TokenType::Byte;
      }
    }
  }
  v.byText.reserve(n);
  for (size_t i = 0; i < n; ++i) v.byText.try_emplace(v.text[i], static_cast<int32_t>(i));

  // What each token stands for.
  v.piece.resize(n);
  for (size_t i = 0; i < n; ++i) {
    const std::string& t = v.text[i];
    const TokenType type = v.type[i];
    if (type == TokenType::Control || type == TokenType::UserDefined ||
        type == TokenType::Unknown) {
      v.piece[i] = t;
      continue;
    }
    switch (impl->kind) {
      case Kind::BytePair:
        v.piece[i] = DecodeByteLevel(t);
        break;
      case Kind::SentencePiece:
        if (type == TokenType::Byte && isByteTokenText(t)) {
          v.piece[i] = std::string(1, static_cast<char>(hexValue(t[3]) * 16 + hexValue(t[4])));
        } else {
          std::string p;
          for (size_t k = 0; k < t.size();) {
            if (t.compare(k, 3, "\xE2\x96\x81") == 0) {
              p.push_back(' ');
              k += 3;
            } else {
              p.push_back(t[k++]);
            }
          }
          v.piece[i] = std::move(p);
        }
        break;
      case Kind::WordPiece:
        break;  // below, once the vocabulary's convention is known
    }
  }

  impl->unk = *unk;
  impl->pad = *pad;
  switch (impl->kind) {
    case Kind::BytePair: {
      bool known = false;
      auto splitter = PreSplitter::ForName(params.pre, &known);
      if (!splitter) return Fail(splitter.error());
      // Llama 3's BPE takes a piece that is itself a token whole.
      const bool ignoreMerges = params.pre == "llama-bpe" || params.pre == "llama3";
      auto enc = BytePairEncoder::Build(v, params.merges, std::move(*splitter), ignoreMerges, *unk);
      if (!enc) return Fail(enc.error());
      impl->bpe.emplace(std::move(*enc));
      impl->bos = *bos;
      impl->eos = *eos;
      impl->addBos = params.addBos.value_or(false);
      impl->addEos = params.addEos.value_or(false);
      break;
    }
    case Kind::SentencePiece: {
      impl->spacePrefix = params.addSpacePrefix.value_or(true);
      auto enc = SentencePieceEncoder::Build(v, impl->spacePrefix, *unk);
      if (!enc) return Fail(enc.error());
      impl->spm.emplace(std::move(*enc));
      impl->bos = *bos;
      impl->eos = *eos;
      impl->addBos = params.addBos.value_or(true);
      impl->addEos = params.addEos.value_or(false);
      break;
    }
    case Kind::WordPiece: {
      auto enc = WordPieceEncoder::Build(v, *unk, params.lowercase,
                                         params.stripAccents.value_or(params.lowercase));
      if (!enc) return Fail(enc.error());
      impl->wpm.emplace(std::move(*enc));
      const bool phantom = impl->wpm->PhantomSpace();
      for (size_t i = 0; i < n; ++i) {
        const std::string& t = v.text[i];
        const TokenType type = v.type[i];
        if (type == TokenType::Control || type == TokenType::UserDefined ||
            type == TokenType::Unknown) {
          continue;
        }
        if (phantom) {
          v.piece[i] = t.starts_with("\xE2\x96\x81") ? " " + t.substr(3) : t;
        } else {
          v.piece[i] = t.starts_with("##") && t.size() > 2 ? t.substr(2) : " " + t;
        }
      }
      impl->bos = *cls >= 0 ? *cls : *bos;
      impl->eos = *sep >= 0 ? *sep : *eos;
      impl->addBos = params.addBos.value_or(true);
      impl->addEos = impl->addBos;
      impl->spacePrefix = true;
      break;
    }
  }

  // Tokens matched before the split.
  for (size_t i = 0; i < n; ++i) {
    const TokenType type = v.type[i];
    if ((type != TokenType::Control && type != TokenType::UserDefined) || v.text[i].empty()) {
      continue;
    }
    impl->specials[static_cast<unsigned char>(v.text[i][0])].push_back(
        {v.text[i], static_cast<int32_t>(i), type == TokenType::Control});
  }
  for (auto& list : impl->specials) {
    std::stable_sort(list.begin(), list.end(), [](const Impl::Special& a, const Impl::Special& b) {
      return a.text.size() > b.text.size();
    });
  }

  impl->endOfGeneration.assign(n, false);
  for (int32_t id : {impl->eos, *eot, *eom}) {
    if (id >= 0) impl->endOfGeneration[id] = true;
  }
  if (impl->kind != Kind::WordPiece) {
    for (std::string_view t : kEndOfTurnTexts) {
      const int32_t id = v.Find(t);
      if (id >= 0 && v.type[id] == TokenType::Control) impl->endOfGeneration[id] = true;
    }
  }
  return std::shared_ptr<const Tokenizer>(new Tokenizer(std::move(impl)));
}

std::vector<int32_t> Tokenizer::Encode(std::string_view text, bool addBos,
                                       bool parseSpecial) const {
  std::vector<int32_t> out;
  out.reserve(text.size() / 3 + 4);
  if (addBos && impl_->bos >= 0) out.push_back(impl_->bos);
  impl_->encodeBody(text, parseSpecial, out);
  if (addBos && impl_->addEos && impl_->eos >= 0) out.push_back(impl_->eos);
  return out;
}

std::vector<int32_t> Tokenizer::EncodeTruncated(std::string_view text, size_t maxTokens) const {
  std::vector<int32_t> body;
  impl_->encodeBody(text, true, body);
  const bool lead = impl_->bos >= 0 && (impl_->addBos || impl_->kind == Kind::WordPiece);
  const bool trail = impl_->eos >= 0 && (impl_->addEos || impl_->kind == Kind::WordPiece);
  const size_t specials = (lead ? 1 : 0) + (trail ? 1 : 0);
  const size_t room = maxTokens > specials ? maxTokens - specials : 0;
  if (body.size() > room) body.resize(room);
  std::vector<int32_t> out;
  out.reserve(body.size() + specials);
  if (lead) out.push_back(impl_->bos);
  out.insert(out.end(), body.begin(), body.end());
  if (trail) out.push_back(impl_->eos);
  if (out.size() > maxTokens) out.resize(maxTokens);
  return out;
}

std::string_view Tokenizer::Piece(int32_t id) const {
  if (id < 0 || id >= impl_->vocab.Size()) return {};
  return impl_->vocab.piece[id];
}

std::string_view Tokenizer::Text(int32_t id) const {
  if (id < 0 || id >= impl_->vocab.Size()) return {};
  return impl_->vocab.text[id];
}

TokenType Tokenizer::Type(int32_t id) const {
  if (id < 0 || id >= impl_->vocab.Size()) return TokenType::Undefined;
  return impl_->vocab.type[id];
}

int32_t Tokenizer::Bos() const { return impl_->bos; }
int32_t Tokenizer::Eos() const { return impl_->eos; }
int32_t Tokenizer::Unk() const { return impl_->unk; }
int32_t Tokenizer::Pad() const { return impl_->pad; }
bool Tokenizer::AddBos() const { return impl_->addBos; }
int64_t Tokenizer::VocabSize() const { return impl_->vocab.Size(); }
const std::string& Tokenizer::Model() const { return impl_->model; }

bool Tokenizer::IsEndOfGeneration(int32_t id) const {
  return id >= 0 && id < impl_->vocab.Size() && impl_->endOfGeneration[id];
}

int32_t Tokenizer::TokenId(std::string_view exactText) const {
  return impl_->vocab.Find(exactText);
}

bool Tokenizer::DropsLeadingSpace() const { return impl_->spacePrefix; }

// --- Detokenizer ---

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Whether s[i..] is the start of a well-formed sequence that the end of `s` cuts short.
bool isCutShort(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  size_t need = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return false;
  }
  const size_t have = s.size() - i;
  if (have >= need) return false;
  for (size_t k = 1; k < have; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return false;
  }
  return true;
}

}  // namespace

Detokenizer::Detokenizer(const Tokenizer& tokenizer)
    : tokenizer_(tokenizer), stripLeadingSpace_(tokenizer.DropsLeadingSpace()) {}

std::string Detokenizer::Push(int32_t id) {
  if (tokenizer_.Type(id) == TokenType::Control) return {};
  std::string_view piece = tokenizer_.Piece(id);
  if (piece.empty()) return {};
  if (atStart_) {
    atStart_ = false;
    if (stripLeadingSpace_ && piece.front() == ' ') piece.remove_prefix(1);
  }
  pending_.append(piece);
  std::string out;
  size_t i = 0;
  while (i < pending_.size()) {
    const auto c = static_cast<unsigned char>(pending_[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    if (const size_t len = utf8::SequenceLength(pending_, i); len > 0) {
      out.append(pending_, i, len);
      i += len;
      continue;
    }
    if (isCutShort(pending_, i)) break;
    out.append(kReplacement);
    ++i;
  }
  pending_.erase(0, i);
  return out;
}

std::string Detokenizer::Flush() {
  std::string out;
  if (!pending_.empty()) out.append(kReplacement);
  pending_.clear();
  atStart_ = true;
  return out;
}

}  // namespace tw::tokenizer
