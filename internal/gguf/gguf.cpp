#include "internal/gguf/gguf.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <map>

#include "internal/base/files.h"
#include "internal/gguf/parser.h"

namespace tw::gguf {

namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Spelled out for compilers without aggregate deduction (clang 16).
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

std::string_view ValueTypeName(ValueType t) {
  static constexpr std::array<std::string_view, 13> kNames = {
      "uint8", "int8",   "uint16", "int16",  "uint32", "int32",   "float32",
      "bool",  "string", "array",  "uint64", "int64",  "float64",
  };
  const auto i = static_cast<uint32_t>(t);
  return i < kNames.size() ? kNames[i] : "unknown";
}

// "int32 -5", "a string", "an array of float32": what a value holds, for error messages.
std::string Describe(const Value& v) {
  return std::visit(Overloaded{
                        [&](uint64_t n) { return fmt::format("{} {}", ValueTypeName(v.type), n); },
                        [&](int64_t n) { return fmt::format("{} {}", ValueTypeName(v.type), n); },
                        [&](double n) { return fmt::format("{} {}", ValueTypeName(v.type), n); },
                        [&](bool b) { return fmt::format("bool {}", b); },
                        [&](const std::string&) { return std::string("a string"); },
                        [&](const Array& a) {
                          return fmt::format("an array of {}", ValueTypeName(a.elementType));
                        },
                    },
                    v.v);
}

std::unexpected<Error> Missing(std::string_view key) {
  return Invalid(fmt::format("missing key {}", Shown(key)));
}

std::unexpected<Error> WrongKind(std::string_view key, const Value& v, std::string_view wanted) {
  return Invalid(fmt::format("key {} holds {}, not {}", Shown(key), Describe(v), wanted));
}

// Every item of `a` converted by `as`, or nothing when one does not convert.
template <class T, class As>
std::optional<std::vector<T>> Items(const Array& a, As as) {
  std::vector<T> out;
  out.reserve(a.items.size());
  for (const auto& item : a.items) {
    auto x = as(item);
    if (!x) return std::nullopt;
    out.push_back(*x);
  }
  return out;
}

std::optional<std::vector<std::string_view>> StringItems(const Array& a) {
  return Items<std::string_view>(a, [](const Value& v) -> std::optional<std::string_view> {
    if (const auto* s = v.AsString()) return std::string_view(*s);
    return std::nullopt;
  });
}
std::optional<std::vector<double>> FloatItems(const Array& a) {
  return Items<double>(a, [](const Value& v) { return v.AsFloat(); });
}
std::optional<std::vector<int64_t>> IntItems(const Array& a) {
  return Items<int64_t>(a, [](const Value& v) { return v.AsInt(); });
}

// The lookup behind each Require*: the value converted by `get`, or the error saying why not.
template <class T, class Get>
Result<T> Require(const File& f, std::string_view key, std::string_view wanted, Get get) {
  const Value* v = f.Find(key);
  if (v == nullptr) return Missing(key);
  std::optional<T> x = get(*v);
  if (!x) return WrongKind(key, *v, wanted);
  return std::move(*x);
}

template <class T, class Get>
std::optional<T> Lookup(const File& f, std::string_view key, Get get) {
  const Value* v = f.Find(key);
  if (v == nullptr) return std::nullopt;
  return get(*v);
}

template <class F>
auto ArrayOf(F items) {
  return [items](const Value& v) -> decltype(items(std::declval<const Array&>())) {
    const Array* a = v.AsArray();
    if (a == nullptr) return std::nullopt;
    return items(*a);
  };
}

std::optional<std::string> StringOf(const Value& v) {
  if (const auto* s = v.AsString()) return *s;
  return std::nullopt;
}
std::optional<bool> BoolOf(const Value& v) {
  if (const auto* b = std::get_if<bool>(&v.v)) return *b;
  return std::nullopt;
}

}  // namespace

std::optional<uint64_t> Value::AsUInt() const {
  if (const auto* u = std::get_if<uint64_t>(&v)) return *u;
  if (const auto* i = std::get_if<int64_t>(&v); i != nullptr && *i >= 0) {
    return static_cast<uint64_t>(*i);
  }
  return std::nullopt;
}

std::optional<int64_t> Value::AsInt() const {
  if (const auto* i = std::get_if<int64_t>(&v)) return *i;
  if (const auto* u = std::get_if<uint64_t>(&v);
      u != nullptr && *u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return static_cast<int64_t>(*u);
  }
  return std::nullopt;
}

std::optional<double> Value::AsFloat() const {
  if (const auto* d = std::get_if<double>(&v)) return *d;
  if (const auto* i = std::get_if<int64_t>(&v)) return static_cast<double>(*i);
  if (const auto* u = std::get_if<uint64_t>(&v)) return static_cast<double>(*u);
  return std::nullopt;
}

const std::string* Value::AsString() const { return std::get_if<std::string>(&v); }
const Array* Value::AsArray() const { return std::get_if<Array>(&v); }

uint64_t TensorInfo::Elements() const {
  uint64_t n = 1;
  for (uint64_t d : dims) n *= d;  // the parser checked that the product fits
  return n;
}

uint64_t TensorInfo::Rows() const {
  uint64_t n = 1;
  for (size_t i = 1; i < dims.size(); ++i) n *= dims[i];
  return n;
}

File::~File() {
  if (mapping_ != nullptr) ::munmap(mapping_, mappingSize_);
}

Result<std::shared_ptr<const File>> File::Parse(std::span<const uint8_t> bytes) {
  auto file = Parser::Run(bytes);
  if (!file) return std::unexpected(file.error());
  return std::shared_ptr<const File>(std::move(*file));
}

Result<std::shared_ptr<const File>> File::Open(const std::string& path) {
  auto failed = [&](int err) {
    return Fail(fmt::format("failed opening model file {}: {}", path, std::strerror(err)));
  };
  files::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return failed(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failed(errno);
  if (!S_ISREG(st.st_mode)) {
    return Fail(fmt::format("failed opening model file {}: not a regular file", path));
  }
  const auto size = static_cast<uint64_t>(st.st_size);
  if (size == 0) return Invalid("the file is empty");
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
  if (map == MAP_FAILED) return failed(errno);
  auto file = Parser::Run({static_cast<const uint8_t*>(map), size});
  if (!file) {
    ::munmap(map, size);
    return std::unexpected(file.error());
  }
  (*file)->mapping_ = map;
  (*file)->mappingSize_ = size;
  return std::shared_ptr<const File>(std::move(*file));
}

const Value* File::Find(std::string_view key) const {
  auto it = std::lower_bound(kvByKey_.begin(), kvByKey_.end(), key,
                             [&](uint32_t i, std::string_view k) { return kv_[i].key < k; });
  if (it == kvByKey_.end() || kv_[*it].key != key) return nullptr;
  return &kv_[*it].value;
}

const TensorInfo* File::FindTensor(std::string_view name) const {
  auto it = std::lower_bound(tensorsByName_.begin(), tensorsByName_.end(), name,
                             [&](uint32_t i, std::string_view n) { return tensors_[i].name < n; });
  if (it == tensorsByName_.end() || tensors_[*it].name != name) return nullptr;
  return &tensors_[*it];
}

std::optional<uint64_t> File::GetUInt(std::string_view key) const {
  return Lookup<uint64_t>(*this, key, [](const Value& v) { return v.AsUInt(); });
}
std::optional<int64_t> File::GetInt(std::string_view key) const {
  return Lookup<int64_t>(*this, key, [](const Value& v) { return v.AsInt(); });
}
std::optional<double> File::GetFloat(std::string_view key) const {
  return Lookup<double>(*this, key, [](const Value& v) { return v.AsFloat(); });
}
std::optional<bool> File::GetBool(std::string_view key) const {
  return Lookup<bool>(*this, key, BoolOf);
}
std::optional<std::string> File::GetString(std::string_view key) const {
  return Lookup<std::string>(*this, key, StringOf);
}
std::optional<std::vector<std::string_view>> File::GetStringArray(std::string_view key) const {
  return Lookup<std::vector<std::string_view>>(*this, key, ArrayOf(StringItems));
}
std::optional<std::vector<double>> File::GetFloatArray(std::string_view key) const {
  return Lookup<std::vector<double>>(*this, key, ArrayOf(FloatItems));
}
std::optional<std::vector<int64_t>> File::GetIntArray(std::string_view key) const {
  return Lookup<std::vector<int64_t>>(*this, key, ArrayOf(IntItems));
}

Result<uint64_t> File::RequireUInt(std::string_view key) const {
  return Require<uint64_t>(*this, key, "an unsigned integer",
                           [](const Value& v) { return v.AsUInt(); });
}
Result<int64_t> File::RequireInt(std::string_view key) const {
  return Require<int64_t>(*this, key, "an integer", [](const Value& v) { return v.AsInt(); });
}
Result<double> File::RequireFloat(std::string_view key) const {
  return Require<double>(*this, key, "a number", [](const Value& v) { return v.AsFloat(); });
}
Result<bool> File::RequireBool(std::string_view key) const {
  return Require<bool>(*this, key, "a bool", BoolOf);
}
Result<std::string> File::RequireString(std::string_view key) const {
  return Require<std::string>(*this, key, "a string", StringOf);
}
Result<std::vector<std::string_view>> File::RequireStringArray(std::string_view key) const {
  return Require<std::vector<std::string_view>>(*this, key, "an array of strings",
                                                ArrayOf(StringItems));
}
Result<std::vector<double>> File::RequireFloatArray(std::string_view key) const {
  return Require<std::vector<double>>(*this, key, "an array of numbers", ArrayOf(FloatItems));
}
Result<std::vector<int64_t>> File::RequireIntArray(std::string_view key) const {
  return Require<std::vector<int64_t>>(*this, key, "an array of integers", ArrayOf(IntItems));
}

std::string File::architecture() const { return GetString("general.architecture").value_or(""); }

std::string File::ArchKey(std::string_view suffix) const {
  return fmt::format("{}.{}", architecture(), suffix);
}

uint64_t File::ParameterCount() const {
  uint64_t n = 0;
  for (const auto& t : tensors_) n += t.Elements();  // bounded by the file's bytes
  return n;
}

Summary Summarize(const File& file) {
  Summary s;
  s.version = file.version();
  s.tensorCount = file.tensors().size();
  s.kvCount = file.metadata().size();
  s.architecture = file.architecture();
  s.contextLength = file.GetUInt(file.ArchKey("context_length")).value_or(0);
  s.embeddingLength = file.GetUInt(file.ArchKey("embedding_length")).value_or(0);
  s.blockCount = file.GetUInt(file.ArchKey("block_count")).value_or(0);
  if (const Value* tokens = file.Find("tokenizer.ggml.tokens")) {
    if (const Array* a = tokens->AsArray()) s.vocabSize = a->items.size();
  }
  s.name = file.GetString("general.name").value_or("");
  if (auto ft = file.GetUInt("general.file_type")) {
    s.fileType = FileTypeName(*ft);
  } else {
    // The type holding most of the weights' bytes; vectors (norms, biases) count only in a
    // file that has nothing else.
    std::map<WeightType, uint64_t> bytes;
    const bool anyMatrix =
        std::ranges::any_of(file.tensors(), [](const auto& t) { return t.dims.size() > 1; });
    for (const auto& t : file.tensors()) {
      if (t.dims.size() > 1 || !anyMatrix) bytes[t.type] += t.bytes;
    }
    auto most = std::ranges::max_element(
        bytes, [](const auto& x, const auto& y) { return x.second < y.second; });
    if (most != bytes.end()) s.fileType = std::string(LayoutOf(most->first).name);
  }
  s.parameterCount = file.ParameterCount();
  return s;
}

std::string FileTypeName(uint64_t fileType) {
  static constexpr std::array<std::string_view, 39> kNames = {
      "F32",      "F16",    "Q4_0",    "Q4_1",      "Q4_1_SOME_F16", "Q4_2",     "Q4_3",
      "Q8_0",     "Q5_0",   "Q5_1",    "Q2_K",      "Q3_K_S",        "Q3_K_M",   "Q3_K_L",
      "Q4_K_S",   "Q4_K_M", "Q5_K_S",  "Q5_K_M",    "Q6_K",          "IQ2_XXS",  "IQ2_XS",
      "Q2_K_S",   "IQ3_XS", "IQ3_XXS", "IQ1_S",     "IQ4_NL",        "IQ3_S",    "IQ3_M",
      "IQ2_S",    "IQ2_M",  "IQ4_XS",  "IQ1_M",     "BF16",          "Q4_0_4_4", "Q4_0_4_8",
      "Q4_0_8_8", "TQ1_0",  "TQ2_0",   "MXFP4_MOE",
  };
  if (fileType < kNames.size()) return std::string(kNames[fileType]);
  return fmt::format("unknown ({})", fileType);
}

std::string TensorTypeName(uint32_t rawType) {
  if (auto l = LayoutOf(rawType)) return std::string(l->name);
  // The format's numbers for the types without a layout here ("" where the number is unused).
  static constexpr std::array<std::string_view, 40> kNames = {
      "",        "",       "",        "",      "Q4_2",   "Q4_3",  "",      "",
      "",        "",       "",        "",      "",       "",      "",      "",
      "IQ2_XXS", "IQ2_XS", "IQ3_XXS", "IQ1_S", "IQ4_NL", "IQ3_S", "IQ2_S", "IQ4_XS",
      "I8",      "I16",    "I32",     "I64",   "F64",    "IQ1_M", "",      "",
      "",        "",       "TQ1_0",   "TQ2_0", "",       "",      "",      "MXFP4",
  };
  if (rawType < kNames.size() && !kNames[rawType].empty()) return std::string(kNames[rawType]);
  return fmt::format("{}", rawType);
}

bool HasMagic(std::span<const uint8_t> bytes) {
  if (bytes.size() < sizeof(kMagic)) return false;
  uint32_t m;
  std::memcpy(&m, bytes.data(), sizeof m);
  return m == kMagic;
}

bool FileHasMagic(const std::string& path) {
  files::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return false;
  uint8_t head[4];
  size_t got = 0;
  while (got < sizeof head) {
    const ssize_t n = ::read(fd.get(), head + got, sizeof head - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return HasMagic(head);
}

}  // namespace tw::gguf
