// ModelStore::PublishModelFile: puts a finished weights file in place and registers its entry.

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <utility>

#include "internal/base/files.h"
#include "internal/storage/model_store.h"

namespace tw::storage {

std::string ModelStore::PartPathFor(std::string_view stem) {
  thread_local std::mt19937_64 rng{std::random_device{}() ^ static_cast<uint64_t>(::getpid())
                                                                << 32};
  return fmt::format("{}/.{}.gguf.part-{:016x}", modelDir_, stem, rng());
}

Status ModelStore::PublishModelFile(const std::string& partPath, types::ModelManifest entry) {
  const std::string fileName = entry.Name + ".gguf";
  const std::string target = modelDir_ + "/" + fileName;
  auto failed = [&](const Error& cause) {
    ::unlink(partPath.c_str());
    return Fail(Error::Wrap(fmt::format("failed creating target model file {}", target), cause));
  };

  // Rename and registration happen together, so that of two concurrent publications of one name
  // the file on disk and the catalogue entry come from the same one. The intent written first
  // lets a restart finish the registration if the process dies between rename and save.
  std::lock_guard publishLock(publishMu_);
  if (auto st = writePublishIntent(fileName, partPath, entry); !st) return failed(st.error());
  if (::rename(partPath.c_str(), target.c_str()) != 0) {
    const Error cause(fmt::format("rename {} {}: {}", partPath, target, std::strerror(errno)));
    clearPublishIntent(fileName);
    return failed(cause);
  }
  // Make the rename durable; a failure here still leaves a whole file in place.
  if (files::Fd dir(::open(modelDir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir.valid()) {
    ::fsync(dir.get());
  }
  Status added = AddModel(std::move(entry));
  // A failed save keeps the intent, so the next start registers the entry with its file.
  if (added) clearPublishIntent(fileName);
  return added;
}

}  // namespace tw::storage
