/*
 * Builds JSON text by appending to a single string, with no document tree in between. Each value
 * call first runs beforeValue, which adds the comma and indentation the enclosing container needs,
 * then appends its own text. A stack of flags records which open containers already hold
 * something, and afterKey_ makes a value follow its key directly. Callers pair each Begin with its
 * End and write a Key before each object member. Finish comes last, since it moves the text out.
 */
#include "pkg/types/json_writer.h"

#include <algorithm>
#include <array>
#include <boost/json/object.hpp>
#include <charconv>
#include <cmath>
#include <cstring>

#include "internal/base/utf8.h"

namespace tw::types {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes that end a run of bytes copied verbatim, as a table: one load per byte in the scan.
constexpr std::array<bool, 256> kNeedsAttention = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) {
    // Bytes from 0x80 up are flagged because their UTF-8 sequence has to be checked, not because
    // they are all escaped.
    t[c] = c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c >= 0x80;
  }
  return t;
}();
constexpr bool needsAttention(unsigned char c) { return kNeedsAttention[c]; }

// Goes through the writer's public calls, so separators and indentation come out as for
// hand-written records. It recurses once per nesting level, so call stack use grows with the depth
// of the value.
void writeAny(JsonWriter& w, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      w.Null();
      return;
    case boost::json::kind::bool_:
      w.Bool(v.get_bool());
      return;
    case boost::json::kind::int64:
      w.Int(v.get_int64());
      return;
    case boost::json::kind::uint64:
      w.Uint(v.get_uint64());
      return;
    case boost::json::kind::double_:
      w.Double(v.get_double());
      return;
    case boost::json::kind::string:
      w.String(v.get_string());
      return;
    case boost::json::kind::array:
      w.BeginArray();
      for (const auto& e : v.get_array()) writeAny(w, e);
      w.EndArray();
      return;
    case boost::json::kind::object: {
      const auto& obj = v.get_object();
      // Boost objects iterate in insertion order, so sorting makes equal contents give equal
      // bytes. Pointers are sorted to avoid copying keys and values.
      std::vector<const boost::json::key_value_pair*> entries;
      entries.reserve(obj.size());
      for (const auto& kv : obj) entries.push_back(&kv);
      std::sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) {
        return a->key() < b->key();  // string_view compares bytes as unsigned char
      });
      w.BeginObject();
      for (const auto* kv : entries) {
        w.Key(kv->key());
        writeAny(w, kv->value());
      }
      w.EndObject();
      return;
    }
  }
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  out.push_back('"');
  // Bytes from runStart up to i are accepted but not yet copied. For a"b the run "a" is flushed at
  // the quote, the escape follows, runStart becomes 2, and the append after the loop adds "b".
  size_t runStart = 0;
  size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (!needsAttention(c)) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const size_t len = utf8::SequenceLength(s, i);
      // The test for len == 3 comes first, which keeps the reads of p[i + 1] and p[i + 2] inside
      // the string.
      if (len == 3 && c == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
        out.append(s.data() + runStart, i - runStart);
        out.append(p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
      } else if (len == 0) {
        out.append(s.data() + runStart, i - runStart);
        out.append("\\ufffd", 6);
        // Advances one byte only, so each invalid byte gets its own replacement and a valid
        // character right after it is kept.
        i += 1;
        runStart = i;
        continue;
      } else {
        // A valid sequence stays in the pending run and is copied later with its neighbours.
        i += len;
        continue;
      }
      i += len;
      runStart = i;
      continue;
    }
    out.append(s.data() + runStart, i - runStart);
    switch (c) {
      case '"':
        out.append("\\\"", 2);
        break;
      case '\\':
        out.append("\\\\", 2);
        break;
      case '\b':
        out.append("\\b", 2);
        break;
      case '\f':
        out.append("\\f", 2);
        break;
      case '\n':
        out.append("\\n", 2);
        break;
      case '\r':
        out.append("\\r", 2);
        break;
      case '\t':
        out.append("\\t", 2);
        break;
      default: {  // other control characters and < > &
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, 6);
      }
    }
    ++i;
    runStart = i;
  }
  out.append(s.data() + runStart, n - runStart);
  out.push_back('"');
}

bool AppendJsonDouble(std::string& out, double v) {
  if (!std::isfinite(v)) return false;
  // The shortest round-trip digits come from the scientific form ("d.ddde+XX"); plain notation is
  // laid out from those digits so that large integral values read "999999999999999900000" rather
  // than their exact binary expansion.
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const char* p = buf;
  const char* const end = r.ptr;
  const char* const e =
      static_cast<const char*>(std::memchr(buf, 'e', static_cast<size_t>(end - buf)));
  const bool negative = *p == '-';
  if (negative) ++p;
  // Shortest round-trip output of a double has at most 17 significant digits, so 24 is enough. For
  // 150.25 the text 1.5025e+02 gives the digits 15025 and exp 2.
  char digits[24];
  size_t nd = 0;
  for (const char* q = p; q < e; ++q) {
    if (*q != '.') digits[nd++] = *q;
  }
  int exp = 0;
  // from_chars rejects a leading '+', so it is skipped, while a '-' is left for it to parse.
  std::from_chars(e[1] == '+' ? e + 2 : e + 1, end, exp);

  const double a = std::fabs(v);
  // Zero is kept out of the exponent form although it is below 1e-6; it ends up as "0", or "-0"
  // when negative.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    // Exponent form with the exponent's leading zeros dropped: "1e-7", "1.5e+21".
    out.append(static_cast<const char*>(buf), e + 2);
    const char* x = e + 2;
    while (x + 1 < end && *x == '0') ++x;
    out.append(x, end);
    return true;
  }
  if (negative) out.push_back('-');
  // With exp 2, three digits go before the point: 15025 becomes 150.25. When digits run out, zeros
  // fill in, so 1e20 is a 1 and twenty zeros. A negative exp puts -exp - 1 zeros after "0.":
  // 1.25e-03 becomes 0.00125.
  if (exp >= 0) {
    const size_t intDigits = static_cast<size_t>(exp) + 1;
    if (nd <= intDigits) {
      out.append(digits, nd);
      out.append(intDigits - nd, '0');
    } else {
      out.append(digits, intDigits);
      out.push_back('.');
      out.append(digits + intDigits, nd - intDigits);
    }
  } else {
    out.append("0.", 2);
    out.append(static_cast<size_t>(-exp - 1), '0');
    out.append(digits, nd);
  }
  return true;
}

JsonWriter::JsonWriter(JsonForm form) : form_(form) { out_.reserve(512); }

void JsonWriter::push() {
  if (depth_ < 64) {
    // An earlier container at this depth may have left its bit set. In [[1],[2]] the second inner
    // array reuses that bit and would otherwise start with a comma.
    shallowHasItems_ &= ~(uint64_t{1} << depth_);
  } else {
    deepHasItems_.push_back(false);
  }
  ++depth_;
}

void JsonWriter::pop() {
  if (depth_ == 0) return;
  --depth_;
  // Tested after the decrement, so it looks at the same level number push used to choose between
  // bit set and vector.
  if (depth_ >= 64) deepHasItems_.pop_back();
}

bool JsonWriter::topHasItems() const {
  // Needs an open container, since depth_ - 1 wraps at zero; callers check depth_ first.
  const size_t top = depth_ - 1;
  return top < 64 ? (shallowHasItems_ >> top) & 1 : deepHasItems_.back();
}

void JsonWriter::markTopHasItems() {
  const size_t top = depth_ - 1;
  if (top < 64) {
    shallowHasItems_ |= uint64_t{1} << top;
  } else {
    deepHasItems_.back() = true;
  }
}

void JsonWriter::newlineIndent(size_t depth) {
  out_.push_back('\n');
  out_.append(depth * 2, ' ');
}

// Separator and indentation before an array element or an object key.
void JsonWriter::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (depth_ == 0) return;
  // The flag is read before it is set below, so the first element gets no comma.
  if (topHasItems()) out_.push_back(',');
  if (form_ == JsonForm::kIndented) newlineIndent(depth_);
  markTopHasItems();
}

void JsonWriter::BeginObject() {
  // Runs before push, so the comma and indentation are those of the parent container.
  beforeValue();
  out_.push_back('{');
  push();
}

void JsonWriter::EndObject() {
  // Read before pop discards the level. The indentation then uses the parent's depth, which lines
  // the brace up with the line that opened it.
  const bool nonEmpty = depth_ > 0 && topHasItems();
  pop();
  if (nonEmpty && form_ == JsonForm::kIndented) newlineIndent(depth_);
  out_.push_back('}');
}

void JsonWriter::BeginArray() {
  beforeValue();
  out_.push_back('[');
  push();
}

void JsonWriter::EndArray() {
  const bool nonEmpty = depth_ > 0 && topHasItems();
  pop();
  if (nonEmpty && form_ == JsonForm::kIndented) newlineIndent(depth_);
  out_.push_back(']');
}

void JsonWriter::Key(std::string_view key) {
  // Cleared so that the key gets its own separator, then set at the end so that the value does
  // not.
  afterKey_ = false;
  beforeValue();
  AppendJsonString(out_, key);
  if (form_ == JsonForm::kIndented) {
    out_.append(": ", 2);
  } else {
    out_.push_back(':');
  }
  afterKey_ = true;
}

void JsonWriter::String(std::string_view s) {
  beforeValue();
  AppendJsonString(out_, s);
}

void JsonWriter::Int(int64_t v) {
  beforeValue();
  // The longest int64 text is 20 characters with its sign, so the conversion always fits.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void JsonWriter::Uint(uint64_t v) {
  beforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void JsonWriter::Double(double v) {
  beforeValue();
  if (!AppendJsonDouble(out_, v)) {
    ok_ = false;
    out_.append("null", 4);  // keeps the text well-formed; the write as a whole has failed
  }
}

void JsonWriter::Bool(bool v) {
  beforeValue();
  if (v) {
    out_.append("true", 4);
  } else {
    out_.append("false", 5);
  }
}

void JsonWriter::Null() {
  beforeValue();
  out_.append("null", 4);
}

void JsonWriter::Time(const Timestamp& t) {
  beforeValue();
  out_.push_back('"');
  AppendRFC3339Nano(out_, t);
  out_.push_back('"');
}

void JsonWriter::Any(const boost::json::value& v) { writeAny(*this, v); }

std::string JsonWriter::Finish() {
  // A failed write returns before the newline is added, so even the line form yields an empty
  // string.
  if (!ok_) return {};
  if (form_ == JsonForm::kLine) out_.push_back('\n');
  return std::move(out_);
}

}  // namespace tw::types
