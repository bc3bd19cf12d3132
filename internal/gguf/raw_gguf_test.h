#pragma once
// Builds GGUF bytes field by field for the tests, so that any field can hold any value, valid or
// not. Little-endian, as the format is.

#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "internal/gguf/gguf.h"

namespace tw::gguf::fixture {

class Raw {
 public:
  template <class T>
  Raw& Put(T v) {
    const auto* p = reinterpret_cast<const uint8_t*>(&v);
    b_.insert(b_.end(), p, p + sizeof(T));
    return *this;
  }
  Raw& U32(uint32_t v) { return Put(v); }
  Raw& U64(uint64_t v) { return Put(v); }
  Raw& Str(std::string_view s) {
    U64(s.size());
    b_.insert(b_.end(), s.begin(), s.end());
    return *this;
  }
  Raw& Header(uint64_t tensors, uint64_t kvs, uint32_t version = 3) {
    return U32(kMagic).U32(version).U64(tensors).U64(kvs);
  }
  // A metadata key and its type tag; the value's bytes follow.
  Raw& Key(std::string_view key, ValueType type) {
    return Str(key).U32(static_cast<uint32_t>(type));
  }
  Raw& KeyU32(std::string_view key, uint32_t v) { return Key(key, ValueType::UInt32).U32(v); }
  Raw& KeyStr(std::string_view key, std::string_view v) {
    return Key(key, ValueType::String).Str(v);
  }
  Raw& Tensor(std::string_view name, std::vector<uint64_t> dims, uint32_t type, uint64_t offset) {
    Str(name).U32(static_cast<uint32_t>(dims.size()));
    for (uint64_t d : dims) U64(d);
    return U32(type).U64(offset);
  }
  // Zero bytes up to the next multiple of `align` of the size so far.
  Raw& Pad(uint64_t align = kDefaultAlignment) {
    b_.resize((b_.size() + align - 1) / align * align, 0);
    return *this;
  }
  Raw& Zeros(size_t n) {
    b_.resize(b_.size() + n, 0);
    return *this;
  }

  const std::vector<uint8_t>& bytes() const { return b_; }

 private:
  std::vector<uint8_t> b_;
};

}  // namespace tw::gguf::fixture
