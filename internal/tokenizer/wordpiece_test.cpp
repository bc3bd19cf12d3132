#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/tokenizer/tokenizer.h"

namespace tw::tokenizer {
namespace {

using ::testing::ElementsAreArray;

constexpr const char* kWords[] = {
    "hello",        "world",        "##s", "un", "##aff", "##able", ",", "!",   "cafe",
    "\xE4\xBD\xA0", "\xE5\xA5\xBD", "i",   "x",  "##x",   "'",      "t", "don", "naive"};

// A BERT vocabulary; with `phantom`, written as some converters write it: word starts with ▁,
// continuations bare.
TokenizerData bertData(bool phantom) {
  TokenizerData params;
  params.model = "bert";
  for (const char* s : {"[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"}) {
    params.tokens.push_back(s);
    params.types.push_back(static_cast<int32_t>(TokenType::Control));
  }
  for (std::string w : kWords) {
    if (phantom) w = w.starts_with("##") ? w.substr(2) : "\xE2\x96\x81" + w;
    params.tokens.push_back(w);
    params.types.push_back(static_cast<int32_t>(TokenType::Normal));
  }
  params.pad = 0;
  params.unk = 1;
  params.cls = 2;
  params.sep = 3;
  params.mask = 4;
  return params;
}

// The ids as the ## form of the vocabulary spells them.
std::vector<std::string> spelled(const Tokenizer& t, const std::vector<int32_t>& ids) {
  std::vector<std::string> out;
  for (int32_t id : ids) {
    if (id < 5) {
      out.emplace_back(t.Text(id));
    } else {
      out.emplace_back(kWords[id - 5]);
    }
  }
  return out;
}

TEST(WordPiece, SplitsNormalisesAndCoversWords) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  const std::string ni = "\xE4\xBD\xA0";
  const std::string hao = "\xE5\xA5\xBD";
  const Case cases[] = {
      {"Hello, World!", {"hello", ",", "world", "!"}},
      {"unaffable worlds", {"un", "##aff", "##able", "world", "##s"}},
      {"Caf\xC3\xA9 NA\xC3\x8FVE", {"cafe", "naive"}},  // accents stripped
      {"\xC4\xB0", {"i"}},                              // İ: I, then lower-cased
      {ni + hao + "hello", {ni, hao, "hello"}},         // CJK split off
      {"don't", {"don", "'", "t"}},
      {"hel\x01lo\xEF\xBF\xBD\xE2\x80\x8B wor\tld", {"hello", "[UNK]", "[UNK]"}},
      {"xxxx", {"x", "##x", "##x", "##x"}},
      {"xyz", {"[UNK]"}},
      {std::string(101, 'x'), {"[UNK]"}},  // longer than a word may be
      {"hello\xFF\xFEworld", {"[UNK]"}},   // invalid bytes dropped: "helloworld" is not covered
      {"  \n ", {}},
      {"hello [MASK]", {"hello", "[MASK]"}},
  };
  for (bool phantom : {false, true}) {
    auto t = Tokenizer::FromData(bertData(phantom));
    ASSERT_TRUE(t.has_value()) << t.error().message();
    for (const auto& c : cases) {
      auto ids = (*t)->Encode(c.text, false, true);
      EXPECT_THAT(spelled(**t, ids), ElementsAreArray(c.want)) << c.text << " phantom=" << phantom;
    }
  }
}

TEST(WordPiece, ClsSepAndTruncation) {
  auto t = Tokenizer::FromData(bertData(false));
  ASSERT_TRUE(t.has_value());
  const Tokenizer& tok = **t;
  EXPECT_EQ(tok.Bos(), 2);
  EXPECT_EQ(tok.Eos(), 3);
  EXPECT_THAT(spelled(tok, tok.Encode("hello world", true, true)),
              ElementsAreArray({"[CLS]", "hello", "world", "[SEP]"}));
  EXPECT_THAT(spelled(tok, tok.EncodeTruncated("hello world hello", 4)),
              ElementsAreArray({"[CLS]", "hello", "world", "[SEP]"}));
  EXPECT_THAT(spelled(tok, tok.EncodeTruncated("hello", 512)),
              ElementsAreArray({"[CLS]", "hello", "[SEP]"}));
  EXPECT_THAT(spelled(tok, tok.EncodeTruncated("hello", 1)), ElementsAreArray({"[CLS]"}));
  EXPECT_TRUE(tok.EncodeTruncated("hello", 0).empty());
  // Decoding joins words with spaces and continuations without.
  Detokenizer d(tok);
  std::string text;
  for (int32_t id : tok.Encode("unaffable world", true, true)) text += d.Push(id);
  EXPECT_EQ(text + d.Flush(), "unaffable world");
}

TEST(WordPiece, CasedModelKeepsCase) {
  auto params = bertData(false);
  params.lowercase = false;
  auto t = Tokenizer::FromData(std::move(params));
  ASSERT_TRUE(t.has_value());
  EXPECT_THAT(spelled(**t, (*t)->Encode("Hello hello caf\xC3\xA9", false, true)),
              ElementsAreArray({"[UNK]", "hello", "[UNK]"}));
}

}  // namespace
}  // namespace tw::tokenizer
