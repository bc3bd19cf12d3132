// ModelStore::BeginImport / FinishImport: a model file sent by a client, written to a temporary
// file as it arrives, checked, and published like a downloaded file.

#include <fmt/format.h>

#include <string>
#include <utility>

#include "internal/storage/model_file_facts.h"
#include "internal/storage/model_store.h"
#include "internal/storage/part_file.h"

namespace tw::storage {

ModelImport::ModelImport() = default;
ModelImport::~ModelImport() = default;

Status ModelImport::Write(std::string_view piece) {
  if (maxBytes_ > 0 && static_cast<int64_t>(piece.size()) > maxBytes_ - received_) {
    return Fail(fmt::format("the file exceeds the import limit of {} bytes", maxBytes_));
  }
  if (auto st = file_->Write(piece); !st) return st;
  digest_->Update(piece);
  received_ += static_cast<int64_t>(piece.size());
  return {};
}

Result<std::unique_ptr<ModelImport>> ModelStore::BeginImport(std::string_view name,
                                                             int64_t maxBytes) {
  auto stem = ModelStem(name);
  if (!stem) return Fail(stem.error());
  std::unique_ptr<ModelImport> imp(new ModelImport());
  imp->stem_ = std::move(*stem);
  imp->maxBytes_ = maxBytes;
  imp->file_ = std::make_unique<PartFile>();
  imp->digest_ = std::make_unique<Sha256>();
  const std::string fileName = imp->stem_ + ".gguf";
  if (auto st = imp->file_->Create(modelDir_, fileName); !st) {
    return Fail(Error::Wrap(
        fmt::format("failed creating target model file {}/{}", modelDir_, fileName), st.error()));
  }
  return imp;
}

Result<ModelPtr> ModelStore::FinishImport(std::unique_ptr<ModelImport> imp) {
  if (imp == nullptr) return Fail("no import");
  if (auto st = imp->file_->SyncAndClose(); !st) return Fail(st.error());
  auto checksum = imp->digest_->HexDigest();
  if (!checksum) return Fail(checksum.error());
  auto facts = DescribeModelFile(imp->file_->Path(), std::move(*checksum));
  if (!facts) return Fail(facts.error());
  if (facts->kind != ModelFileKind::GGUF) return Fail(std::string(kNotAGGUFFile));
  if (!facts->ggufError.empty()) return Fail(facts->ggufError);
  types::ModelManifest entry = TransferredEntry(imp->stem_);
  ApplyModelFileFacts(*facts, entry);
  const std::string name = entry.Name;
  if (auto st = publish(imp->stem_ + ".gguf", *imp->file_, std::move(entry)); !st) {
    return Fail(st.error());
  }
  ModelPtr m = GetModel(name);
  if (m == nullptr) return Fail(fmt::format("model {} not found", name));
  return m;
}

}  // namespace tw::storage
