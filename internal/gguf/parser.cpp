#include "internal/gguf/parser.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <numeric>
#include <utility>

namespace tw::gguf {

static_assert(std::endian::native == std::endian::little,
              "GGUF is little-endian and is read in place");

namespace {

constexpr uint64_t kHeaderBytes = 4 + 4 + 8 + 8;
constexpr uint32_t kMaxArrayDepth = 8;
constexpr uint64_t kMaxKeyBytes = 65535;
constexpr uint64_t kMaxTensorNameBytes = 65535;
constexpr uint32_t kMaxDims = 4;
// Each parsed value costs ~50 bytes of memory whatever its size in the file (one byte for a
// uint8 element), so the values are capped by count as well as by the file's size: at most
// ~200 MB of values. Real vocabularies (the largest arrays) stay far below: a 256k-token
// vocabulary with scores, types and merges is about 1M values.
constexpr uint64_t kMaxMetadataValues = uint64_t{1} << 22;
// Containers grow as entries are read, never reserved from a count in the file beyond this.
constexpr uint64_t kMaxReserve = 4096;
constexpr uint64_t kMaxTensors = uint64_t{1} << 20;
// The fewest bytes a metadata entry and a tensor info can take: key length + type + one byte;
// name length + dimension count + one dimension + type + offset.
constexpr uint64_t kMinKvBytes = 8 + 4 + 1;
constexpr uint64_t kMinTensorInfoBytes = 8 + 4 + 8 + 4 + 8;

// The fewest bytes one value of type `raw` takes, or 0 for an unknown type.
uint64_t MinValueBytes(uint32_t raw) {
  switch (static_cast<ValueType>(raw)) {
    case ValueType::UInt8:
    case ValueType::Int8:
    case ValueType::Bool:
      return 1;
    case ValueType::UInt16:
    case ValueType::Int16:
      return 2;
    case ValueType::UInt32:
    case ValueType::Int32:
    case ValueType::Float32:
      return 4;
    case ValueType::UInt64:
    case ValueType::Int64:
    case ValueType::Float64:
    case ValueType::String:
      return 8;
    case ValueType::Array:
      return 4 + 8;
  }
  return 0;
}

std::string Of(std::string_view subject) {
  return subject.empty() ? std::string() : " of " + Shown(subject);
}

}  // namespace

std::string Shown(std::string_view s) {
  constexpr size_t kMax = 128;
  std::string out(s.substr(0, kMax));
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = '?';
  }
  if (s.size() > kMax) out += "...";
  return out;
}

std::unexpected<Error> Invalid(std::string what) {
  return Fail("invalid model file: " + std::move(what));
}

std::unexpected<Error> ByteReader::Truncated(std::string_view what,
                                             std::string_view subject) const {
  return Invalid(fmt::format("truncated at byte {} reading {}{}", pos_, what, Of(subject)));
}

template <class T>
Result<T> ByteReader::Read(std::string_view what, std::string_view subject) {
  if (remaining() < sizeof(T)) return Truncated(what, subject);
  T v;
  std::memcpy(&v, data_ + pos_, sizeof(T));
  pos_ += sizeof(T);
  return v;
}

Result<std::string> ByteReader::ReadString(uint64_t maxBytes, std::string_view what,
                                           std::string_view subject) {
  const uint64_t start = pos_;
  auto len = Read<uint64_t>(what, subject);
  if (!len) return std::unexpected(len.error());
  if (*len > maxBytes) {
    return Invalid(fmt::format("{}{} at byte {} is {} bytes long (at most {})", what, Of(subject),
                               start, *len, maxBytes));
  }
  if (*len > remaining()) return Truncated(what, subject);
  std::string s(reinterpret_cast<const char*>(data_ + pos_), *len);
  pos_ += *len;
  return s;
}

Parser::Parser(std::span<const uint8_t> bytes) : bytes_(bytes), in_(bytes), file_(new File()) {
  file_->base_ = bytes.data();
  file_->size_ = bytes.size();
}

Result<std::unique_ptr<File>> Parser::Run(std::span<const uint8_t> bytes) {
  Parser p(bytes);
  for (auto step : {&Parser::Header, &Parser::Metadata, &Parser::Alignment, &Parser::TensorIndex,
                    &Parser::Layout, &Parser::Index}) {
    if (auto st = (p.*step)(); !st) return std::unexpected(st.error());
  }
  return std::move(p.file_);
}

Status Parser::Header() {
  if (bytes_.empty()) return Invalid("the file is empty");
  auto magic = in_.Read<uint32_t>("magic");
  if (!magic) return std::unexpected(magic.error());
  if (*magic != kMagic) return Invalid("not a GGUF file (the magic is missing)");
  auto version = in_.Read<uint32_t>("version");
  if (!version) return std::unexpected(version.error());
  if (*version == 1) return Invalid("GGUF version 1 is not supported (versions 2 and 3 are)");
  if (std::byteswap(*version) == 2 || std::byteswap(*version) == 3) {
    return Invalid("big-endian GGUF files are not supported");
  }
  if (*version != 2 && *version != 3) {
    return Invalid(fmt::format("unsupported GGUF version {} (versions 2 and 3 are)", *version));
  }
  file_->version_ = *version;
  auto tensors = in_.Read<uint64_t>("tensor count");
  if (!tensors) return std::unexpected(tensors.error());
  auto kvs = in_.Read<uint64_t>("metadata count");
  if (!kvs) return std::unexpected(kvs.error());
  const uint64_t room = in_.remaining();
  if (*tensors > kMaxTensors || *tensors > room / kMinTensorInfoBytes) {
    return Invalid(
        fmt::format("tensor count {} does not fit in a file of {} bytes", *tensors, bytes_.size()));
  }
  if (*kvs > kMaxMetadataValues || *kvs > room / kMinKvBytes) {
    return Invalid(
        fmt::format("metadata count {} does not fit in a file of {} bytes", *kvs, bytes_.size()));
  }
  static_assert(kHeaderBytes == 24);
  tensorCount_ = *tensors;
  kvCount_ = *kvs;
  return {};
}

Status Parser::CountItems(uint64_t n) {
  items_ += n;  // n is bounded by the file's size, so this cannot wrap
  if (items_ > kMaxMetadataValues) {
    return Invalid(fmt::format("the metadata holds more than {} values", kMaxMetadataValues));
  }
  return {};
}

Status Parser::Metadata() {
  file_->kv_.reserve(std::min(kvCount_, kMaxReserve));
  for (uint64_t i = 0; i < kvCount_; ++i) {
    auto key = in_.ReadString(kMaxKeyBytes, "metadata key");
    if (!key) return std::unexpected(key.error());
    if (key->empty()) return Invalid(fmt::format("empty metadata key at byte {}", in_.pos() - 8));
    auto type = in_.Read<uint32_t>("value type", *key);
    if (!type) return std::unexpected(type.error());
    if (auto st = CountItems(1); !st) return st;
    auto value = ReadValue(*type, *key, 0);
    if (!value) return std::unexpected(value.error());
    file_->kv_.push_back({std::move(*key), std::move(*value)});
  }
  return {};
}

Result<Value> Parser::ReadValue(uint32_t rawType, std::string_view key, uint32_t depth) {
  Value v;
  v.type = static_cast<ValueType>(rawType);
  auto as = [&]<class Raw, class Stored>() -> Status {
    auto r = in_.Read<Raw>("value", key);
    if (!r) return std::unexpected(r.error());
    v.v = static_cast<Stored>(*r);
    return {};
  };
  Status st;
  switch (v.type) {
    case ValueType::UInt8:
      st = as.operator()<uint8_t, uint64_t>();
      break;
    case ValueType::Int8:
      st = as.operator()<int8_t, int64_t>();
      break;
    case ValueType::UInt16:
      st = as.operator()<uint16_t, uint64_t>();
      break;
    case ValueType::Int16:
      st = as.operator()<int16_t, int64_t>();
      break;
    case ValueType::UInt32:
      st = as.operator()<uint32_t, uint64_t>();
      break;
    case ValueType::Int32:
      st = as.operator()<int32_t, int64_t>();
      break;
    case ValueType::UInt64:
      st = as.operator()<uint64_t, uint64_t>();
      break;
    case ValueType::Int64:
      st = as.operator()<int64_t, int64_t>();
      break;
    case ValueType::Float32:
      st = as.operator()<float, double>();
      break;
    case ValueType::Float64:
      st = as.operator()<double, double>();
      break;
    case ValueType::Bool: {
      auto b = in_.Read<uint8_t>("value", key);
      if (!b) return std::unexpected(b.error());
      if (*b > 1) return Invalid(fmt::format("key {} holds a bool of {}", Shown(key), *b));
      v.v = *b == 1;
      break;
    }
    case ValueType::String: {
      auto s = in_.ReadString(UINT64_MAX, "string value", key);
      if (!s) return std::unexpected(s.error());
      v.v = std::move(*s);
      break;
    }
    case ValueType::Array: {
      if (depth >= kMaxArrayDepth) {
        return Invalid(
            fmt::format("key {} nests arrays more than {} deep", Shown(key), kMaxArrayDepth));
      }
      auto elem = in_.Read<uint32_t>("array type", key);
      if (!elem) return std::unexpected(elem.error());
      const uint64_t minBytes = MinValueBytes(*elem);
      if (minBytes == 0) {
        return Invalid(fmt::format("key {} has an array of unknown type {}", Shown(key), *elem));
      }
      auto count = in_.Read<uint64_t>("array length", key);
      if (!count) return std::unexpected(count.error());
      if (*count > in_.remaining() / minBytes) {
        return Invalid(fmt::format("key {} has an array of {} values, more than the {} bytes left",
                                   Shown(key), *count, in_.remaining()));
      }
      if (auto c = CountItems(*count); !c) return std::unexpected(c.error());
      Array a;
      a.elementType = static_cast<ValueType>(*elem);
      a.items.reserve(std::min(*count, kMaxReserve));
      for (uint64_t i = 0; i < *count; ++i) {
        auto item = ReadValue(*elem, key, depth + 1);
        if (!item) return std::unexpected(item.error());
        a.items.push_back(std::move(*item));
      }
      v.v = std::move(a);
      break;
    }
    default:
      return Invalid(fmt::format("key {} has unknown value type {}", Shown(key), rawType));
  }
  if (!st) return std::unexpected(st.error());
  return v;
}

Status Parser::Alignment() {
  for (const auto& kv : file_->kv_) {
    if (kv.key != "general.alignment") continue;
    const auto a = kv.value.AsUInt();
    if (!a) return Invalid("general.alignment is not an unsigned integer");
    if (*a == 0 || *a > UINT32_MAX || !std::has_single_bit(*a)) {
      return Invalid(fmt::format("general.alignment is {}, not a power of two up to 2^31", *a));
    }
    file_->alignment_ = *a;
  }
  return {};
}

Status Parser::TensorIndex() {
  if (tensorCount_ > in_.remaining() / kMinTensorInfoBytes) {
    return Invalid(fmt::format("tensor count {} does not fit in the {} bytes after the metadata",
                               tensorCount_, in_.remaining()));
  }
  file_->tensors_.reserve(std::min(tensorCount_, kMaxReserve));
  for (uint64_t i = 0; i < tensorCount_; ++i) {
    TensorInfo t;
    if (auto st = TensorInfoAt(t); !st) return st;
    file_->tensors_.push_back(std::move(t));
  }
  return {};
}

Status Parser::TensorInfoAt(TensorInfo& t) {
  auto name = in_.ReadString(kMaxTensorNameBytes, "tensor name");
  if (!name) return std::unexpected(name.error());
  if (name->empty()) return Invalid(fmt::format("empty tensor name at byte {}", in_.pos() - 8));
  t.name = std::move(*name);
  const std::string shown = Shown(t.name);
  auto nDims = in_.Read<uint32_t>("dimension count", t.name);
  if (!nDims) return std::unexpected(nDims.error());
  if (*nDims < 1 || *nDims > kMaxDims) {
    return Invalid(
        fmt::format("tensor {} has {} dimensions (1 to {} allowed)", shown, *nDims, kMaxDims));
  }
  uint64_t elements = 1;
  for (uint32_t d = 0; d < *nDims; ++d) {
    auto dim = in_.Read<uint64_t>("dimensions", t.name);
    if (!dim) return std::unexpected(dim.error());
    if (*dim == 0) return Invalid(fmt::format("tensor {} has a dimension of 0", shown));
    if (__builtin_mul_overflow(elements, *dim, &elements) || elements > INT64_MAX) {
      return Invalid(fmt::format("tensor {} has more elements than can be counted", shown));
    }
    t.dims.push_back(*dim);
  }
  auto type = in_.Read<uint32_t>("type", t.name);
  if (!type) return std::unexpected(type.error());
  const auto layout = LayoutOf(*type);
  if (!layout) {
    return Invalid(fmt::format("tensor {} has unsupported type {}", shown, TensorTypeName(*type)));
  }
  t.type = layout->type;
  if (t.dims[0] % layout->blockElements != 0) {
    return Invalid(
        fmt::format("tensor {} has rows of {} elements, not a multiple of the {} block "
                    "of {}",
                    shown, t.dims[0], layout->name, layout->blockElements));
  }
  uint64_t rowBytes = 0;
  if (__builtin_mul_overflow(t.dims[0] / layout->blockElements, uint64_t{layout->blockBytes},
                             &rowBytes) ||
      __builtin_mul_overflow(rowBytes, t.Rows(), &t.bytes)) {
    return Invalid(fmt::format("tensor {} has more bytes than can be counted", shown));
  }
  auto offset = in_.Read<uint64_t>("offset", t.name);
  if (!offset) return std::unexpected(offset.error());
  if (*offset % file_->alignment_ != 0) {
    return Invalid(fmt::format("tensor {} is at offset {}, not a multiple of the alignment {}",
                               shown, *offset, file_->alignment_));
  }
  t.offset = *offset;
  return {};
}

Status Parser::Layout() {
  const uint64_t a = file_->alignment_;
  const uint64_t dataStart = (in_.pos() + a - 1) / a * a;  // pos <= size < 2^63, a <= 2^31
  const uint64_t room = dataStart < bytes_.size() ? bytes_.size() - dataStart : 0;
  for (auto& t : file_->tensors_) {
    if (t.offset > room || t.bytes > room - t.offset) {
      return Invalid(fmt::format("tensor {} extends past the end of the file", Shown(t.name)));
    }
    t.data = bytes_.data() + dataStart + t.offset;
  }
  std::vector<uint32_t> byOffset(file_->tensors_.size());
  std::iota(byOffset.begin(), byOffset.end(), 0u);
  const auto& ts = file_->tensors_;
  std::sort(byOffset.begin(), byOffset.end(),
            [&](uint32_t x, uint32_t y) { return ts[x].offset < ts[y].offset; });
  for (size_t i = 1; i < byOffset.size(); ++i) {
    const auto& prev = ts[byOffset[i - 1]];
    const auto& cur = ts[byOffset[i]];
    if (prev.offset + prev.bytes > cur.offset) {  // both ends are within the file
      return Invalid(fmt::format("tensors {} and {} overlap", Shown(prev.name), Shown(cur.name)));
    }
  }
  return {};
}

Status Parser::Index() {
  auto& kvs = file_->kv_;
  auto& byKey = file_->kvByKey_;
  byKey.resize(kvs.size());
  std::iota(byKey.begin(), byKey.end(), 0u);
  std::sort(byKey.begin(), byKey.end(),
            [&](uint32_t x, uint32_t y) { return kvs[x].key < kvs[y].key; });
  for (size_t i = 1; i < byKey.size(); ++i) {
    if (kvs[byKey[i - 1]].key == kvs[byKey[i]].key) {
      return Invalid(fmt::format("duplicate metadata key {}", Shown(kvs[byKey[i]].key)));
    }
  }
  auto& ts = file_->tensors_;
  auto& byName = file_->tensorsByName_;
  byName.resize(ts.size());
  std::iota(byName.begin(), byName.end(), 0u);
  std::sort(byName.begin(), byName.end(),
            [&](uint32_t x, uint32_t y) { return ts[x].name < ts[y].name; });
  for (size_t i = 1; i < byName.size(); ++i) {
    if (ts[byName[i - 1]].name == ts[byName[i]].name) {
      return Invalid(fmt::format("duplicate tensor name {}", Shown(ts[byName[i]].name)));
    }
  }
  return {};
}

}  // namespace tw::gguf
