#pragma once
// Reading safetensors files: an 8-byte little-endian header length, a JSON header naming each
// tensor's dtype, shape and byte range, then the tensors' bytes. A model is one file
// (model.safetensors) or several shards listed by model.safetensors.index.json.
//
// Contract: the header is validated whole before any tensor is used. The header length is
// bounded (kMaxHeaderBytes) and must fit in the file; every tensor's dtype must be one the format
// defines, its shape a list of non-negative integers whose product and byte size do not overflow,
// its data_offsets a [begin, end] pair inside the data section with end - begin equal to the
// element count times the dtype size; the ranges must not overlap and must cover the data
// section without holes. Any violation is an error "invalid safetensors file: <what is wrong>"
// (prefixed with the path when read from disk), never a crash or an out-of-bounds read. Files are
// mapped read-only; a SafetensorsFile is immutable and safe to share between threads.

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace tw::hub {

inline constexpr uint64_t kMaxSafetensorsHeaderBytes = 100ull << 20;

// The dtypes of the format. Only F32, F16 and BF16 are read as numbers; the others are indexed
// (so a file that holds, for example, an integer position table beside its weights opens) and
// give an error when their values are asked for.
enum class SafetensorsDType {
  F64,
  F32,
  F16,
  BF16,
  I64,
  I32,
  I16,
  I8,
  U64,
  U32,
  U16,
  U8,
  BOOL,
  F8_E4M3,
  F8_E5M2,
};

std::string_view DTypeName(SafetensorsDType t);
uint32_t DTypeBytes(SafetensorsDType t);

struct SafetensorsTensor {
  std::string name;
  SafetensorsDType dtype = SafetensorsDType::F32;
  std::vector<uint64_t> shape;  // outermost first, as written (row-major)
  std::span<const uint8_t> data;

  uint64_t Elements() const;
};

class SafetensorsFile {
 public:
  // Maps `path` read-only and validates its header. Errors: "open <path>: <reason>", or
  // "<path>: invalid safetensors file: <what>".
  static Result<std::shared_ptr<const SafetensorsFile>> Open(const std::string& path);
  // Validates bytes the caller keeps alive for the file's lifetime (tests).
  static Result<std::shared_ptr<const SafetensorsFile>> Parse(std::span<const uint8_t> bytes);

  ~SafetensorsFile();
  SafetensorsFile(const SafetensorsFile&) = delete;
  SafetensorsFile& operator=(const SafetensorsFile&) = delete;

  const std::vector<SafetensorsTensor>& tensors() const { return tensors_; }
  const SafetensorsTensor* Find(std::string_view name) const;
  // The header's "__metadata__" (string to string).
  const std::map<std::string, std::string>& metadata() const { return metadata_; }

 private:
  SafetensorsFile() = default;
  static Result<std::shared_ptr<SafetensorsFile>> parse(std::span<const uint8_t> bytes);

  std::vector<SafetensorsTensor> tensors_;
  std::map<std::string, size_t, std::less<>> byName_;
  std::map<std::string, std::string> metadata_;
  void* mapping_ = nullptr;
  size_t mappingSize_ = 0;
};

// The tensors of a model folder: model.safetensors, or the shards model.safetensors.index.json
// names (each shard a plain file name in the folder). Every tensor of the index must be in its
// shard, and a tensor name occurs once across the model.
class SafetensorsModel {
 public:
  static Result<SafetensorsModel> Open(const std::string& dir);

  // Every tensor, in a stable order (by name).
  const std::vector<const SafetensorsTensor*>& tensors() const { return tensors_; }
  const SafetensorsTensor* Find(std::string_view name) const;

 private:
  std::vector<std::shared_ptr<const SafetensorsFile>> files_;
  std::vector<const SafetensorsTensor*> tensors_;
  std::map<std::string, const SafetensorsTensor*, std::less<>> byName_;
};

// The tensor's values as floats: out.size() must equal t.Elements(). F32, F16 and BF16 only;
// another dtype is an error naming it and the tensor.
Status ReadAsFloat(const SafetensorsTensor& t, std::span<float> out);
// Elements [first, first + out.size()) of the tensor (in row-major order) as floats; the range
// must lie inside the tensor.
Status ReadAsFloat(const SafetensorsTensor& t, uint64_t first, std::span<float> out);

// Lets the kernel drop the mapped pages that hold `bytes` (bytes of a mapped tensor): they are read
// from the file again if used later. A converter calls it after each tensor so that its memory
// stays about one tensor, not the whole model.
void ReleasePages(std::span<const uint8_t> bytes);

// IEEE half and bfloat16 to float.
float HalfToFloat(uint16_t h);
float BFloat16ToFloat(uint16_t b);

}  // namespace tw::hub
