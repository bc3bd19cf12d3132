#include "internal/hub/safetensors.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <boost/json.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>

#include "internal/base/files.h"
#include "internal/hub/hf_config.h"

namespace tw::hub {
namespace json = boost::json;
namespace {

constexpr size_t kMaxRank = 16;
constexpr size_t kMaxIndexBytes = 64u << 20;

struct DTypeInfo {
  SafetensorsDType type;
  std::string_view name;
  uint32_t bytes;
};
constexpr DTypeInfo kDTypes[] = {
    {SafetensorsDType::F64, "F64", 8},         {SafetensorsDType::F32, "F32", 4},
    {SafetensorsDType::F16, "F16", 2},         {SafetensorsDType::BF16, "BF16", 2},
    {SafetensorsDType::I64, "I64", 8},         {SafetensorsDType::I32, "I32", 4},
    {SafetensorsDType::I16, "I16", 2},         {SafetensorsDType::I8, "I8", 1},
    {SafetensorsDType::U64, "U64", 8},         {SafetensorsDType::U32, "U32", 4},
    {SafetensorsDType::U16, "U16", 2},         {SafetensorsDType::U8, "U8", 1},
    {SafetensorsDType::BOOL, "BOOL", 1},       {SafetensorsDType::F8_E4M3, "F8_E4M3", 1},
    {SafetensorsDType::F8_E5M2, "F8_E5M2", 1},
};

std::unexpected<Error> invalid(const std::string& what) {
  return Fail("invalid safetensors file: " + what);
}

// A non-negative integer JSON value.
bool asU64(const json::value& v, uint64_t& out) {
  if (v.is_uint64()) {
    out = v.get_uint64();
    return true;
  }
  if (v.is_int64() && v.get_int64() >= 0) {
    out = static_cast<uint64_t>(v.get_int64());
    return true;
  }
  return false;
}

}  // namespace

std::string_view DTypeName(SafetensorsDType t) {
  for (const auto& d : kDTypes) {
    if (d.type == t) return d.name;
  }
  return "?";
}

uint32_t DTypeBytes(SafetensorsDType t) {
  for (const auto& d : kDTypes) {
    if (d.type == t) return d.bytes;
  }
  return 0;
}

uint64_t SafetensorsTensor::Elements() const {
  uint64_t n = 1;
  for (uint64_t d : shape) n *= d;  // validated not to overflow when parsed
  return n;
}

SafetensorsFile::~SafetensorsFile() {
  if (mapping_ != nullptr) ::munmap(mapping_, mappingSize_);
}

Result<std::shared_ptr<const SafetensorsFile>> SafetensorsFile::Parse(
    std::span<const uint8_t> bytes) {
  auto f = parse(bytes);
  if (!f) return std::unexpected(std::move(f.error()));
  return std::shared_ptr<const SafetensorsFile>(std::move(*f));
}

Result<std::shared_ptr<SafetensorsFile>> SafetensorsFile::parse(std::span<const uint8_t> bytes) {
  if (bytes.size() < 8) return invalid("shorter than its 8-byte header length");
  uint64_t headerLen = 0;
  for (int i = 7; i >= 0; --i) headerLen = (headerLen << 8) | bytes[static_cast<size_t>(i)];
  if (headerLen > kMaxSafetensorsHeaderBytes) {
    return invalid("header length " + std::to_string(headerLen) + " exceeds the limit of " +
                   std::to_string(kMaxSafetensorsHeaderBytes) + " bytes");
  }
  if (headerLen > bytes.size() - 8) {
    return invalid("header length " + std::to_string(headerLen) + " exceeds the file (" +
                   std::to_string(bytes.size()) + " bytes)");
  }
  if (headerLen < 2 || bytes[8] != '{') return invalid("header is not a JSON object");
  const std::string_view headerText(reinterpret_cast<const char*>(bytes.data() + 8),
                                    static_cast<size_t>(headerLen));
  boost::system::error_code ec;
  json::parse_options opts;
  opts.max_depth = 8;
  json::value header = json::parse(headerText, ec, {}, opts);
  if (ec) return invalid("header is not valid JSON: " + ec.message());
  if (!header.is_object()) return invalid("header is not a JSON object");

  const std::span<const uint8_t> data = bytes.subspan(8 + static_cast<size_t>(headerLen));
  std::shared_ptr<SafetensorsFile> file(new SafetensorsFile());
  struct Range {
    uint64_t begin, end;
    size_t index;
  };
  std::vector<Range> ranges;
  for (const auto& [key, value] : header.as_object()) {
    const std::string name(key);
    if (name == "__metadata__") {
      if (!value.is_object()) return invalid("__metadata__ is not an object");
      for (const auto& [mk, mv] : value.as_object()) {
        if (!mv.is_string())
          return invalid("__metadata__ value of " + std::string(mk) + " is not a string");
        file->metadata_[std::string(mk)] = std::string(mv.as_string());
      }
      continue;
    }
    if (name.empty()) return invalid("a tensor has an empty name");
    if (!value.is_object()) return invalid("tensor " + name + " is not an object");
    const json::object& o = value.as_object();
    const json::value* dt = o.if_contains("dtype");
    const json::value* shape = o.if_contains("shape");
    const json::value* offsets = o.if_contains("data_offsets");
    if (dt == nullptr || !dt->is_string())
      return invalid("tensor " + name + " has no dtype string");
    if (shape == nullptr || !shape->is_array())
      return invalid("tensor " + name + " has no shape array");
    if (offsets == nullptr || !offsets->is_array() || offsets->as_array().size() != 2) {
      return invalid("tensor " + name + " has no [begin, end] data_offsets");
    }
    SafetensorsTensor t;
    t.name = name;
    const DTypeInfo* info = nullptr;
    for (const auto& d : kDTypes) {
      if (d.name == dt->as_string()) info = &d;
    }
    if (info == nullptr) {
      return invalid("tensor " + name + " has unknown dtype " + std::string(dt->as_string()));
    }
    t.dtype = info->type;
    if (shape->as_array().size() > kMaxRank) {
      return invalid("tensor " + name + " has more than " + std::to_string(kMaxRank) +
                     " dimensions");
    }
    uint64_t elements = 1;
    for (const json::value& d : shape->as_array()) {
      uint64_t n = 0;
      if (!asU64(d, n))
        return invalid("tensor " + name + " has a dimension that is not a non-negative integer");
      if (__builtin_mul_overflow(elements, n, &elements)) {
        return invalid("tensor " + name + " has an element count that overflows");
      }
      t.shape.push_back(n);
    }
    uint64_t byteSize = 0;
    if (__builtin_mul_overflow(elements, static_cast<uint64_t>(info->bytes), &byteSize)) {
      return invalid("tensor " + name + " has a byte size that overflows");
    }
    uint64_t begin = 0, end = 0;
    if (!asU64(offsets->as_array()[0], begin) || !asU64(offsets->as_array()[1], end)) {
      return invalid("tensor " + name + " has data_offsets that are not non-negative integers");
    }
    if (begin > end) return invalid("tensor " + name + " has data_offsets begin > end");
    if (end > data.size()) {
      return invalid("tensor " + name + " data [" + std::to_string(begin) + ", " +
                     std::to_string(end) + ") exceeds the data section (" +
                     std::to_string(data.size()) + " bytes)");
    }
    if (end - begin != byteSize) {
      return invalid("tensor " + name + " has " + std::to_string(end - begin) +
                     " bytes, its shape and dtype need " + std::to_string(byteSize));
    }
    t.data = data.subspan(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
    ranges.push_back({begin, end, file->tensors_.size()});
    file->tensors_.push_back(std::move(t));
  }
  std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) {
    return a.begin != b.begin ? a.begin < b.begin : a.end < b.end;
  });
  uint64_t covered = 0;
  for (const Range& r : ranges) {
    const std::string& name = file->tensors_[r.index].name;
    if (r.begin < covered) return invalid("tensor " + name + " overlaps another tensor's data");
    if (r.begin > covered) return invalid("a hole in the data section before tensor " + name);
    covered = r.end;
  }
  if (covered != data.size()) {
    return invalid("the data section has " + std::to_string(data.size() - covered) +
                   " bytes that no tensor uses");
  }
  for (size_t i = 0; i < file->tensors_.size(); ++i) {
    if (!file->byName_.emplace(file->tensors_[i].name, i).second) {
      return invalid("tensor " + file->tensors_[i].name + " occurs twice");
    }
  }
  return file;
}

Result<std::shared_ptr<const SafetensorsFile>> SafetensorsFile::Open(const std::string& path) {
  files::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Fail("open " + path + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail("stat " + path + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return Fail(path + ": not a regular file");
  const size_t size = static_cast<size_t>(st.st_size);
  if (size == 0) return Fail(Error::Wrap(path, Error("invalid safetensors file: empty")));
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
  if (map == MAP_FAILED) return Fail("mmap " + path + ": " + std::strerror(errno));
  auto parsed = parse({static_cast<const uint8_t*>(map), size});
  if (!parsed) {
    ::munmap(map, size);
    return Fail(Error::Wrap(path, std::move(parsed.error())));
  }
  (*parsed)->mapping_ = map;
  (*parsed)->mappingSize_ = size;
  return std::shared_ptr<const SafetensorsFile>(std::move(*parsed));
}

const SafetensorsTensor* SafetensorsFile::Find(std::string_view name) const {
  auto it = byName_.find(name);
  return it == byName_.end() ? nullptr : &tensors_[it->second];
}

Result<SafetensorsModel> SafetensorsModel::Open(const std::string& dir) {
  SafetensorsModel model;
  const std::string single = dir + "/model.safetensors";
  const std::string indexPath = dir + "/model.safetensors.index.json";
  struct stat st {};
  if (::stat(indexPath.c_str(), &st) == 0) {
    auto text = ReadFileBounded(indexPath, kMaxIndexBytes);
    if (!text) return std::unexpected(std::move(text.error()));
    boost::system::error_code ec;
    json::value index = json::parse(*text, ec);
    const json::object* weightMap = nullptr;
    if (!ec && index.is_object()) {
      if (const json::value* wm = index.as_object().if_contains("weight_map");
          wm && wm->is_object()) {
        weightMap = &wm->as_object();
      }
    }
    if (weightMap == nullptr)
      return Fail(indexPath + ": not a JSON object with a weight_map object");
    std::map<std::string, size_t> shardIndex;
    std::vector<std::pair<std::string, size_t>> wanted;
    for (const auto& [tensor, shardValue] : *weightMap) {
      if (!shardValue.is_string())
        return Fail(indexPath + ": shard of " + std::string(tensor) + " is not a string");
      const std::string shard(shardValue.as_string());
      if (shard.empty() || shard.find('/') != std::string::npos || shard == "." || shard == "..") {
        return Fail(indexPath + ": shard name " + shard + " is not a file name in the folder");
      }
      auto [it, added] = shardIndex.emplace(shard, model.files_.size());
      if (added) {
        auto f = SafetensorsFile::Open(dir + "/" + shard);
        if (!f) return std::unexpected(std::move(f.error()));
        model.files_.push_back(std::move(*f));
      }
      wanted.emplace_back(std::string(tensor), it->second);
    }
    for (const auto& [tensor, fileIndex] : wanted) {
      const SafetensorsTensor* t = model.files_[fileIndex]->Find(tensor);
      if (t == nullptr) return Fail(indexPath + ": tensor " + tensor + " is not in its shard");
      model.byName_.emplace(tensor, t);
    }
    // Tensors a shard holds beyond the index are kept too, unless they clash.
    for (const auto& f : model.files_) {
      for (const auto& t : f->tensors()) {
        auto [it, added] = model.byName_.emplace(t.name, &t);
        if (!added && it->second != &t)
          return Fail(indexPath + ": tensor " + t.name + " is in two shards");
      }
    }
  } else {
    auto f = SafetensorsFile::Open(single);
    if (!f) return std::unexpected(std::move(f.error()));
    model.files_.push_back(std::move(*f));
    for (const auto& t : model.files_[0]->tensors()) model.byName_.emplace(t.name, &t);
  }
  for (const auto& [name, t] : model.byName_) model.tensors_.push_back(t);
  return model;
}

const SafetensorsTensor* SafetensorsModel::Find(std::string_view name) const {
  auto it = byName_.find(name);
  return it == byName_.end() ? nullptr : it->second;
}

float HalfToFloat(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
  uint32_t exp = (h >> 10) & 0x1fu;
  uint32_t mant = h & 0x3ffu;
  uint32_t bits = 0;
  if (exp == 0x1f) {
    bits = sign | 0x7f800000u | (mant << 13);
  } else if (exp != 0) {
    bits = sign | ((exp + 112) << 23) | (mant << 13);
  } else if (mant != 0) {
    // Subnormal: normalise the mantissa.
    int e = -1;
    do {
      ++e;
      mant <<= 1;
    } while ((mant & 0x400u) == 0);
    bits = sign | (static_cast<uint32_t>(112 - e) << 23) | ((mant & 0x3ffu) << 13);
  } else {
    bits = sign;
  }
  return std::bit_cast<float>(bits);
}

void ReleasePages(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return;
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<uintptr_t>(bytes.data()) / page * page;
  const auto end = reinterpret_cast<uintptr_t>(bytes.data()) + bytes.size();
  // Advice only: a failure leaves the pages in memory, which is harmless.
  ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

float BFloat16ToFloat(uint16_t b) { return std::bit_cast<float>(static_cast<uint32_t>(b) << 16); }

Status ReadAsFloat(const SafetensorsTensor& t, std::span<float> out) {
  if (out.size() != t.Elements()) {
    return Fail("tensor " + t.name + ": " + std::to_string(t.Elements()) + " elements, asked for " +
                std::to_string(out.size()));
  }
  return ReadAsFloat(t, 0, out);
}

Status ReadAsFloat(const SafetensorsTensor& t, uint64_t first, std::span<float> out) {
  const uint64_t total = t.Elements();
  const uint64_t n = out.size();
  if (first > total || n > total - first) {
    return Fail("tensor " + t.name + ": elements [" + std::to_string(first) + ", " +
                std::to_string(first + n) + ") are outside its " + std::to_string(total));
  }
  if (t.dtype != SafetensorsDType::F32 && t.dtype != SafetensorsDType::F16 &&
      t.dtype != SafetensorsDType::BF16) {
    return Fail("tensor " + t.name + " has dtype " + std::string(DTypeName(t.dtype)) +
                "; only F32, F16 and BF16 are read");
  }
  if (n == 0) return {};  // an empty tensor's data (and `out`) may be a null pointer
  const uint8_t* p = t.data.data() + first * DTypeBytes(t.dtype);
  switch (t.dtype) {
    case SafetensorsDType::F32:
      std::memcpy(out.data(), p, n * 4);
      return {};
    case SafetensorsDType::F16:
      for (uint64_t i = 0; i < n; ++i) {
        out[i] = HalfToFloat(static_cast<uint16_t>(p[2 * i] | (p[2 * i + 1] << 8)));
      }
      return {};
    case SafetensorsDType::BF16:
      for (uint64_t i = 0; i < n; ++i) {
        out[i] = BFloat16ToFloat(static_cast<uint16_t>(p[2 * i] | (p[2 * i + 1] << 8)));
      }
      return {};
    default:
      return {};  // excluded above
  }
}

}  // namespace tw::hub
