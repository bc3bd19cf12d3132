#include "internal/storage/model_file_facts.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "internal/base/files.h"
#include "internal/gguf/gguf.h"
#include "internal/storage/sha256.h"

namespace tw::storage {
namespace {

constexpr size_t kHashBuffer = 1 << 20;

// Encoder architectures: they embed text and never chat.
constexpr std::string_view kEmbeddingArchitectures[] = {"bert", "nomic-bert", "jina-bert-v2",
                                                        "t5encoder"};

std::unexpected<Error> ReadFailure(const std::string& path, int err) {
  return Fail(fmt::format("failed reading model file {}: {}", path, std::strerror(err)));
}

struct Scan {
  int64_t size = 0;
  std::string head;  // the first bytes, up to 16
  std::string checksum;
};

// Reads the file once: its size, its first bytes and (unless known) its SHA-256.
Result<Scan> ScanFile(const std::string& path, bool hash) {
  files::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return ReadFailure(path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return ReadFailure(path, errno);
  if (!S_ISREG(st.st_mode))
    return Fail(fmt::format("failed reading model file {}: not a file", path));
  Scan scan;
  Sha256 digest;
  std::vector<char> buffer(hash ? kHashBuffer : 16);
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ReadFailure(path, errno);
    }
    if (n == 0) break;
    const std::string_view piece(buffer.data(), static_cast<size_t>(n));
    if (scan.head.size() < 16) scan.head.append(piece.substr(0, 16 - scan.head.size()));
    scan.size += n;
    if (!hash) {
      if (scan.head.size() >= 16) break;
      continue;
    }
    digest.Update(piece);
  }
  if (!hash) {
    scan.size = st.st_size;
    return scan;
  }
  auto hex = digest.HexDigest();
  if (!hex) return std::unexpected(std::move(hex.error()));
  scan.checksum = std::move(*hex);
  return scan;
}

bool IsEmbeddingModel(const gguf::File& file, const std::string& arch) {
  if (std::ranges::find(kEmbeddingArchitectures, arch) != std::end(kEmbeddingArchitectures)) {
    return true;
  }
  return file.Find(file.ArchKey("pooling_type")) != nullptr;
}

// Bytes of an F16 KV cache of `tokens` tokens; 0 when the file lacks the figures. Computed in
// floating point so that hostile figures cannot overflow.
double KVCacheBytes(const gguf::File& file, double tokens) {
  const auto layers = file.GetUInt(file.ArchKey("block_count")).value_or(0);
  const auto heads = file.GetUInt(file.ArchKey("attention.head_count")).value_or(0);
  const auto kvHeads = file.GetUInt(file.ArchKey("attention.head_count_kv")).value_or(heads);
  const auto embedding = file.GetUInt(file.ArchKey("embedding_length")).value_or(0);
  if (heads == 0) return 0;
  const double headDim = static_cast<double>(embedding) / static_cast<double>(heads);
  const double keyDim =
      static_cast<double>(file.GetUInt(file.ArchKey("attention.key_length")).value_or(0));
  const double valueDim =
      static_cast<double>(file.GetUInt(file.ArchKey("attention.value_length")).value_or(0));
  const double perToken = static_cast<double>(kvHeads) *
                          ((keyDim > 0 ? keyDim : headDim) + (valueDim > 0 ? valueDim : headDim));
  return static_cast<double>(layers) * perToken * tokens * 2.0;
}

int64_t RoundUpMiB(double bytes) {
  const double mib = std::ceil(bytes / (1024.0 * 1024.0));
  if (!(mib < static_cast<double>(std::numeric_limits<int64_t>::max()))) {
    return std::numeric_limits<int64_t>::max();
  }
  return static_cast<int64_t>(mib);
}

}  // namespace

ModelFileKind ClassifyModelFileHead(std::string_view head) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(head.data());
  if (gguf::HasMagic({bytes, head.size()})) return ModelFileKind::GGUF;
  if (head.size() >= 9 && head[8] == '{') {
    uint64_t headerLength = 0;
    for (int i = 7; i >= 0; --i) headerLength = headerLength << 8 | bytes[i];
    if (headerLength >= 2) return ModelFileKind::Safetensors;
  }
  return ModelFileKind::Unknown;
}

Result<ModelFileFacts> DescribeModelFile(const std::string& path,
                                         std::optional<std::string> knownChecksum) {
  auto scan = ScanFile(path, !knownChecksum.has_value());
  if (!scan) return std::unexpected(std::move(scan.error()));
  ModelFileFacts facts;
  facts.kind = ClassifyModelFileHead(scan->head);
  facts.size = scan->size;
  facts.checksumSHA256 = knownChecksum ? std::move(*knownChecksum) : std::move(scan->checksum);
  if (facts.kind != ModelFileKind::GGUF) return facts;

  auto opened = gguf::File::Open(path);
  if (!opened) {
    facts.ggufError = opened.error().message();
    return facts;
  }
  const gguf::File& file = **opened;
  const gguf::Summary s = gguf::Summarize(file);

  types::GGUFMetadata& g = facts.gguf;
  g.Magic = s.magic;
  g.Version = s.version;
  g.TensorCount = s.tensorCount;
  g.MetadataKVCount = s.kvCount;
  g.Architecture = s.architecture;
  g.ContextLength = s.contextLength;
  g.EmbeddingLen = s.embeddingLength;
  g.BlockCount = s.blockCount;
  g.VocabSize = s.vocabSize;
  types::StringMap kv;
  if (!s.name.empty()) kv.emplace("general.name", s.name);
  if (!s.fileType.empty()) kv.emplace("general.file_type", s.fileType);
  kv.emplace("general.parameter_count", std::to_string(s.parameterCount));
  g.KV = std::move(kv);

  facts.quantization = s.fileType;
  facts.architecture = s.architecture;
  facts.contextWindow = static_cast<int64_t>(
      std::min<uint64_t>(s.contextLength, std::numeric_limits<int64_t>::max()));

  double weights = 0;
  for (const auto& t : file.tensors()) weights += static_cast<double>(t.bytes);
  const bool embedding = IsEmbeddingModel(file, s.architecture);
  double cache = 0;
  if (!embedding) {
    const double tokens = static_cast<double>(
        s.contextLength == 0 ? kVRAMEstimateContext
                             : std::min<uint64_t>(s.contextLength, kVRAMEstimateContext));
    cache = KVCacheBytes(file, tokens);
  }
  facts.vramRequiredMB = RoundUpMiB(weights + cache);
  facts.capabilities = {embedding ? "embeddings" : "general"};
  return facts;
}

void ApplyModelFileFacts(const ModelFileFacts& facts, types::ModelManifest& entry) {
  entry.Size = facts.size;
  entry.ChecksumSHA256 = facts.checksumSHA256;
  if (facts.kind != ModelFileKind::GGUF || !facts.ggufError.empty()) return;
  entry.GGUF = facts.gguf;
  entry.Quantization = facts.quantization;
  entry.Architecture = facts.architecture;
  entry.ContextWindow = facts.contextWindow;
  entry.VRAMRequiredMB = facts.vramRequiredMB;
  entry.Capabilities.emplace(facts.capabilities);
}

}  // namespace tw::storage
