/*
 * Moves parsed JSON values into typed fields and words the errors for those that do not fit.
 * MatchField turns an object key into a field index, and the ReadValue overload for that member's
 * type does the conversion. Each overload checks null, kind and range before it assigns, so a
 * refused value never leaves a half-changed field. Failures go to the shared ReadErrors, which
 * keeps the first message while the caller carries on with the next field.
 */
#include "pkg/types/json_reader.h"

#include <boost/json/parse.hpp>
#include <boost/json/stream_parser.hpp>
#include <cmath>
#include <limits>

#include "internal/base/ascii.h"
#include "pkg/types/json_writer.h"

namespace tw::types {
namespace {

namespace json = boost::json;

// Words the "got" part of an error. Numbers are shown with their value, while strings, arrays and
// objects give only their kind, which keeps messages short.
std::string describe(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      return "null";
    case json::kind::bool_:
      return "boolean";
    case json::kind::int64:
      return "number " + std::to_string(v.get_int64());
    case json::kind::uint64:
      return "number " + std::to_string(v.get_uint64());
    case json::kind::double_: {
      std::string s = "number ";
      // Dropping the last character turns "number " into "number"; this relies on a failed append
      // having added nothing.
      if (!AppendJsonDouble(s, v.get_double())) s.pop_back();  // too large to be a double
      return s;
    }
    case json::kind::string:
      return "string";
    case json::kind::array:
      return "array";
    case json::kind::object:
      return "object";
  }
  // Reached only by a kind outside the enumerators. The switch has no default, so compilers can
  // warn when one is not handled.
  return "value";
}

// The path "messages[2].role" gives: cannot read "messages[2].role". An empty path means the
// top-level value, which has no name to quote.
std::string subject(std::string_view path) {
  if (path.empty()) return "cannot read value";
  std::string s = "cannot read \"";
  s.append(path);
  s.push_back('"');
  return s;
}

// For -1 read into a uint32_t field "n" the message is: cannot read "n": number -1 out of range
// for unsigned 32-bit integer.
void outOfRange(ReadErrors& errs, std::string_view path, const json::value& v,
                std::string_view type) {
  errs.Add(subject(path) + ": " + describe(v) + " out of range for " + std::string(type));
}

}  // namespace

void AddWrongKind(ReadErrors& errs, std::string_view path, std::string_view expected,
                  const boost::json::value& got) {
  std::string msg = subject(path);
  msg.append(": expected ");
  msg.append(expected);
  msg.append(", got ");
  msg.append(describe(got));
  errs.Add(std::move(msg));
}

std::string MemberPath(std::string_view path, std::string_view key) {
  std::string s;
  s.reserve(path.size() + 1 + key.size());
  s.append(path);
  if (!path.empty()) s.push_back('.');
  s.append(key);
  return s;
}

std::string ElementPath(std::string_view path, size_t index) {
  std::string s(path);
  s.push_back('[');
  s.append(std::to_string(index));
  s.push_back(']');
  return s;
}

// Two full passes, so an exact match late in the list beats a case-insensitive one earlier: with
// keys "Model" and "model", the key "model" gives 1, where a single combined pass would give 0.
// ReadMembers uses the result as a position in the field table, so fieldKeys must be in table
// order.
int MatchField(std::string_view key, std::span<const std::string_view> fieldKeys) {
  for (size_t i = 0; i < fieldKeys.size(); ++i) {
    if (fieldKeys[i] == key) return static_cast<int>(i);
  }
  for (size_t i = 0; i < fieldKeys.size(); ++i) {
    if (ascii::EqualsIgnoreCase(fieldKeys[i], key)) return static_cast<int>(i);
  }
  return -1;
}

void ReadValue(const boost::json::value& v, std::string& out, ReadErrors& errs,
               std::string_view path) {
  if (v.is_null()) return;
  if (!v.is_string()) return AddWrongKind(errs, path, "string", v);
  const auto& s = v.get_string();
  // Copies by length, so a NUL character decoded from an escape does not cut the string short.
  out.assign(s.data(), s.size());
}

void ReadValue(const boost::json::value& v, int64_t& out, ReadErrors& errs, std::string_view path) {
  switch (v.kind()) {
    case json::kind::null:
      return;
    case json::kind::int64:
      out = v.get_int64();
      return;
    // The parser yields this kind only for integers above the int64_t maximum, such as
    // 9223372036854775808. Numbers written as 1.0 or 1e3 arrive as doubles and fall to the
    // wrong-kind case.
    case json::kind::uint64:
      return outOfRange(errs, path, v, "integer");
    default:
      return AddWrongKind(errs, path, "integer", v);
  }
}

void ReadValue(const boost::json::value& v, uint64_t& out, ReadErrors& errs,
               std::string_view path) {
  switch (v.kind()) {
    case json::kind::null:
      return;
    case json::kind::int64:
      // Must precede the cast, which would turn -1 into 18446744073709551615.
      if (v.get_int64() < 0) return outOfRange(errs, path, v, "unsigned 64-bit integer");
      out = static_cast<uint64_t>(v.get_int64());
      return;
    case json::kind::uint64:
      out = v.get_uint64();
      return;
    default:
      return AddWrongKind(errs, path, "unsigned integer", v);
  }
}

void ReadValue(const boost::json::value& v, uint32_t& out, ReadErrors& errs,
               std::string_view path) {
  switch (v.kind()) {
    case json::kind::null:
      return;
    case json::kind::int64:
      // Compared as 64-bit signed values, before narrowing: 4294967295 is accepted, while
      // 4294967296 would otherwise wrap to 0.
      if (v.get_int64() < 0 || v.get_int64() > std::numeric_limits<uint32_t>::max()) {
        return outOfRange(errs, path, v, "unsigned 32-bit integer");
      }
      out = static_cast<uint32_t>(v.get_int64());
      return;
    case json::kind::uint64:
      return outOfRange(errs, path, v, "unsigned 32-bit integer");
    default:
      return AddWrongKind(errs, path, "unsigned integer", v);
  }
}

void ReadValue(const boost::json::value& v, double& out, ReadErrors& errs, std::string_view path) {
  switch (v.kind()) {
    case json::kind::null:
      return;
    case json::kind::int64:
      // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992. This is
      // accepted without an error.
      out = static_cast<double>(v.get_int64());
      return;
    case json::kind::uint64:
      out = static_cast<double>(v.get_uint64());
      return;
    case json::kind::double_:
      // Text such as 1e999 reaches this point as an infinity, because the parser does not refuse
      // it.
      if (!std::isfinite(v.get_double())) return outOfRange(errs, path, v, "float");
      out = v.get_double();
      return;
    default:
      return AddWrongKind(errs, path, "number", v);
  }
}

void ReadValue(const boost::json::value& v, bool& out, ReadErrors& errs, std::string_view path) {
  if (v.is_null()) return;
  // Nothing is coerced: 0, 1 and "true" are all wrong kinds.
  if (!v.is_bool()) return AddWrongKind(errs, path, "boolean", v);
  out = v.get_bool();
}

void ReadValue(const boost::json::value& v, Timestamp& out, ReadErrors& errs,
               std::string_view path) {
  if (v.is_null()) return;
  if (!v.is_string()) return AddWrongKind(errs, path, "RFC 3339 timestamp string", v);
  const auto& s = v.get_string();
  auto t = Timestamp::Parse(std::string_view(s.data(), s.size()));
  if (!t) {
    std::string msg = subject(path) + ": not an RFC 3339 timestamp: ";
    // Quoting the text as a JSON string escapes quotes and control characters inside it, so the
    // message stays readable.
    AppendJsonString(msg, std::string_view(s.data(), s.size()));
    errs.Add(std::move(msg));
    return;
  }
  out = *t;
}

namespace {

// The first number in `v` (at any depth) that is not finite, or nullptr. The parser keeps a
// number beyond the range of a double as an infinity, which no JSON text can carry: a record
// holding one could never be written again.
const json::value* nonFiniteNumber(const json::value& v) {
  // The search is depth first and stops at the first hit. The result points into v, so it is valid
  // only while v is alive and unmodified.
  switch (v.kind()) {
    case json::kind::double_:
      return std::isfinite(v.get_double()) ? nullptr : &v;
    case json::kind::array:
      for (const auto& e : v.get_array()) {
        if (const auto* bad = nonFiniteNumber(e)) return bad;
      }
      return nullptr;
    case json::kind::object:
      for (const auto& m : v.get_object()) {
        if (const auto* bad = nonFiniteNumber(m.value())) return bad;
      }
      return nullptr;
    default:
      return nullptr;
  }
}

}  // namespace

void ReadValue(const boost::json::value& v, boost::json::value& out, ReadErrors& errs,
               std::string_view path) {
  if (v.is_null()) return;
  // The whole tree is checked before the copy, so one bad number refuses the entire value. For
  // {"a":[1,1e999]} the error carries the path of the field, not of the nested element. Only a
  // null at the top is skipped; nulls inside the tree are copied.
  if (const auto* bad = nonFiniteNumber(v)) return outOfRange(errs, path, *bad, "float");
  // A deep copy that keeps the memory resource of out, so the field does not depend on the storage
  // of the parsed tree.
  out = v;
}

}  // namespace tw::types
