#pragma once
// The GGUF model file, read-only: its metadata and its tensor index, with the tensor data used in
// place from a read-only mapping of the file.
//
// Contract: Open and Parse validate everything before anything is used. Every count, string
// length, array length, tensor dimension, offset and size is checked against the bytes of the file
// (and against fixed sanity caps), so a hostile or truncated file gives an error reading
// "invalid model file: <what is wrong>" and never a crash, an out-of-bounds read, a hang or an
// allocation larger than the file itself warrants. Versions 2 and 3 are read. A File is immutable
// after it is made and safe to share between threads.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/base/error.h"
#include "internal/gguf/weight_type.h"

namespace tw::gguf {

inline constexpr uint32_t kMagic = 0x46554747;  // "GGUF" as a little-endian uint32
inline constexpr uint64_t kDefaultAlignment = 32;

// The metadata value types, numbered as the format numbers them.
enum class ValueType : uint32_t {
  UInt8 = 0,
  Int8 = 1,
  UInt16 = 2,
  Int16 = 3,
  UInt32 = 4,
  Int32 = 5,
  Float32 = 6,
  Bool = 7,
  String = 8,
  Array = 9,
  UInt64 = 10,
  Int64 = 11,
  Float64 = 12,
};

// One metadata value. Arrays hold one element type; nested arrays are allowed by the format and
// read as such.
struct Value;
struct Array {
  ValueType elementType = ValueType::UInt8;
  std::vector<Value> items;
};
struct Value {
  ValueType type = ValueType::UInt8;
  std::variant<uint64_t, int64_t, double, bool, std::string, Array> v;  // by kind of type

  // The value as an unsigned / signed integer, a float or a string, when it is one (integers of
  // any width convert when the value fits).
  std::optional<uint64_t> AsUInt() const;
  std::optional<int64_t> AsInt() const;
  std::optional<double> AsFloat() const;
  const std::string* AsString() const;
  const Array* AsArray() const;
};

struct KeyValue {
  std::string key;
  Value value;
};

struct TensorInfo {
  std::string name;
  std::vector<uint64_t> dims;  // dims[0] is the row length (the fastest-varying dimension)
  WeightType type = WeightType::F32;
  uint64_t offset = 0;            // from the start of the data section
  uint64_t bytes = 0;             // exact byte size from type and dims
  const uint8_t* data = nullptr;  // into the mapping (or the parsed buffer)

  uint64_t Elements() const;
  uint64_t Rows() const;  // product of dims[1..]
};

class File {
 public:
  // Maps `path` read-only and parses it. Errors: the file cannot be opened ("failed opening model
  // file <path>: <reason>"), or "invalid model file: ...". The mapping is private and read-only:
  // a file shortened by another process while mapped faults on access (SIGBUS), as with any
  // mapped file, so model files are replaced by rename, never rewritten in place.
  static Result<std::shared_ptr<const File>> Open(const std::string& path);
  // Parses bytes the caller keeps alive for the File's lifetime (tests and the fuzz target).
  static Result<std::shared_ptr<const File>> Parse(std::span<const uint8_t> bytes);

  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  uint32_t version() const { return version_; }
  uint64_t alignment() const { return alignment_; }
  const std::vector<KeyValue>& metadata() const { return kv_; }
  const std::vector<TensorInfo>& tensors() const { return tensors_; }
  // The whole file's bytes (the mapping).
  std::span<const uint8_t> bytes() const { return {base_, size_}; }

  const Value* Find(std::string_view key) const;
  const TensorInfo* FindTensor(std::string_view name) const;

  // Typed look-ups: nothing when the key is absent or holds another kind of value. Integers of
  // any width convert when the value fits; a float accepts an integer too.
  std::optional<uint64_t> GetUInt(std::string_view key) const;
  std::optional<int64_t> GetInt(std::string_view key) const;
  std::optional<double> GetFloat(std::string_view key) const;
  std::optional<bool> GetBool(std::string_view key) const;
  std::optional<std::string> GetString(std::string_view key) const;
  // An array of strings / numbers; nothing when absent or of another element kind.
  std::optional<std::vector<std::string_view>> GetStringArray(std::string_view key) const;
  std::optional<std::vector<double>> GetFloatArray(std::string_view key) const;
  std::optional<std::vector<int64_t>> GetIntArray(std::string_view key) const;

  // The same look-ups for a key the caller needs: "invalid model file: missing key <key>" when
  // absent, "invalid model file: key <key> holds <kind>, not <wanted kind>" when it holds
  // another kind (or an integer out of range of the wanted one).
  Result<uint64_t> RequireUInt(std::string_view key) const;
  Result<int64_t> RequireInt(std::string_view key) const;
  Result<double> RequireFloat(std::string_view key) const;
  Result<bool> RequireBool(std::string_view key) const;
  Result<std::string> RequireString(std::string_view key) const;
  Result<std::vector<std::string_view>> RequireStringArray(std::string_view key) const;
  Result<std::vector<double>> RequireFloatArray(std::string_view key) const;
  Result<std::vector<int64_t>> RequireIntArray(std::string_view key) const;

  // The architecture ("general.architecture"), and a key of it: ArchKey("block_count") reads
  // "<arch>.block_count".
  std::string architecture() const;
  std::string ArchKey(std::string_view suffix) const;

  // Sum of the tensors' elements.
  uint64_t ParameterCount() const;

 private:
  File() = default;
  friend class Parser;
  uint32_t version_ = 0;
  uint64_t alignment_ = kDefaultAlignment;
  std::vector<KeyValue> kv_;
  std::vector<TensorInfo> tensors_;
  const uint8_t* base_ = nullptr;
  uint64_t size_ = 0;
  void* mapping_ = nullptr;  // munmap'ed on destruction when the File owns a mapping
  uint64_t mappingSize_ = 0;
  // Indexes into kv_ / tensors_ sorted by key / name, for the look-ups.
  std::vector<uint32_t> kvByKey_;
  std::vector<uint32_t> tensorsByName_;
};

// What a catalogue shows of a file: the header's figures, the architecture's main
// hyperparameters (0 when the file lacks the key) and what the weights are.
struct Summary {
  std::string magic = "GGUF";
  uint32_t version = 0;
  uint64_t tensorCount = 0;
  uint64_t kvCount = 0;
  std::string architecture;      // general.architecture
  uint64_t contextLength = 0;    // <arch>.context_length
  uint64_t embeddingLength = 0;  // <arch>.embedding_length
  uint64_t blockCount = 0;       // <arch>.block_count
  uint64_t vocabSize = 0;        // length of tokenizer.ggml.tokens
  std::string name;              // general.name
  // general.file_type by its name ("F16", "Q8_0", "Q4_K_M", ...); without the key, the type of
  // most of the bytes of the multi-dimensional tensors ("Q8_0"); "" for a file of no tensors.
  std::string fileType;
  uint64_t parameterCount = 0;  // sum of the tensors' elements
};
Summary Summarize(const File& file);

// The name of a general.file_type value as the format's tools print it ("Q4_K_M"), or
// "unknown (<n>)" for a number they do not define.
std::string FileTypeName(uint64_t fileType);
// The name of a tensor type number, also for the types this reader does not read ("IQ2_XXS"),
// or the number itself for one the format does not define.
std::string TensorTypeName(uint32_t rawType);

// True when `bytes` start with the GGUF magic.
bool HasMagic(std::span<const uint8_t> bytes);
// True when the file at `path` starts with the GGUF magic (false when it cannot be read).
bool FileHasMagic(const std::string& path);

}  // namespace tw::gguf
