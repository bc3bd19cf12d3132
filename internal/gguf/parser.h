#pragma once
// The validating GGUF parser behind File::Parse and File::Open: reads the header, the metadata
// and the tensor index out of a byte span and checks every count, length, offset and size against
// the span before using it. Internal to the package.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/gguf/gguf.h"

namespace tw::gguf {

// A bounds-checked little-endian cursor over the file's bytes. Every read that would pass the end
// fails with "invalid model file: truncated at byte <pos> reading <what>[ of <subject>]".
class ByteReader {
 public:
  explicit ByteReader(std::span<const uint8_t> bytes) : data_(bytes.data()), size_(bytes.size()) {}

  uint64_t pos() const { return pos_; }
  uint64_t remaining() const { return size_ - pos_; }

  template <class T>
  Result<T> Read(std::string_view what, std::string_view subject = {});
  // A length-prefixed string of at most `maxBytes` bytes.
  Result<std::string> ReadString(uint64_t maxBytes, std::string_view what,
                                 std::string_view subject = {});

 private:
  std::unexpected<Error> Truncated(std::string_view what, std::string_view subject) const;

  const uint8_t* data_;
  uint64_t size_;
  uint64_t pos_ = 0;
};

class Parser {
 public:
  // A File whose metadata and tensors point into `bytes`; the caller keeps the bytes alive and
  // sets any ownership of them.
  static Result<std::unique_ptr<File>> Run(std::span<const uint8_t> bytes);

 private:
  explicit Parser(std::span<const uint8_t> bytes);
  Status Header();
  Status Metadata();
  Status Alignment();
  Status TensorIndex();
  Status TensorInfoAt(TensorInfo& t);
  Status Layout();
  Status Index();
  Result<Value> ReadValue(uint32_t rawType, std::string_view key, uint32_t depth);
  Status CountItems(uint64_t n);

  std::span<const uint8_t> bytes_;
  ByteReader in_;
  std::unique_ptr<File> file_;
  uint64_t tensorCount_ = 0;
  uint64_t kvCount_ = 0;
  uint64_t items_ = 0;  // metadata values read so far, array elements included
};

// `s` made safe to quote in an error message: at most 128 bytes, control bytes as '?'.
std::string Shown(std::string_view s);

// The error "invalid model file: <what>".
std::unexpected<Error> Invalid(std::string what);

}  // namespace tw::gguf
