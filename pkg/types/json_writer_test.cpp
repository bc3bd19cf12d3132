/*
 * Exercises the JSON text writer: float formatting, string escaping, separators and indentation,
 * and the key order of parsed values. Where the form is fixed the expected text is a literal; the
 * random float tests and the deep nesting test read the output back and compare it with the input.
 * Random inputs come from generators with fixed seeds, so a failure repeats on the next run.
 */
#include "pkg/types/json_writer.h"

#include <gtest/gtest.h>

#include <bit>
#include <boost/json/parse.hpp>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>

namespace tw::types {
namespace {

// Starts from an empty string, so the result is exactly what one append produced. A refused value
// is reported but does not stop the calling test.
std::string jsonDouble(double v) {
  std::string out;
  EXPECT_TRUE(AppendJsonDouble(out, v)) << v;
  return out;
}

TEST(JsonWriterTest, FloatsUseShortestTextAndSwitchToExponentAtTheBoundaries) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {12.0, "12"},
      {0.1, "0.1"},
      {2.5, "2.5"},
      {-3.75, "-3.75"},
      {123456789, "123456789"},
      {1e-6, "0.000001"},
      {-1e-6, "-0.000001"},
      {9.99e-7, "9.99e-7"},
      {1e-7, "1e-7"},
      {1.25e-10, "1.25e-10"},
      {1e20, "100000000000000000000"},
      {9.999999999999999e20, "999999999999999900000"},
      {1e21, "1e+21"},
      {1.5e21, "1.5e+21"},
      {-1.5e21, "-1.5e+21"},
      {1e100, "1e+100"},
      {1.5e300, "1.5e+300"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {0.30000000000000004, "0.30000000000000004"},
      {123.456, "123.456"},
      {0.000123, "0.000123"},
      {1.5e-6, "0.0000015"},
      {2e20, "200000000000000000000"},
      {2251799813685248.5, "2251799813685248.5"},
      {123456789012345680000.0, "123456789012345680000"},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonDouble(c.value), c.text) << c.text;
}

TEST(JsonWriterTest, FloatTextReadsBackToTheSameValue) {
  std::mt19937_64 rng(42);
  for (int i = 0; i < 20000; ++i) {
    // Reinterpreting random bits reaches subnormals, huge magnitudes and both signs, which a
    // uniform range of values would hardly touch.
    const double v = std::bit_cast<double>(rng());
    // AppendJsonDouble refuses NaN and infinities, and jsonDouble would count that as a failure.
    if (!std::isfinite(v)) continue;
    const std::string text = jsonDouble(v);
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
    // Exponents have no leading zero: 1e-7, not 1e-07.
    EXPECT_EQ(text.find("e-0"), std::string::npos) << text;
    EXPECT_EQ(text.find("e+0"), std::string::npos) << text;
    // Limited to plain fractions, because an integer such as 100 or an exponent such as 1e+100 may
    // rightly end in 0.
    if (text.find('.') != std::string::npos && text.find('e') == std::string::npos) {
      EXPECT_NE(text.back(), '0') << text;  // shortest: no trailing fraction zeros
    }
  }
}

TEST(JsonWriterTest, PlainRangeFloatTextReadsBack) {
  std::mt19937_64 rng(7);
  // After floor the exponent is a whole number from -6 to 20, which with a mantissa from 1 to 10
  // spans the plain range.
  std::uniform_real_distribution<double> exponent(-6, 21);
  std::uniform_real_distribution<double> mantissa(1, 10);
  for (int i = 0; i < 20000; ++i) {
    double v = mantissa(rng) * std::pow(10.0, std::floor(exponent(rng)));
    // Rounding in the product could land just outside the range, where an exponent would be
    // correct.
    if (v < 1e-6 || v >= 1e21) continue;
    if (i % 2 == 1) v = -v;
    const std::string text = jsonDouble(v);
    EXPECT_EQ(text.find('e'), std::string::npos) << text;
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
  }
}

TEST(JsonWriterTest, NonFiniteFloatFailsTheWholeWrite) {
  for (double v : {std::nan(""), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    // The preset text shows that a refused value leaves the buffer as it was.
    std::string out = "x";
    EXPECT_FALSE(AppendJsonDouble(out, v));
    EXPECT_EQ(out, "x");

    // One bad value spoils the whole document: the calls after it are still allowed, but ok()
    // turns false and Finish gives an empty string although member a was valid.
    JsonWriter w;
    w.BeginObject();
    w.Key("a");
    w.Int(1);
    w.Key("b");
    w.Double(v);
    w.EndObject();
    EXPECT_FALSE(w.ok());
    EXPECT_EQ(w.Finish(), "");
  }
}

TEST(JsonWriterTest, StringEscaping) {
  struct Case {
    // A std::string rather than a pointer, because one input starts with a NUL byte and needs an
    // explicit length.
    std::string in;
    const char* out;
  };
  const Case cases[] = {
      {"plain text", R"("plain text")"},
      {"", R"("")"},
      {"quote\" backslash\\ slash/", R"("quote\" backslash\\ slash/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"<a href=x>&amp;</a>", R"("\u003ca href=x\u003e\u0026amp;\u003c/a\u003e")"},
      {"line\xe2\x80\xa8para\xe2\x80\xa9", R"("line\u2028para\u2029")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      // Each byte that is not part of a valid sequence becomes one U+FFFD.
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\x80", R"("\ufffd")"},
      {"end\xc3", R"("end\ufffd")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xc0\x80", R"("\ufffd\ufffd")"},                      // overlong NUL
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // UTF-16 surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xe2\x80<", R"("\ufffd\ufffd\u003c")"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.out) << c.out;
    // Whatever the input, the output is valid JSON.
    boost::system::error_code ec;
    // This overload reports bad text through ec instead of throwing, so the remaining cases still
    // run.
    boost::json::parse(out, ec);
    EXPECT_FALSE(ec) << out;
  }
}

// Writes {"name":"x","list":[1,{},[],{"k":true}],"empty":{},"n":null} in the given form.
std::string writeSample(JsonForm form) {
  JsonWriter w(form);
  w.BeginObject();
  w.Key("name");
  w.String("x");
  w.Key("list");
  w.BeginArray();
  w.Int(1);
  w.BeginObject();
  w.EndObject();
  w.BeginArray();
  w.EndArray();
  w.BeginObject();
  w.Key("k");
  w.Bool(true);
  w.EndObject();
  w.EndArray();
  w.Key("empty");
  w.BeginObject();
  w.EndObject();
  w.Key("n");
  w.Null();
  w.EndObject();
  return w.Finish();
}

// kLine is the compact text plus one newline. kIndented uses two spaces a level, keeps empty
// containers on one line and adds no final newline.
TEST(JsonWriterTest, Forms) {
  EXPECT_EQ(writeSample(JsonForm::kCompact),
            R"({"name":"x","list":[1,{},[],{"k":true}],"empty":{},"n":null})");
  EXPECT_EQ(writeSample(JsonForm::kLine),
            "{\"name\":\"x\",\"list\":[1,{},[],{\"k\":true}],\"empty\":{},\"n\":null}\n");
  EXPECT_EQ(writeSample(JsonForm::kIndented),
            "{\n"
            "  \"name\": \"x\",\n"
            "  \"list\": [\n"
            "    1,\n"
            "    {},\n"
            "    [],\n"
            "    {\n"
            "      \"k\": true\n"
            "    }\n"
            "  ],\n"
            "  \"empty\": {},\n"
            "  \"n\": null\n"
            "}");
}

TEST(JsonWriterTest, ScalarsAtTopLevel) {
  struct Case {
    void (*write)(JsonWriter&);
    const char* text;
  };
  const Case cases[] = {
      {[](JsonWriter& w) { w.Int(std::numeric_limits<int64_t>::min()); }, "-9223372036854775808"},
      {[](JsonWriter& w) { w.Uint(std::numeric_limits<uint64_t>::max()); }, "18446744073709551615"},
      {[](JsonWriter& w) { w.Bool(false); }, "false"},
      {[](JsonWriter& w) { w.Time(Timestamp{}); }, "\"0001-01-01T00:00:00Z\""},
      {[](JsonWriter& w) {
         w.BeginArray();
         w.EndArray();
       },
       "[]"},
  };
  for (const auto& c : cases) {
    // None of these values has anything to indent, so both forms must give the same text.
    for (JsonForm form : {JsonForm::kCompact, JsonForm::kIndented}) {
      JsonWriter w(form);
      c.write(w);
      EXPECT_EQ(w.Finish(), c.text);
    }
  }
}

// Keys are ordered at every depth while arrays keep their order. Z (0x5a) comes before a (0x61),
// and the accented key, whose first byte is 0xc3, comes last. The value of big is 2^64 - 1, which
// a signed 64-bit integer could not hold.
TEST(JsonWriterTest, AnySortsObjectKeysByBytes) {
  const auto v = boost::json::parse(
      R"({"b":1,"a":{"z":[3,{"y":null,"x":false}],"B":"s"},"\u00e9":2.5,"Z":-1,"big":18446744073709551615})");
  JsonWriter w;
  w.Any(v);
  EXPECT_EQ(w.Finish(),
            "{\"Z\":-1,\"a\":{\"B\":\"s\",\"z\":[3,{\"x\":false,\"y\":null}]},\"b\":1,"
            "\"big\":18446744073709551615,\"\xc3\xa9\":2.5}");
}

TEST(JsonWriterTest, AnyInIndentedForm) {
  const auto v = boost::json::parse(R"({"b":[],"a":{"c":1.0}})");
  JsonWriter w(JsonForm::kIndented);
  w.Any(v);
  EXPECT_EQ(w.Finish(), "{\n  \"a\": {\n    \"c\": 1\n  },\n  \"b\": []\n}");
}

TEST(JsonWriterTest, DeepNestingKeepsSeparators) {
  // Past 64 open containers the writer keeps its state elsewhere; the text must stay the same.
  std::string text;
  // Each round opens an object and an array, so 200 containers are open at the centre. More values
  // follow on the way out, so lost separator state would show as a wrong comma.
  for (int i = 0; i < 100; ++i) text += R"({"a":[1,)";
  text += "{}";
  for (int i = 0; i < 100; ++i) text += R"(,2],"b":[]})";
  // Boost.JSON allows 32 levels by default, too few for this text.
  const auto v = boost::json::parse(text, {}, boost::json::parse_options{.max_depth = 1000});
  JsonWriter w;
  w.Any(v);
  // The input has sorted keys and no spaces, so the compact output must equal it.
  EXPECT_EQ(w.Finish(), text);

  JsonWriter indented(JsonForm::kIndented);
  indented.Any(v);
  const std::string out = indented.Finish();
  // Two spaces for each of the 200 open containers; the comma is there because 2 follows in the
  // innermost array.
  EXPECT_NE(out.find("\n" + std::string(2 * 200, ' ') + "{},\n"), std::string::npos);
  EXPECT_EQ(boost::json::parse(out, {}, boost::json::parse_options{.max_depth = 1000}), v);
}

}  // namespace
}  // namespace tw::types
