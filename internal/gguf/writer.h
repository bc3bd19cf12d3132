#pragma once
// Writes GGUF version 3 files: metadata, then the tensor index, then each tensor's data at the
// file's alignment. The writing streams: every tensor is declared (name, type, dims) before the
// header is written, then the tensors' bytes are given one at a time in declaration order, so a
// converter holds one tensor in memory at a time.
//
// The file is written to "<path>.tmp-<random>" beside the target and renamed over `path` only by
// Commit, after a flush and fsync; a Writer destroyed without Commit removes its temporary file, so
// a failed or interrupted conversion never replaces a good file.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/gguf/gguf.h"

namespace tw::gguf {

class Writer {
 public:
  Writer();
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Metadata, kept in the order set (a key set twice keeps its first place, with the new value).
  void Set(std::string_view key, Value value);
  void SetString(std::string_view key, std::string_view v);
  void SetUInt32(std::string_view key, uint32_t v);
  void SetInt32(std::string_view key, int32_t v);
  void SetUInt64(std::string_view key, uint64_t v);
  void SetFloat32(std::string_view key, float v);
  void SetBool(std::string_view key, bool v);
  void SetStringArray(std::string_view key, const std::vector<std::string>& v);
  void SetFloat32Array(std::string_view key, const std::vector<float>& v);
  void SetInt32Array(std::string_view key, const std::vector<int32_t>& v);

  // Declares a tensor; dims[0] is the row length and must be a multiple of the type's block.
  Status AddTensor(std::string_view name, WeightType type, std::vector<uint64_t> dims);

  // Opens the temporary file beside `path` and writes the header and the tensor index.
  Status Begin(const std::string& path);
  // The next declared tensor's data, exactly its byte size.
  Status WriteTensorData(std::span<const uint8_t> bytes);
  // After every tensor's data: flush, fsync, rename over the target path.
  Status Commit();

  // The whole file in memory (tests and small fixtures): header, index and the given data for
  // each declared tensor, in order.
  Result<std::vector<uint8_t>> ToBytes(const std::vector<std::vector<uint8_t>>& tensorData) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tw::gguf
