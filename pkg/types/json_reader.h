#pragma once
// Reading support for the reading rules, shared by every record reader:
//  1. an object key selects the field whose JSON key equals it, failing that the field whose key
//     equals it without regard to ASCII letter case; unmatched keys are ignored;
//  2. null leaves the field unchanged;
//  3. a value of the wrong kind, a fractional number for an integer, or a number out of the
//     field's range leaves the field unchanged, reading goes on, and the read reports an error;
//  4. input that is not well-formed JSON fails the read;
//  5. timestamps must be RFC 3339 text;
//  6. fields the input does not mention keep their values.

#include <boost/json/value.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "pkg/types/timestamp.h"

namespace tw::types {

// Collects the first error of a read; reading continues after it.
class ReadErrors {
 public:
  void Add(std::string message) {
    if (first_.empty()) first_ = std::move(message);
  }
  bool ok() const { return first_.empty(); }
  const std::string& first() const { return first_; }

 private:
  std::string first_;
};

// Parses exactly one JSON value (white space around it allowed). Fails on malformed input or
// trailing data; errors read "invalid JSON: ...". Both parsers keep a duplicated object key once,
// at the position of its last occurrence with its last value (so document order decides which of
// "model" and "MODEL" wins), keep invalid UTF-8 bytes of strings as they are, decode escapes of
// unpaired surrogates as U+FFFD, and accept nesting up to 1000 levels.
// The tree's nodes are made with `sp`'s memory resource (by default, the heap).
Result<boost::json::value> ParseJSON(std::string_view text, boost::json::storage_ptr sp = {});
// Parses the first JSON value of `text` and ignores whatever follows it.
Result<boost::json::value> ParseFirstJSONValue(std::string_view text);

// Index of the field that `key` selects (exact match first, then case-insensitive), or -1.
int MatchField(std::string_view key, std::span<const std::string_view> fieldKeys);

// Error helpers for readers: adds "cannot read \"<path>\": expected <expected>, got <kind>".
void AddWrongKind(ReadErrors& errs, std::string_view path, std::string_view expected,
                  const boost::json::value& got);
// "<path>.<key>" (just "<key>" at the top level) and "<path>[<index>]", for error texts.
std::string MemberPath(std::string_view path, std::string_view key);
std::string ElementPath(std::string_view path, size_t index);

// Readers for one field value. Each leaves `out` unchanged on null, and on a wrong kind or range
// (adding an error to `errs`). `path` names the field in error texts.
void ReadValue(const boost::json::value& v, std::string& out, ReadErrors& errs,
               std::string_view path);
void ReadValue(const boost::json::value& v, int64_t& out, ReadErrors& errs, std::string_view path);
void ReadValue(const boost::json::value& v, uint64_t& out, ReadErrors& errs, std::string_view path);
void ReadValue(const boost::json::value& v, uint32_t& out, ReadErrors& errs, std::string_view path);
void ReadValue(const boost::json::value& v, double& out, ReadErrors& errs, std::string_view path);
void ReadValue(const boost::json::value& v, bool& out, ReadErrors& errs, std::string_view path);
void ReadValue(const boost::json::value& v, Timestamp& out, ReadErrors& errs,
               std::string_view path);
void ReadValue(const boost::json::value& v, boost::json::value& out, ReadErrors& errs,
               std::string_view path);

// Lists: an array replaces the list (elements start from their defaults); null leaves it.
template <class T>
void ReadValue(const boost::json::value& v, std::optional<std::vector<T>>& out, ReadErrors& errs,
               std::string_view path);
template <class T>
void ReadValue(const boost::json::value& v, std::vector<T>& out, ReadErrors& errs,
               std::string_view path);
// Maps: an object's entries are merged into the map (created when absent); null leaves it.
template <class T>
void ReadValue(const boost::json::value& v, std::optional<std::map<std::string, T>>& out,
               ReadErrors& errs, std::string_view path);
// References to records: an object is read into the held value (created from defaults when
// absent); any other kind is an error and leaves the reference as it was.
template <class T>
void ReadValue(const boost::json::value& v, std::optional<T>& out, ReadErrors& errs,
               std::string_view path);

}  // namespace tw::types

#include "pkg/types/json_reader_inl.h"
