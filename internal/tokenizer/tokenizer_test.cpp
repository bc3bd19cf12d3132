#include "internal/tokenizer/tokenizer.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <random>
#include <thread>

#include "internal/base/utf8.h"
#include "internal/tokenizer/pre_split.h"
#include "internal/tokenizer/unicode.h"
#include "internal/tokenizer/vocab.h"

namespace tw::tokenizer {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr int32_t kControl = static_cast<int32_t>(TokenType::Control);
constexpr int32_t kUserDefined = static_cast<int32_t>(TokenType::UserDefined);

// A byte-level vocabulary: the 256 byte characters (id = byte), then one token per merge, then
// the given added tokens.
struct AddedToken {
  std::string text;
  int32_t type;
};
TokenizerData byteLevelData(const std::vector<std::string>& merges, std::string pre = "gpt-2",
                            const std::vector<AddedToken>& added = {}) {
  TokenizerData params;
  params.model = "gpt2";
  params.pre = std::move(pre);
  for (const auto& c : ByteLevelChars()) params.tokens.push_back(c);
  for (const auto& m : merges) {
    std::string joined = m;
    joined.erase(joined.find(' '), 1);
    if (std::find(params.tokens.begin(), params.tokens.end(), joined) == params.tokens.end()) {
      params.tokens.push_back(joined);
    }
  }
  params.types.assign(params.tokens.size(), 1);
  for (const auto& a : added) {
    params.tokens.push_back(a.text);
    params.types.push_back(a.type);
  }
  params.merges = merges;
  return params;
}

std::shared_ptr<const Tokenizer> build(TokenizerData params) {
  auto t = Tokenizer::FromData(std::move(params));
  EXPECT_TRUE(t.has_value()) << (t ? "" : t.error().message());
  return t ? *t : nullptr;
}

std::vector<std::string> texts(const Tokenizer& t, const std::vector<int32_t>& ids) {
  std::vector<std::string> out;
  for (int32_t id : ids) out.emplace_back(t.Text(id));
  return out;
}

std::string detokenize(const Tokenizer& t, const std::vector<int32_t>& ids) {
  Detokenizer d(t);
  std::string out;
  for (int32_t id : ids) out += d.Push(id);
  return out + d.Flush();
}

TEST(ByteLevel, MergesApplyLowestRankFirstAndLeftmostAmongEquals) {
  struct Case {
    std::vector<std::string> merges;
    std::string text;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{"l l", "h e", "he ll", "hell o"}, "hello", {"hello"}},
      {{"a b", "b c"}, "abc", {"ab", "c"}},
      {{"b c", "a b"}, "abc", {"a", "bc"}},
      {{"a a"}, "aaa", {"aa", "a"}},
      {{"a a", "aa aa"}, "aaaaa", {"aaaa", "a"}},
      // A space is the byte character Ġ.
      {{"\xC4\xA0 w", "\xC4\xA0w o"}, "hi wo", {"h", "i", "\xC4\xA0wo"}},
  };
  for (const auto& c : cases) {
    auto t = build(byteLevelData(c.merges));
    ASSERT_NE(t, nullptr);
    EXPECT_THAT(texts(*t, t->Encode(c.text, false, false)), ElementsAreArray(c.want)) << c.text;
  }
}

TEST(ByteLevel, RoundTripsUtf8ForEveryPreSplit) {
  const std::vector<std::string> samples = {
      "Hello, world! It's 2024.",
      "caf\xC3\xA9 na\xC3\xAFve \xC3\x85ngstr\xC3\xB6m",
      "\xE4\xBD\xA0\xE5\xA5\xBD\xE4\xB8\x96\xE7\x95\x8C and \xE3\x81\x93\xE3\x82\x93\xE3\x81\xAB",
      "family \xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7 wave "
      "\xF0\x9F\x91\x8B\xF0\x9F\x8F\xBD",
      "def f(x):\n\treturn x  *  2\n\n\n   ",
      "   leading and trailing   ",
      "\xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7 1234567 don't WE'LL",
      "\r\n\r\n\xC2\xA0\xE3\x80\x80",
      "",
  };
  const std::vector<std::string> merges = {"\xC4\xA0 w",     "o r", "l d", "\xC4\xA0w or",
                                           "\xC4\xA0wor ld", "1 2", "12 3"};
  for (const char* pre : {"gpt-2", "llama-bpe", "qwen2", "smollm"}) {
    auto t = build(byteLevelData(merges, pre));
    ASSERT_NE(t, nullptr);
    for (const auto& s : samples) {
      const auto ids = t->Encode(s, false, false);
      EXPECT_EQ(detokenize(*t, ids), s) << pre << ": " << s;
    }
  }
}

TEST(ByteLevel, RoundTripsRandomCodePoints) {
  auto t = build(byteLevelData({"\xC4\xA0 t", "h e", "\xC4\xA0t he"}));
  ASSERT_NE(t, nullptr);
  std::mt19937 rng(7);
  std::uniform_int_distribution<uint32_t> anyCp(1, 0x10FFFF);
  std::uniform_int_distribution<int> kind(0, 3);
  for (int round = 0; round < 200; ++round) {
    std::string s;
    for (int i = 0; i < 40; ++i) {
      uint32_t cp = kind(rng) == 0 ? anyCp(rng) : " the\n\t9"[rng() % 7];
      if (cp >= 0xD800 && cp <= 0xDFFF) cp = 'x';
      unicode::Append(s, cp);
    }
    ASSERT_EQ(detokenize(*t, t->Encode(s, false, false)), s);
  }
}

TEST(ByteLevel, InvalidUtf8IsEncodedByteForByte) {
  auto t = build(byteLevelData({"a b"}));
  ASSERT_NE(t, nullptr);
  const std::string bad = "ab\xFF\xC3 ab\xE2\x82\xED\xA0\x80\xC0\xAF end\xF0\x9F";
  const auto ids = t->Encode(bad, false, false);
  std::string pieces;
  for (int32_t id : ids) pieces += t->Piece(id);
  EXPECT_EQ(pieces, bad);
  const std::string text = detokenize(*t, ids);
  EXPECT_TRUE(utf8::Valid(text));
  EXPECT_THAT(text, StartsWith("ab\xEF\xBF\xBD"));
  EXPECT_THAT(text, HasSubstr(" end"));
}

TEST(ByteLevel, LongRunsAreMergedWithoutQuadraticWork) {
  auto t = build(byteLevelData({"a a", "aa aa"}));
  ASSERT_NE(t, nullptr);
  const std::string s(400000, 'a');
  const auto ids = t->Encode(s, false, false);
  ASSERT_EQ(ids.size(), 100000u);
  EXPECT_EQ(t->Text(ids.front()), "aaaa");
}

TEST(PreSplit, FamiliesCutAsTheirPatternsSay) {
  struct Case {
    const char* pre;
    std::string text;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"gpt-2", "Hello world", {"Hello", " world"}},
      {"gpt-2", "don't I'M", {"don", "'t", " I", "'", "M"}},
      {"llama-bpe", "don't I'M", {"don", "'t", " I", "'M"}},
      {"qwen2", "WE'LL", {"WE", "'LL"}},
      {"gpt-2", "12345 x", {"12345", " x"}},
      {"llama-bpe", "12345 x", {"123", "45", " x"}},
      {"qwen2", "123 x", {"1", "2", "3", " x"}},
      {"smollm", "ab 123", {"ab", " ", "1", "2", "3"}},
      {"smollm", "x\xD9\xA3\xD9\xA4", {"x", "\xD9\xA3", "\xD9\xA4"}},  // Arabic-Indic digits
      {"gpt-2", "a   b", {"a", "  ", " b"}},
      {"gpt-2", "a\n\nb", {"a", "\n", "\n", "b"}},
      {"llama-bpe", "a\n\nb", {"a", "\n\n", "b"}},
      {"gpt-2", "hi  ", {"hi", "  "}},
      {"llama-bpe", "hello!!\n\nok", {"hello", "!!\n\n", "ok"}},
      {"gpt-2", "$hello", {"$", "hello"}},
      {"llama-bpe", "$hello", {"$hello"}},
      {"gpt-2",
       "hi \xF0\x9F\x91\x8B\xF0\x9F\x8F\xBD!",
       {"hi", " \xF0\x9F\x91\x8B\xF0\x9F\x8F\xBD!"}},
      {"llama-bpe", "\xE4\xBD\xA0\xE5\xA5\xBD world", {"\xE4\xBD\xA0\xE5\xA5\xBD", " world"}},
      {"gpt-2", "caf\xC3\xA9\tx", {"caf\xC3\xA9", "\t", "x"}},
      // Invalid bytes are never matched: they come out between the matches.
      {"gpt-2", "ab\xFF\xFE cd", {"ab", "\xFF\xFE", " cd"}},
  };
  for (const auto& c : cases) {
    bool known = false;
    auto s = PreSplitter::ForName(c.pre, &known);
    ASSERT_TRUE(s.has_value()) << s.error().message();
    EXPECT_TRUE(known);
    std::vector<std::string_view> pieces;
    s->Split(c.text, pieces);
    EXPECT_THAT(std::vector<std::string>(pieces.begin(), pieces.end()), ElementsAreArray(c.want))
        << c.pre << ": " << c.text;
  }
}

TEST(PreSplit, UnknownNameFallsBackToGpt2) {
  bool known = true;
  auto s = PreSplitter::ForName("no-such-family", &known);
  ASSERT_TRUE(s.has_value());
  EXPECT_FALSE(known);
  std::vector<std::string_view> pieces;
  s->Split("12345 don't", pieces);
  EXPECT_THAT(pieces, ElementsAre("12345", " don", "'t"));
}

TEST(SpecialTokens, AreMatchedBeforeTheSplit) {
  auto t = build(
      byteLevelData({"a b"}, "gpt-2",
                    {{"<|im_start|>", kControl}, {"<|im", kControl}, {"<tool>", kUserDefined}}));
  ASSERT_NE(t, nullptr);
  const int32_t start = t->TokenId("<|im_start|>");
  const int32_t tool = t->TokenId("<tool>");
  ASSERT_GE(start, 0);
  const int32_t ab = t->TokenId("ab");
  const int32_t sp = t->TokenId("\xC4\xA0");  // Ġ
  // The longest special token wins, and the text around it is split on its own.
  EXPECT_THAT(t->Encode("ab<|im_start|> ab<tool>ab", false, true),
              ElementsAre(ab, start, sp, ab, tool, ab));
  // Without parseSpecial, control text is ordinary text; user-defined tokens still match.
  const auto plain = t->Encode("<|im_start|><tool>", false, false);
  EXPECT_THAT(plain, ::testing::Not(::testing::Contains(start)));
  EXPECT_EQ(plain.back(), tool);
  EXPECT_EQ(detokenize(*t, plain), "<|im_start|><tool>");
}

TEST(SpecialTokens, BosEndOfGenerationAndDetokenizing) {
  auto params = byteLevelData(
      {}, "gpt-2", {{"<|endoftext|>", kControl}, {"<|im_end|>", kControl}, {"<|im_end|>x", 1}});
  params.bos = 256;
  params.eos = 256;
  params.addBos = true;
  auto t = build(std::move(params));
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(t->AddBos());
  EXPECT_THAT(t->Encode("a", true, false), ElementsAre(256, 'a'));
  EXPECT_TRUE(t->IsEndOfGeneration(256));
  EXPECT_TRUE(t->IsEndOfGeneration(t->TokenId("<|im_end|>")));
  EXPECT_FALSE(t->IsEndOfGeneration(t->TokenId("<|im_end|>x")));  // not a control token
  EXPECT_FALSE(t->IsEndOfGeneration('a'));
  EXPECT_FALSE(t->IsEndOfGeneration(-1));
  EXPECT_FALSE(t->IsEndOfGeneration(100000));
  // Control tokens give no text.
  EXPECT_EQ(detokenize(*t, {256, 'h', 'i', t->TokenId("<|im_end|>")}), "hi");
  EXPECT_EQ(t->Piece(-5), "");
  EXPECT_EQ(t->TokenId("no such token"), -1);
}

TEST(Detokenizer, NeverEmitsBrokenUtf8) {
  auto t = build(byteLevelData({}));
  ASSERT_NE(t, nullptr);
  const std::string s =
      "h\xC3\xA9llo \xF0\x9F\x91\x8B\xF0\x9F\x8F\xBD \xE4\xBD\xA0\xE5\xA5\xBD \xF4\x8F\xBF\xBF";
  const auto ids = t->Encode(s, false, false);
  ASSERT_EQ(ids.size(), s.size());  // one token per byte
  Detokenizer d(*t);
  std::string all;
  for (size_t i = 0; i < ids.size(); ++i) {
    const std::string piece = d.Push(ids[i]);
    EXPECT_TRUE(utf8::Valid(piece)) << "after byte " << i;
    all += piece;
    // A piece is given out exactly when a character is complete.
    EXPECT_EQ(all, s.substr(0, all.size()));
  }
  EXPECT_EQ(d.Flush(), "");
  EXPECT_EQ(all, s);
}

TEST(Detokenizer, ReplacesBytesThatCanNeverBeCharacters) {
  auto t = build(byteLevelData({}));
  ASSERT_NE(t, nullptr);
  Detokenizer d(*t);
  EXPECT_EQ(d.Push(0xE4), "");  // could still become a character
  EXPECT_EQ(d.Push('a'),
            "\xEF\xBF\xBD"
            "a");
  EXPECT_EQ(d.Push(0xFF), "\xEF\xBF\xBD");
  EXPECT_EQ(d.Push(0xC0), "\xEF\xBF\xBD");  // never valid (overlong)
  EXPECT_EQ(d.Push(0xF0), "");
  EXPECT_EQ(d.Push(0x9F), "");
  EXPECT_EQ(d.Flush(), "\xEF\xBF\xBD");  // cut short at the end
  EXPECT_EQ(d.Push('b'), "b");
}

TEST(Tokenizer, IsSafeToShareBetweenThreads) {
  auto t = build(byteLevelData({"h e", "l l", "he ll", "hell o", "\xC4\xA0 w"}, "smollm"));
  ASSERT_NE(t, nullptr);
  const std::string s = "hello world 123, hello \xE4\xBD\xA0\xE5\xA5\xBD";
  const auto want = t->Encode(s, false, false);
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 200; ++k) {
        if (t->Encode(s, false, false) != want) ++mismatches;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// --- SentencePiece-style BPE ---

TokenizerData spmData() {
  TokenizerData params;
  params.model = "llama";
  auto add = [&](std::string text, float score, TokenType type = TokenType::Normal) {
    params.tokens.push_back(std::move(text));
    params.scores.push_back(score);
    params.types.push_back(static_cast<int32_t>(type));
  };
  add("<unk>", 0, TokenType::Unknown);
  add("<s>", 0, TokenType::Control);
  add("</s>", 0, TokenType::Control);
  for (int b = 0; b < 256; ++b) add(fmt::format("<0x{:02X}>", b), 0, TokenType::Byte);
  const std::string sp = "\xE2\x96\x81";  // ▁
  for (const char* c : {"h", "e", "l", "o", "w", "r", "d"}) add(c, -10);
  add(sp, -9);
  add(sp + "h", -5);
  add("ll", -4);
  add(sp + "he", -3);
  add(sp + "hell", -2);
  add(sp + "hello", -1);
  add("or", -6);
  add("ld", -7);
  add(sp + "w", -6);
  add(sp + "wor", -5.5f);
  add("<s", -0.5f);  // would tempt a merge of "<s>" from text
  params.unk = 0;
  params.bos = 1;
  params.eos = 2;
  return params;
}

TEST(SentencePiece, MergesByScoreWithSpaceMarkerAndByteFallback) {
  auto t = build(spmData());
  ASSERT_NE(t, nullptr);
  const std::string sp = "\xE2\x96\x81";
  EXPECT_TRUE(t->AddBos());
  EXPECT_THAT(texts(*t, t->Encode("hello world", true, false)),
              ElementsAre("<s>", sp + "hello", sp + "wor", "ld"));
  // é is not in the vocabulary: its two bytes.
  EXPECT_THAT(texts(*t, t->Encode("h\xC3\xA9llo", false, false)),
              ElementsAre(sp + "h", "<0xC3>", "<0xA9>", "ll", "o"));
  // Runs of spaces keep every ▁.
  EXPECT_THAT(texts(*t, t->Encode(" hello", false, false)), ElementsAre(sp, sp + "hello"));
  // The BOS text in the prompt is the control token only with parseSpecial.
  EXPECT_THAT(texts(*t, t->Encode("<s>hello", false, true)), ElementsAre("<s>", sp + "hello"));
  EXPECT_THAT(texts(*t, t->Encode("<s>", false, false)), ElementsAre(sp, "<s", "<0x3E>"));
}

TEST(SentencePiece, DetokenizesBytesAndSpaces) {
  auto t = build(spmData());
  ASSERT_NE(t, nullptr);
  for (std::string s : {"hello world", "h\xC3\xA9llo  w\xF0\x9F\x91\x8B", "  two"}) {
    EXPECT_EQ(detokenize(*t, t->Encode(s, true, false)), s);
  }
  EXPECT_EQ(t->Piece(t->TokenId("<0x41>")), "A");
  EXPECT_EQ(t->Piece(t->TokenId("\xE2\x96\x81hello")), " hello");
}

TEST(SentencePiece, WithoutSpacePrefix) {
  auto params = spmData();
  params.addSpacePrefix = false;
  auto t = build(std::move(params));
  ASSERT_NE(t, nullptr);
  EXPECT_THAT(texts(*t, t->Encode("hello", false, false)), ElementsAre("h", "e", "ll", "o"));
  EXPECT_EQ(detokenize(*t, t->Encode(" hello", false, false)), " hello");
}

// --- Validation ---

TEST(FromData, RejectsMalformedVocabularies) {
  struct Case {
    const char* name;
    std::function<void(TokenizerData&)> edit;
    const char* message;
  };
  const Case cases[] = {
      {"unknown model", [](TokenizerData& s) { s.model = "rwkv"; }, "unsupported tokenizer model"},
      {"no tokens",
       [](TokenizerData& s) {
         s.tokens.clear();
         s.types.clear();
       },
       "no tokens"},
      {"types length", [](TokenizerData& s) { s.types.pop_back(); }, "token types for"},
      {"type value", [](TokenizerData& s) { s.types[3] = 7; }, "unknown type 7"},
      {"scores length", [](TokenizerData& s) { s.scores = {1.0f}; }, "token scores for"},
      {"bos range", [](TokenizerData& s) { s.bos = 100000; }, "BOS token id 100000"},
      {"eos negative", [](TokenizerData& s) { s.eos = -7; }, "EOS token id -7"},
      {"unk range", [](TokenizerData& s) { s.unk = 258; }, "unknown token id 258"},
      {"merge without space", [](TokenizerData& s) { s.merges.push_back("ab"); }, "not two tokens"},
      {"merge with two spaces", [](TokenizerData& s) { s.merges.push_back("a b c"); },
       "not two tokens"},
      {"merge of unknown token", [](TokenizerData& s) { s.merges.push_back("a zz"); },
       "not in the vocabulary"},
      {"merge result unknown", [](TokenizerData& s) { s.merges.push_back("b a"); },
       "not in the vocabulary"},
  };
  for (const auto& c : cases) {
    auto params = byteLevelData({"a b"});
    c.edit(params);
    auto t = Tokenizer::FromData(std::move(params));
    ASSERT_FALSE(t.has_value()) << c.name;
    EXPECT_THAT(t.error().message(), StartsWith("invalid model file: ")) << c.name;
    EXPECT_THAT(t.error().message(), HasSubstr(c.message)) << c.name;
  }
}

}  // namespace
}  // namespace tw::tokenizer
