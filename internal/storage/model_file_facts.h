#pragma once
// What the catalogue records of a weights file: DescribeModelFile reads a file once and gives
// the entry fields that come from it; ApplyModelFileFacts puts them into an entry.
//
// A GGUF file fills everything: the GGUF metadata, Size, Quantization (the file type's name),
// Architecture, ContextWindow, VRAMRequiredMB, Capabilities and ChecksumSHA256. A file of any
// other kind gives only its size and checksum, so its entry keeps whatever fixed fields the
// caller gave it.
//
// Used for every file that enters the catalogue: pulled by URL, converted from a hub
// repository, downloaded from a hub as GGUF, or imported.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "pkg/types/records.h"

namespace tw::storage {

// How a file starts.
enum class ModelFileKind {
  GGUF,         // the GGUF magic
  Safetensors,  // an 8-byte little-endian header length followed by a JSON object
  Unknown,      // anything else: not a model this server can run
};

// The context at which VRAMRequiredMB counts the KV cache (capped by the model's own context).
inline constexpr int64_t kVRAMEstimateContext = 4096;

struct ModelFileFacts {
  ModelFileKind kind = ModelFileKind::Unknown;
  int64_t size = 0;            // bytes of the file
  std::string checksumSHA256;  // lower-case hex of the whole file
  // A file with the GGUF magic that the reader refuses: its "invalid model file: <what>". Such a
  // file gets no fields from its content (a load of it fails with the same message).
  std::string ggufError;
  // The rest only for a GGUF file that parses.
  types::GGUFMetadata gguf;
  std::string quantization;   // general.file_type's name ("Q8_0"), else the main tensor type's
  std::string architecture;   // general.architecture
  int64_t contextWindow = 0;  // <arch>.context_length
  // Weights plus an F16 KV cache of min(context, kVRAMEstimateContext) tokens, in MiB rounded up.
  int64_t vramRequiredMB = 0;
  // {"embeddings"} for an embedding model (an encoder architecture or a file naming a pooling
  // type), else {"general"}.
  std::vector<types::ModelCapability> capabilities;
};

// Reads the file at `path`. `knownChecksum`, when given, is used instead of hashing the file
// again (a download that hashed the bytes as it wrote them). Fails only when the file cannot be
// opened or read ("failed reading model file <path>: <cause>"); a GGUF file that does not parse
// is described with ggufError. Never runs the model.
Result<ModelFileFacts> DescribeModelFile(const std::string& path,
                                         std::optional<std::string> knownChecksum = std::nullopt);

// Sets entry.Size and entry.ChecksumSHA256 from `facts`; for a GGUF file that parses also GGUF,
// Quantization, Architecture, ContextWindow, VRAMRequiredMB and Capabilities. Other fields
// (name, tag, backend, aliases, times, ...) are left as they are.
void ApplyModelFileFacts(const ModelFileFacts& facts, types::ModelManifest& entry);

// The kind of file `head` (the file's first bytes, at least 9 to tell safetensors) starts.
ModelFileKind ClassifyModelFileHead(std::string_view head);

}  // namespace tw::storage
