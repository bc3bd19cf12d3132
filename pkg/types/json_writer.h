#pragma once
// JsonWriter: the one JSON writer of the system. Reproduces the writing rules exactly:
//  - strings escape '"' and '\\'; control characters as \b \f \n \r \t or \u00xx; '<', '>' and
//    '&' as \u003c \u003e \u0026; U+2028/U+2029 as \u2028/\u2029; invalid UTF-8 bytes as U+FFFD;
//  - integers in plain decimal; floats as the shortest text that reads back to the same value,
//    plain when 1e-6 <= |v| < 1e21 (integral values without a decimal point), otherwise exponent
//    form with an explicit sign and no leading exponent zeros (1e-7, 1.5e+21);
//  - a non-finite float makes the whole write fail (ok() turns false);
//  - timestamps as RFC 3339 with trimmed nanoseconds;
//  - map keys ascending by bytes (Any() sorts object keys too).
//
// Forms: compact (no white space), compact line (compact + "\n"), indented (two spaces per
// level, ": " after keys, empty containers as {} and [], no trailing newline).

#include <boost/json/value.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/types/timestamp.h"

namespace tw::types {

enum class JsonForm { kCompact, kLine, kIndented };

class JsonWriter {
 public:
  explicit JsonWriter(JsonForm form = JsonForm::kCompact);

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);

  void String(std::string_view s);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Double(double v);
  void Bool(bool v);
  void Null();
  void Time(const Timestamp& t);
  // Any JSON value; object keys are written in ascending byte order.
  void Any(const boost::json::value& v);

  // False once a non-finite float was written.
  bool ok() const { return ok_; }
  // The text written, with the newline of the line form appended; empty when !ok(). Call once.
  std::string Finish();

 private:
  void beforeValue();
  void newlineIndent(size_t depth);
  // Open containers: whether each already holds an element. The first 64 levels are kept in a
  // bit set so that writing allocates nothing besides the output text.
  void push();
  void pop();
  bool topHasItems() const;
  void markTopHasItems();
  JsonForm form_;
  std::string out_;
  size_t depth_ = 0;
  uint64_t shallowHasItems_ = 0;
  std::vector<bool> deepHasItems_;
  bool afterKey_ = false;
  bool ok_ = true;
};

// Appends the JSON string literal of `s` (with quotes) to `out`, escaped as above.
void AppendJsonString(std::string& out, std::string_view s);
// Appends the shortest round-trip text of a finite `v`; returns false (appending nothing) for a
// non-finite value.
bool AppendJsonDouble(std::string& out, double v);

}  // namespace tw::types
