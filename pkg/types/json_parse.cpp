// Parsing JSON text into boost::json values.
//
// Boost's own DOM builder keeps a duplicated object key at the position of its first occurrence
// (with the last value). Field matching is case-insensitive, so position matters: with
// {"model":"a","MODEL":"b","model":"c"} the value read last in document order must win. This
// builder therefore keeps each key at the position of its last occurrence.

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value.hpp>
#include <charconv>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "pkg/types/json_reader.h"

namespace tw::types {
namespace {

namespace json = boost::json;
using boost::system::error_code;

class DomBuilder {
 public:
  // Every node of the tree is made with `sp`'s memory resource.
  explicit DomBuilder(json::storage_ptr sp) : sp_(std::move(sp)) {
    values_.reserve(16);
    keys_.reserve(16);
  }

  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code&) { return true; }
  bool on_array_begin(error_code&) { return true; }

  bool on_object_end(std::size_t n, error_code&) {
    const std::size_t vbase = values_.size() - n;
    const std::size_t kbase = keys_.size() - n;
    json::object obj(sp_);
    obj.reserve(n);
    std::size_t firstDuplicate = n;
    for (std::size_t i = 0; i < n; ++i) {
      if (obj.contains(keys_[kbase + i])) {
        firstDuplicate = i;
        break;
      }
      obj.emplace(keys_[kbase + i], std::move(values_[vbase + i]));
    }
    if (firstDuplicate < n) {
      // Rare: rebuild keeping only the last occurrence of each key, at its own position. The
      // members before the first duplicate already moved into `obj`.
      json::object rebuilt(sp_);
      rebuilt.reserve(n);
      for (std::size_t i = 0; i < n; ++i) {
        const std::string& key = keys_[kbase + i];
        bool later = false;
        for (std::size_t j = i + 1; j < n && !later; ++j) later = keys_[kbase + j] == key;
        if (later) continue;
        rebuilt.emplace(key,
                        i < firstDuplicate ? std::move(obj[key]) : std::move(values_[vbase + i]));
      }
      obj = std::move(rebuilt);
    }
    values_.resize(vbase);
    keys_.resize(kbase);
    values_.emplace_back(std::move(obj));
    return true;
  }

  bool on_array_end(std::size_t n, error_code&) {
    const std::size_t vbase = values_.size() - n;
    json::array arr(sp_);
    arr.reserve(n);
    for (std::size_t i = vbase; i < values_.size(); ++i) arr.push_back(std::move(values_[i]));
    values_.resize(vbase);
    values_.emplace_back(std::move(arr));
    return true;
  }

  bool on_key_part(json::string_view s, std::size_t, error_code&) {
    buf_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, error_code&) {
    buf_.append(s.data(), s.size());
    keys_.push_back(std::move(buf_));
    buf_.clear();
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t, error_code&) {
    buf_.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, std::size_t, error_code&) {
    if (buf_.empty()) {
      values_.emplace_back(s, sp_);
    } else {
      buf_.append(s.data(), s.size());
      values_.emplace_back(json::string_view(buf_.data(), buf_.size()), sp_);
      buf_.clear();
    }
    return true;
  }
  bool on_number_part(json::string_view s, error_code&) {
    num_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t v, json::string_view, error_code&) {
    num_.clear();
    values_.emplace_back(v, sp_);
    return true;
  }
  bool on_uint64(std::uint64_t v, json::string_view, error_code&) {
    num_.clear();
    values_.emplace_back(v, sp_);
    return true;
  }
  bool on_double(double v, json::string_view s, error_code&) {
    num_.append(s.data(), s.size());
    values_.emplace_back(exactDouble(num_, v), sp_);
    num_.clear();
    return true;
  }
  bool on_bool(bool v, error_code&) {
    values_.emplace_back(v, sp_);
    return true;
  }
  bool on_null(error_code&) {
    values_.emplace_back(nullptr, sp_);
    return true;
  }
  bool on_comment_part(json::string_view, error_code&) { return true; }
  bool on_comment(json::string_view, error_code&) { return true; }

  json::value release() {
    json::value v = values_.empty() ? json::value(sp_) : std::move(values_.back());
    values_.clear();
    return v;
  }

 private:
  // Boost's own conversion of a number text may be off by a unit in the last place (and makes
  // NaN of "0e400"). The text is converted again, correctly rounded, so that every double the
  // writer writes reads back as itself. Text beyond a double's range keeps Boost's infinity,
  // which the readers refuse.
  static double exactDouble(std::string_view text, double boostValue) {
    double d = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
    return ec == std::errc() && end == text.data() + text.size() ? d : boostValue;
  }

  json::storage_ptr sp_;
  std::vector<json::value> values_;
  std::vector<std::string> keys_;
  std::string buf_;
  std::string num_;  // the text of a number delivered in parts
};

json::parse_options parseOptions() {
  json::parse_options opt;
  opt.allow_invalid_utf8 = true;  // kept as bytes; the writer replaces them with U+FFFD
  opt.max_depth = 1000;
  return opt;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the escape "\uXXXX" at text[i] (text[i] == '\\'), or -1 when it is not one.
int escapedUnit(std::string_view text, size_t i) {
  if (i + 6 > text.size() || text[i + 1] != 'u') return -1;
  int unit = 0;
  for (size_t k = 2; k < 6; ++k) {
    const int h = hexValue(text[i + k]);
    if (h < 0) return -1;
    unit = unit * 16 + h;
  }
  return unit;
}

// JSON allows escapes of unpaired UTF-16 surrogates ("\ud800"), which Boost rejects. Returns a
// copy of `text` with each such escape replaced by "\ufffd" (same length, so offsets hold), or
// std::nullopt when there is none.
std::optional<std::string> replaceLoneSurrogates(std::string_view text) {
  std::optional<std::string> fixed;
  size_t i = text.find('\\');
  while (i != std::string_view::npos && i + 1 < text.size()) {
    const int unit = escapedUnit(text, i);
    if (unit < 0xD800 || unit > 0xDFFF) {
      i = text.find('\\', i + 2);  // skips the escaped character, a backslash included
      continue;
    }
    if (unit <= 0xDBFF && text.size() > i + 6 && text[i + 6] == '\\') {
      const int next = escapedUnit(text, i + 6);
      if (next >= 0xDC00 && next <= 0xDFFF) {  // a proper pair
        i = text.find('\\', i + 12);
        continue;
      }
    }
    if (!fixed) fixed.emplace(text);
    fixed->replace(i, 6, "\\ufffd");
    i = text.find('\\', i + 6);
  }
  return fixed;
}

// Parses one value from the start of `text`; `consumed` receives the bytes used (the value and
// the white space after it).
Result<json::value> parseValue(std::string_view text, std::size_t& consumed, json::storage_ptr sp) {
  const std::optional<std::string> fixed = replaceLoneSurrogates(text);
  if (fixed) text = *fixed;
  try {
    json::basic_parser<DomBuilder> p(parseOptions(), std::move(sp));
    error_code ec;
    consumed = p.write_some(false, text.data(), text.size(), ec);
    if (ec) return Fail("invalid JSON: " + ec.message());
    if (!p.done()) return Fail("invalid JSON: incomplete JSON");
    return p.handler().release();
  } catch (const std::exception& e) {
    return Fail(std::string("invalid JSON: ") + e.what());
  }
}

}  // namespace

Result<boost::json::value> ParseJSON(std::string_view text, boost::json::storage_ptr sp) {
  std::size_t consumed = 0;
  auto v = parseValue(text, consumed, std::move(sp));
  if (v && consumed < text.size()) return Fail("invalid JSON: extra data");
  return v;
}

Result<boost::json::value> ParseFirstJSONValue(std::string_view text) {
  std::size_t consumed = 0;
  return parseValue(text, consumed, {});
}

}  // namespace tw::types
