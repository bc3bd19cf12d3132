/*
 * Checks reading in its two stages: text to a boost::json tree, then tree to a C++ value. The
 * parse tests settle which texts are accepted and what tree they give, down to duplicate keys, odd
 * bytes and numbers beyond a double. The ReadValue tests go through readInto, which parses a text,
 * reads it into a variable and returns the first error. Where that variable has a known earlier
 * value, the tests also show that null or a refused value leaves it alone.
 */
#include "pkg/types/json_reader.h"

#include <gtest/gtest.h>

#include <array>
#include <boost/json/serialize.hpp>
#include <limits>

namespace tw::types {
namespace {

namespace json = boost::json;

TEST(ParseJSONTest, AcceptsExactlyOneValue) {
  struct Case {
    const char* text;
    bool ok;
  };
  // The rejected texts include a trailing comma, single quotes, a comment and a leading zero, so
  // these relaxed forms must stay off. Whitespace around the value is fine, a second value is not.
  const Case cases[] = {
      {"{}", true},          {" \n\t[1, 2] \r\n", true},
      {"\"s\"", true},       {"12", true},
      {"", false},           {"   ", false},
      {"{", false},          {"[1,]", false},
      {"{} {}", false},      {"{\"a\":1}x", false},
      {"12 13", false},      {"{'a':1}", false},
      {"[1 // c\n]", false}, {"nul", false},
      {"01", false},
  };
  for (const auto& c : cases) {
    auto v = ParseJSON(c.text);
    EXPECT_EQ(v.has_value(), c.ok) << c.text;
    if (!v) {
      EXPECT_TRUE(v.error().message().starts_with("invalid JSON: ")) << v.error().message();
    }
  }
}

TEST(ParseJSONTest, FirstValueIgnoresWhatFollows) {
  struct Case {
    const char* text;
    const char* value;  // serialized; nullptr when the parse must fail
  };
  // The value ends where its own syntax does: 123abc gives 123, and the stray brackets after []
  // are not looked at. Text that does not start with a complete value still fails.
  const Case cases[] = {
      {"{\"a\":[1,{\"b\":\"x\"}]} trailing garbage {", R"({"a":[1,{"b":"x"}]})"},
      {"123abc", "123"},
      {"\"done\"\n\"next\"", "\"done\""},
      {"  [] ]]]", "[]"},
      {"true false", "true"},
      {"", nullptr},
      {"{\"a\":", nullptr},
      {"]", nullptr},
  };
  for (const auto& c : cases) {
    auto v = ParseFirstJSONValue(c.text);
    if (c.value == nullptr) {
      EXPECT_FALSE(v.has_value()) << c.text;
    } else {
      ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error().message();
      EXPECT_EQ(json::serialize(*v), c.value);
    }
  }
}

TEST(ParseJSONTest, NumbersReadAsTheNearestDouble) {
  // Each text is read as the double nearest to it, so that what the writer wrote (the shortest
  // text that reads back as the same double) reads back exactly.
  const struct {
    const char* text;
    double want;
  } cases[] = {
      {"1.8446744073709598e+86", 1.8446744073709598e+86},
      {"1.84467440737096e+86", 1.84467440737096e+86},
      {"2.5e-7", 2.5e-7},
      {"-0.1", -0.1},
      {"5e-324", 5e-324},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"0e400", 0.0},
      {"1e400", std::numeric_limits<double>::infinity()},
      {"-1e400", -std::numeric_limits<double>::infinity()},
  };
  for (const auto& c : cases) {
    auto v = ParseJSON(c.text);
    // The kind is checked first because get_double requires a double. The comparison below is
    // exact, so an error in the last bit already fails, and 0e400 must give zero although its
    // exponent alone is out of range.
    ASSERT_TRUE(v.has_value() && v->is_double()) << c.text;
    EXPECT_EQ(v->get_double(), c.want) << c.text;
  }
  // Inside arrays and objects too, where the parser delivers numbers in the same way.
  auto v = ParseJSON(R"({"a":[1.8446744073709598e+86,0e400]})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->at("a").at(0).get_double(), 1.8446744073709598e+86);
  EXPECT_EQ(v->at("a").at(1).get_double(), 0.0);
}

// An object keeps one entry per key, placed where the key last occurred: a sits at its second
// place with 3, and B moves behind c with 4. Record readers walk members in document order, so
// this placement decides which of two keys differing in case is read last.
TEST(ParseJSONTest, DuplicatedKeysKeepTheLastOccurrenceInDocumentOrder) {
  auto v = ParseJSON(R"({"a":1,"B":2,"a":3,"c":{"x":1,"x":{"y":[1]}},"B":4})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(json::serialize(*v), R"({"a":3,"c":{"x":{"y":[1]}},"B":4})");
}

TEST(ParseJSONTest, KeepsInvalidUTF8BytesAndLongStrings) {
  // 0xff cannot occur in UTF-8, and 0xc3 needs a continuation byte, which the bracket after it is
  // not. Both must come through unchanged.
  auto v = ParseJSON("{\"k\xff\":\"a\xc3(\"}");
  ASSERT_TRUE(v.has_value());
  const auto& obj = v->as_object();
  ASSERT_EQ(obj.size(), 1u);
  EXPECT_EQ(std::string(obj.begin()->key()), "k\xff");
  EXPECT_EQ(std::string(obj.begin()->value().as_string()), "a\xc3(");

  // Long keys and strings with escapes arrive in several parts.
  const std::string longText(100000, 'x');
  auto w = ParseJSON("{\"" + longText + "\":\"" + longText + "\\n" + longText + "\"}");
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(std::string(w->as_object().begin()->key()), longText);
  EXPECT_EQ(std::string(w->as_object().begin()->value().as_string()), longText + "\n" + longText);
}

TEST(ParseJSONTest, UnpairedSurrogateEscapesBecomeReplacementCharacters) {
  struct Case {
    const char* text;
    const char* value;  // the decoded string
  };
  const Case cases[] = {
      {R"("\ud800")", "\xef\xbf\xbd"},
      {R"("a\udc00b")",
       "a\xef\xbf\xbd"
       "b"},
      {R"("\ud800\u0041")",
       "\xef\xbf\xbd"
       "A"},
      {R"("\ud800\ud800\udc00")", "\xef\xbf\xbd\xf0\x90\x80\x80"},
      {R"("\uD83D\uDE00")", "\xf0\x9f\x98\x80"},
      {R"("\\ud800")", "\\ud800"},  // an escaped backslash, not an escape
      {R"("\\\ud800")", "\\\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    auto v = ParseJSON(c.text);
    ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error().message();
    EXPECT_EQ(std::string(v->as_string()), c.value) << c.text;
  }
  auto first = ParseFirstJSONValue(R"({"a":"\udfff"} rest)");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(std::string(first->at("a").as_string()), "\xef\xbf\xbd");
  // Three hex digits make a malformed escape, which is an error and not an unpaired surrogate to
  // replace.
  EXPECT_FALSE(ParseJSON(R"("\ud80")").has_value());
}

TEST(MatchFieldTest, ExactMatchFirstThenCaseInsensitiveInTableOrder) {
  static constexpr std::array<std::string_view, 4> kKeys = {"Name", "name", "model", "top_p"};
  struct Case {
    std::string_view key;
    int index;
  };
  // The key name gives 1 although index 0 already matches without case, so the exact pass must
  // cover the whole table first. NAME has no exact match and takes the lowest index, 0. A prefix
  // such as mode matches nothing.
  const Case cases[] = {
      {"name", 1},  {"Name", 0},   {"NAME", 0},    {"nAmE", 0}, {"MODEL", 2},
      {"Top_P", 3}, {"top-p", -1}, {"model ", -1}, {"", -1},    {"mode", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(MatchField(c.key, kKeys), c.index) << c.key;
}

// Reads the JSON text `text` into `out` and returns the first error ("" when none).
template <class T>
std::string readInto(const char* text, T& out, std::string_view path = "field") {
  auto v = ParseJSON(text);
  EXPECT_TRUE(v.has_value()) << text;
  ReadErrors errs;
  ReadValue(*v, out, errs, path);
  return errs.first();
}

TEST(ReadValueTest, IntegersAcceptOnlyIntegralNumbersInRange) {
  struct Case {
    const char* text;
    int64_t want;  // the field starts at 7
    const char* error;
  };
  // A number with a fraction or exponent is refused even when its value is whole, so 1.0 and 1e3
  // fail, and the message shows the value and not the text: 1 and 1000. 9223372036854775808 is one
  // above the int64_t maximum and is reported as out of range, not as a wrong kind.
  const Case cases[] = {
      {"42", 42, ""},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min(), ""},
      {"null", 7, ""},
      {"1.5", 7, R"(cannot read "field": expected integer, got number 1.5)"},
      {"1.0", 7, R"(cannot read "field": expected integer, got number 1)"},
      {"1e3", 7, R"(cannot read "field": expected integer, got number 1000)"},
      {"9223372036854775808", 7,
       R"(cannot read "field": number 9223372036854775808 out of range for integer)"},
      {"\"42\"", 7, R"(cannot read "field": expected integer, got string)"},
      {"true", 7, R"(cannot read "field": expected integer, got boolean)"},
      {"[1]", 7, R"(cannot read "field": expected integer, got array)"},
  };
  for (const auto& c : cases) {
    int64_t v = 7;
    EXPECT_EQ(readInto(c.text, v), c.error) << c.text;
    EXPECT_EQ(v, c.want) << c.text;
  }
}

TEST(ReadValueTest, UnsignedRangesAreChecked) {
  uint32_t u32 = 7;
  EXPECT_EQ(readInto("4294967295", u32), "");
  EXPECT_EQ(u32, 4294967295u);
  // A plain cast to 32 bits would turn these into 0, 4294967295 and 4294967295, so the range has
  // to be checked before narrowing.
  for (const char* text : {"4294967296", "-1", "18446744073709551615"}) {
    u32 = 7;
    EXPECT_EQ(readInto(text, u32), std::string("cannot read \"field\": number ") + text +
                                       " out of range for unsigned 32-bit integer");
    EXPECT_EQ(u32, 7u);
  }

  uint64_t u64 = 7;
  EXPECT_EQ(readInto("18446744073709551615", u64), "");
  EXPECT_EQ(u64, std::numeric_limits<uint64_t>::max());
  u64 = 7;
  EXPECT_NE(readInto("-1", u64), "");
  EXPECT_NE(readInto("2.0", u64), "");
  EXPECT_EQ(u64, 7u);
}

TEST(ReadValueTest, FloatsStringsBoolsAndTimestamps) {
  double d = 0.5;
  EXPECT_EQ(readInto("3", d), "");
  EXPECT_EQ(d, 3.0);
  EXPECT_EQ(readInto("1e-7", d), "");
  EXPECT_EQ(d, 1e-7);
  // The parser accepts 1e400 as infinity; the refusal comes from reading it into a float, and d
  // keeps 1e-7 from the read before.
  EXPECT_EQ(readInto("1e400", d), R"(cannot read "field": number out of range for float)");
  EXPECT_EQ(d, 1e-7);
  EXPECT_EQ(readInto("\"1\"", d), R"(cannot read "field": expected number, got string)");

  std::string s = "keep";
  EXPECT_EQ(readInto("null", s), "");
  EXPECT_EQ(s, "keep");
  EXPECT_EQ(readInto("{}", s), R"(cannot read "field": expected string, got object)");
  EXPECT_EQ(s, "keep");
  EXPECT_EQ(readInto("\"new\\u00e9\"", s), "");
  EXPECT_EQ(s, "new\xc3\xa9");

  bool b = true;
  EXPECT_EQ(readInto("0", b), R"(cannot read "field": expected boolean, got number 0)");
  EXPECT_TRUE(b);
  EXPECT_EQ(readInto("false", b), "");
  EXPECT_FALSE(b);

  Timestamp t;
  EXPECT_EQ(readInto("\"2025-03-01T14:05:09.5-02:00\"", t), "");
  EXPECT_EQ(t.RFC3339Nano(), "2025-03-01T14:05:09.5-02:00");
  EXPECT_EQ(readInto("\"yesterday\"", t),
            R"(cannot read "field": not an RFC 3339 timestamp: "yesterday")");
  EXPECT_EQ(readInto("1740837909", t),
            R"(cannot read "field": expected RFC 3339 timestamp string, got number 1740837909)");
  // Both failed reads left the earlier timestamp in place, with its fraction and its -02:00
  // offset.
  EXPECT_EQ(t.RFC3339Nano(), "2025-03-01T14:05:09.5-02:00");
}

TEST(ReadValueTest, ListsReplaceMapsMerge) {
  std::optional<std::vector<std::string>> list = std::vector<std::string>{"a", "b", "c"};
  EXPECT_EQ(readInto("null", list), "");
  EXPECT_EQ(list->size(), 3u);
  // A null element leaves its slot at the default, so the list still gets two entries.
  EXPECT_EQ(readInto("[\"x\", null]", list), "");
  EXPECT_EQ(*list, (std::vector<std::string>{"x", ""}));
  EXPECT_EQ(readInto("[]", list), "");
  ASSERT_TRUE(list.has_value());
  EXPECT_TRUE(list->empty());
  EXPECT_EQ(readInto("\"x\"", list), R"(cannot read "field": expected array, got string)");
  EXPECT_TRUE(list->empty());
  // One bad element does not bring back the old list: the new one is stored with an empty string
  // in slot 1, and the path names that slot.
  EXPECT_EQ(readInto("[\"ok\", 5]", list),
            R"(cannot read "field[1]": expected string, got number 5)");
  EXPECT_EQ(*list, (std::vector<std::string>{"ok", ""}));

  std::optional<std::map<std::string, std::string>> map;
  EXPECT_EQ(readInto("null", map), "");
  EXPECT_FALSE(map.has_value());
  EXPECT_EQ(readInto(R"({"b":"2","a":"1"})", map), "");
  EXPECT_EQ(readInto(R"({"c":"3","a":"one"})", map), "");
  EXPECT_EQ(*map, (std::map<std::string, std::string>{{"a", "one"}, {"b", "2"}, {"c", "3"}}));
  EXPECT_EQ(readInto(R"({"b":false})", map, "labels"),
            R"(cannot read "labels.b": expected string, got boolean)");
  EXPECT_EQ(map->at("b"), "2");

  std::optional<std::map<std::string, json::value>> any;
  EXPECT_EQ(readInto(R"({"n":1.5,"o":{"k":[true]},"z":null})", any), "");
  EXPECT_EQ(json::serialize(any->at("o")), R"({"k":[true]})");
  EXPECT_TRUE(any->at("z").is_null());

  // The parser keeps numbers beyond a double's range as infinities, which no JSON text can
  // carry: such a value is refused like an out-of-range float, at any depth.
  for (const char* text : {R"({"x":[1,1e400]})", R"({"x":{"y":-1e999}})", R"({"x":[[1E+309]]})"}) {
    // The infinity sits deeper, yet the error names the map entry and not the element inside it.
    EXPECT_EQ(readInto(text, any, "config"),
              R"(cannot read "config.x": number out of range for float)")
        << text;
    // The key is added before its value is refused, so x exists and holds null. The entry o comes
    // from the earlier read and shows that the map was merged.
    EXPECT_TRUE(any->at("x").is_null()) << text;
    EXPECT_EQ(json::serialize(any->at("o")), R"({"k":[true]})");
  }
}

TEST(ReadValueTest, ReportsOnlyTheFirstError) {
  ReadErrors errs;
  EXPECT_TRUE(errs.ok());
  errs.Add("first");
  errs.Add("second");
  EXPECT_FALSE(errs.ok());
  EXPECT_EQ(errs.first(), "first");
}

}  // namespace
}  // namespace tw::types
