#include "internal/gguf/writer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>
#include <random>
#include <utility>

#include "internal/base/files.h"
#include "internal/gguf/parser.h"

namespace tw::gguf {

namespace {

constexpr uint32_t kVersion = 3;
constexpr uint32_t kMaxDims = 4;
constexpr uint64_t kMaxNameBytes = 65535;

class Out {
 public:
  explicit Out(std::vector<uint8_t>& b) : b_(b) {}
  template <class T>
  void Put(T v) {
    Append(&v, sizeof(T));
  }
  void Str(std::string_view s) {
    Put<uint64_t>(s.size());
    Append(s.data(), s.size());
  }

 private:
  void Append(const void* p, size_t n) {
    const size_t at = b_.size();
    b_.resize(at + n);
    if (n > 0) std::memcpy(b_.data() + at, p, n);
  }

 public:
 private:
  std::vector<uint8_t>& b_;
};

uint64_t AlignUp(uint64_t n, uint64_t a) { return (n + a - 1) / a * a; }

// Writes one value's bytes (without its type tag), checking that its held kind and range suit
// its declared type.
Status PutValue(Out& out, const Value& v, std::string_view key, uint32_t depth) {
  auto bad = [&](std::string_view why) {
    return Fail(fmt::format("metadata key {}: {}", Shown(key), why));
  };
  auto uint = [&]<class T>() -> Status {
    const auto x = v.AsUInt();
    if (!x || *x > std::numeric_limits<T>::max()) return bad("an unsigned value out of range");
    out.Put(static_cast<T>(*x));
    return {};
  };
  auto sint = [&]<class T>() -> Status {
    const auto x = v.AsInt();
    if (!x || *x < std::numeric_limits<T>::min() || *x > std::numeric_limits<T>::max()) {
      return bad("a signed value out of range");
    }
    out.Put(static_cast<T>(*x));
    return {};
  };
  switch (v.type) {
    case ValueType::UInt8:
      return uint.operator()<uint8_t>();
    case ValueType::UInt16:
      return uint.operator()<uint16_t>();
    case ValueType::UInt32:
      return uint.operator()<uint32_t>();
    case ValueType::UInt64:
      return uint.operator()<uint64_t>();
    case ValueType::Int8:
      return sint.operator()<int8_t>();
    case ValueType::Int16:
      return sint.operator()<int16_t>();
    case ValueType::Int32:
      return sint.operator()<int32_t>();
    case ValueType::Int64:
      return sint.operator()<int64_t>();
    case ValueType::Float32:
    case ValueType::Float64: {
      const auto x = v.AsFloat();
      if (!x) return bad("a float type holding no number");
      if (v.type == ValueType::Float32) {
        out.Put(static_cast<float>(*x));
      } else {
        out.Put(*x);
      }
      return {};
    }
    case ValueType::Bool: {
      const auto* b = std::get_if<bool>(&v.v);
      if (b == nullptr) return bad("a bool type holding no bool");
      out.Put<uint8_t>(*b ? 1 : 0);
      return {};
    }
    case ValueType::String: {
      const auto* s = v.AsString();
      if (s == nullptr) return bad("a string type holding no string");
      out.Str(*s);
      return {};
    }
    case ValueType::Array: {
      const auto* a = v.AsArray();
      if (a == nullptr) return bad("an array type holding no array");
      if (depth >= 8) return bad("arrays nested more than 8 deep");
      out.Put(static_cast<uint32_t>(a->elementType));
      out.Put<uint64_t>(a->items.size());
      for (const auto& item : a->items) {
        if (item.type != a->elementType) return bad("an array item of another type");
        if (auto st = PutValue(out, item, key, depth + 1); !st) return st;
      }
      return {};
    }
  }
  return bad(fmt::format("unknown value type {}", static_cast<uint32_t>(v.type)));
}

std::string RandomSuffix() {
  std::random_device rd;
  return fmt::format("{:08x}{:08x}", rd(), rd());
}

Status WriteAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Fail(std::strerror(errno));
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

}  // namespace

struct Writer::Impl {
  struct Declared {
    std::string name;
    WeightType type;
    std::vector<uint64_t> dims;
    uint64_t bytes;
  };

  std::vector<KeyValue> kv;
  std::vector<Declared> tensors;

  // Streaming state, from Begin.
  bool begun = false;
  bool committed = false;
  std::optional<Error> failed;  // the error that stopped the writing
  std::string path;
  std::string tmp;
  files::Fd fd;
  std::vector<uint64_t> offsets;  // absolute file offset of each tensor's data
  size_t next = 0;
  uint64_t written = 0;

  Result<uint64_t> Alignment() const {
    for (const auto& e : kv) {
      if (e.key != "general.alignment") continue;
      const auto a = e.value.AsUInt();
      if (!a || *a == 0 || *a > UINT32_MAX || !std::has_single_bit(*a)) {
        return Fail("general.alignment is not a power of two");
      }
      return *a;
    }
    return kDefaultAlignment;
  }

  // The header, metadata and tensor index, padded to the data section when there are tensors;
  // `offsets` gets the absolute offset of each tensor's data.
  Result<std::vector<uint8_t>> Head(std::vector<uint64_t>& offs) const {
    auto align = Alignment();
    if (!align) return std::unexpected(align.error());
    std::vector<uint8_t> b;
    Out out(b);
    out.Put(kMagic);
    out.Put(kVersion);
    out.Put<uint64_t>(tensors.size());
    out.Put<uint64_t>(kv.size());
    for (const auto& e : kv) {
      if (e.key.empty() || e.key.size() > kMaxNameBytes) {
        return Fail(
            fmt::format("metadata key of {} bytes (1 to {} allowed)", e.key.size(), kMaxNameBytes));
      }
      out.Str(e.key);
      out.Put(static_cast<uint32_t>(e.value.type));
      if (auto st = PutValue(out, e.value, e.key, 0); !st) return std::unexpected(st.error());
    }
    std::vector<uint64_t> rel;
    uint64_t at = 0;
    for (const auto& t : tensors) {
      out.Str(t.name);
      out.Put<uint32_t>(static_cast<uint32_t>(t.dims.size()));
      for (uint64_t d : t.dims) out.Put(d);
      out.Put(static_cast<uint32_t>(t.type));
      out.Put(at);
      rel.push_back(at);
      at = AlignUp(at + t.bytes, *align);
    }
    if (!tensors.empty()) b.resize(AlignUp(b.size(), *align), 0);
    offs.clear();
    for (uint64_t r : rel) offs.push_back(b.size() + r);
    return b;
  }

  Status Fault(Error e) {
    if (fd.valid()) fd.Close();
    if (!tmp.empty()) ::unlink(tmp.c_str());
    failed = e;
    return Fail(std::move(e));
  }
  Status WriteFailed(std::string_view step) {
    return Fault(Error(
        fmt::format("failed writing model file {}: {}: {}", tmp, step, std::strerror(errno))));
  }
  Status Write(const uint8_t* p, size_t n) {
    if (auto st = WriteAll(fd.get(), p, n); !st) {
      return Fault(
          Error(fmt::format("failed writing model file {}: {}", tmp, st.error().message())));
    }
    written += n;
    return {};
  }
  Status PadTo(uint64_t offset) {
    static const std::vector<uint8_t> kZeros(4096, 0);
    while (written < offset) {
      const auto n = std::min<uint64_t>(offset - written, kZeros.size());
      if (auto st = Write(kZeros.data(), n); !st) return st;
    }
    return {};
  }
  Status Usable() const {
    if (committed) return Fail("the model file is already committed");
    if (failed) return Fail(Error::Wrap("the model file failed earlier", *failed));
    return {};
  }
};

Writer::Writer() : impl_(std::make_unique<Impl>()) {}

Writer::~Writer() {
  if (impl_->begun && !impl_->committed && !impl_->failed) {
    impl_->fd.Close();
    ::unlink(impl_->tmp.c_str());
  }
}

void Writer::Set(std::string_view key, Value value) {
  if (impl_->begun && !impl_->failed) {
    impl_->Fault(Error(fmt::format("metadata key {} set after the header was written", key)));
    return;
  }
  for (auto& e : impl_->kv) {
    if (e.key == key) {
      e.value = std::move(value);
      return;
    }
  }
  impl_->kv.push_back({std::string(key), std::move(value)});
}

void Writer::SetString(std::string_view key, std::string_view v) {
  Set(key, Value{ValueType::String, std::string(v)});
}
void Writer::SetUInt32(std::string_view key, uint32_t v) {
  Set(key, Value{ValueType::UInt32, uint64_t{v}});
}
void Writer::SetInt32(std::string_view key, int32_t v) {
  Set(key, Value{ValueType::Int32, int64_t{v}});
}
void Writer::SetUInt64(std::string_view key, uint64_t v) { Set(key, Value{ValueType::UInt64, v}); }
void Writer::SetFloat32(std::string_view key, float v) {
  Set(key, Value{ValueType::Float32, double{v}});
}
void Writer::SetBool(std::string_view key, bool v) { Set(key, Value{ValueType::Bool, v}); }

void Writer::SetStringArray(std::string_view key, const std::vector<std::string>& v) {
  Array a{ValueType::String, {}};
  a.items.reserve(v.size());
  for (const auto& s : v) a.items.push_back(Value{ValueType::String, s});
  Set(key, Value{ValueType::Array, std::move(a)});
}
void Writer::SetFloat32Array(std::string_view key, const std::vector<float>& v) {
  Array a{ValueType::Float32, {}};
  a.items.reserve(v.size());
  for (float f : v) a.items.push_back(Value{ValueType::Float32, double{f}});
  Set(key, Value{ValueType::Array, std::move(a)});
}
void Writer::SetInt32Array(std::string_view key, const std::vector<int32_t>& v) {
  Array a{ValueType::Int32, {}};
  a.items.reserve(v.size());
  for (int32_t i : v) a.items.push_back(Value{ValueType::Int32, int64_t{i}});
  Set(key, Value{ValueType::Array, std::move(a)});
}

Status Writer::AddTensor(std::string_view name, WeightType type, std::vector<uint64_t> dims) {
  const std::string shown = Shown(name);
  if (impl_->begun) return Fail(fmt::format("tensor {} declared after the header", shown));
  if (name.empty() || name.size() > kMaxNameBytes) {
    return Fail(
        fmt::format("tensor name of {} bytes (1 to {} allowed)", name.size(), kMaxNameBytes));
  }
  for (const auto& t : impl_->tensors) {
    if (t.name == name) return Fail(fmt::format("tensor {} declared twice", shown));
  }
  const auto layout = LayoutOf(static_cast<uint32_t>(type));
  if (!layout) return Fail(fmt::format("tensor {} has unknown type", shown));
  if (dims.empty() || dims.size() > kMaxDims) {
    return Fail(
        fmt::format("tensor {} has {} dimensions (1 to {} allowed)", shown, dims.size(), kMaxDims));
  }
  uint64_t elements = 1;
  for (uint64_t d : dims) {
    if (d == 0) return Fail(fmt::format("tensor {} has a dimension of 0", shown));
    if (__builtin_mul_overflow(elements, d, &elements) || elements > INT64_MAX) {
      return Fail(fmt::format("tensor {} is too large", shown));
    }
  }
  if (dims[0] % layout->blockElements != 0) {
    return Fail(
        fmt::format("tensor {} has rows of {} elements, not a multiple of the {} block of {}",
                    shown, dims[0], layout->name, layout->blockElements));
  }
  uint64_t bytes = 0;
  if (__builtin_mul_overflow(elements / layout->blockElements, uint64_t{layout->blockBytes},
                             &bytes)) {
    return Fail(fmt::format("tensor {} is too large", shown));
  }
  impl_->tensors.push_back({std::string(name), type, std::move(dims), bytes});
  return {};
}

Status Writer::Begin(const std::string& path) {
  auto& m = *impl_;
  if (m.begun) return Fail("the model file is already begun");
  auto head = m.Head(m.offsets);
  if (!head) return std::unexpected(head.error());
  m.begun = true;
  m.path = path;
  m.tmp = path + ".tmp-" + RandomSuffix();
  m.fd = files::Fd(::open(m.tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!m.fd.valid()) {
    const int err = errno;
    m.failed = Error(fmt::format("failed creating model file {}: {}", m.tmp, std::strerror(err)));
    m.tmp.clear();  // nothing to remove
    return Fail(*m.failed);
  }
  return m.Write(head->data(), head->size());
}

Status Writer::WriteTensorData(std::span<const uint8_t> bytes) {
  auto& m = *impl_;
  if (!m.begun) return Fail("tensor data written before Begin");
  if (auto st = m.Usable(); !st) return st;
  if (m.next >= m.tensors.size()) return Fail("more tensor data than declared tensors");
  const auto& t = m.tensors[m.next];
  if (bytes.size() != t.bytes) {
    return Fail(
        fmt::format("tensor {} takes {} bytes, given {}", Shown(t.name), t.bytes, bytes.size()));
  }
  if (auto st = m.PadTo(m.offsets[m.next]); !st) return st;
  if (auto st = m.Write(bytes.data(), bytes.size()); !st) return st;
  ++m.next;
  return {};
}

Status Writer::Commit() {
  auto& m = *impl_;
  if (!m.begun) return Fail("commit before Begin");
  if (auto st = m.Usable(); !st) return st;
  if (m.next != m.tensors.size()) {
    return m.Fault(
        Error(fmt::format("commit with {} of {} tensors written", m.next, m.tensors.size())));
  }
  if (::fsync(m.fd.get()) != 0) return m.WriteFailed("sync");
  if (const int err = m.fd.Close(); err != 0) {
    errno = err;
    return m.WriteFailed("close");
  }
  if (::rename(m.tmp.c_str(), m.path.c_str()) != 0) {
    return m.Fault(
        Error(fmt::format("failed renaming {} to {}: {}", m.tmp, m.path, std::strerror(errno))));
  }
  m.committed = true;
  // Make the rename durable; a failure here leaves a whole file either way.
  const auto slash = m.path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : m.path.substr(0, slash + 1);
  files::Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.valid()) ::fsync(d.get());
  return {};
}

Result<std::vector<uint8_t>> Writer::ToBytes(
    const std::vector<std::vector<uint8_t>>& tensorData) const {
  const auto& m = *impl_;
  if (tensorData.size() != m.tensors.size()) {
    return Fail(
        fmt::format("{} tensors declared, data given for {}", m.tensors.size(), tensorData.size()));
  }
  std::vector<uint64_t> offs;
  auto b = m.Head(offs);
  if (!b) return b;
  for (size_t i = 0; i < m.tensors.size(); ++i) {
    if (tensorData[i].size() != m.tensors[i].bytes) {
      return Fail(fmt::format("tensor {} takes {} bytes, given {}", Shown(m.tensors[i].name),
                              m.tensors[i].bytes, tensorData[i].size()));
    }
    b->resize(offs[i], 0);
    b->insert(b->end(), tensorData[i].begin(), tensorData[i].end());
  }
  return b;
}

}  // namespace tw::gguf
