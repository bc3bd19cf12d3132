/*
 * Holds model manifests in two in-memory maps and mirrors them to one JSON file. Startup runs in a
 * fixed order: seed the built-ins, decode the file over them, then recover interrupted work.
 * Changes go through putUnlocked or edit a map directly under mu_, and those that persist at once
 * release it before SaveManifests, which takes saveMu_ and then mu_ again through ListModels.
 * Taking saveMu_ while holding mu_ would invert that order. Failures travel back as Status or
 * Result values, with errno turned into text where the system call failed.
 */
#include "internal/storage/model_store.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>

#include "internal/base/files.h"
#include "internal/base/logger.h"
#include "internal/storage/builtin_models.h"
#include "pkg/types/json_records.h"

namespace tw::storage {
namespace {

// Copies the text at once, since strerror may reuse its buffer on a later call.
std::string ErrnoText(int err) { return std::strerror(err); }

using files::Fd;

// Reads until end of file instead of trusting a size taken beforehand, so a file that changes
// length is still read to its end. A 150000-byte file can arrive as 65536, 65536 and 18928 bytes,
// followed by the 0 that ends the loop. An interrupted read is retried and loses nothing already
// gathered.
Result<std::string> ReadWholeFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(fmt::format("open {}: {}", path, ErrnoText(errno)));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      return out;
    } else if (errno != EINTR) {
      return Fail(fmt::format("read {}: {}", path, ErrnoText(errno)));
    }
  }
}

// One write may accept only part of the data: if 4096 of 10000 bytes are taken, the view shrinks
// to the remaining 5904 and the loop goes on. An interrupted call retries the same remainder, and
// empty data makes no call.
Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(fmt::format("write {}: {}", path, ErrnoText(errno)));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Decodes a catalogue file: an array of manifests, or null. JSON null elements are skipped (they
// describe no entry). Any other fault fails the whole read.
Result<std::vector<types::ModelManifest>> DecodeCatalogue(std::string_view text) {
  auto parsed = types::ParseJSON(text);
  if (!parsed) return Fail(parsed.error());
  std::vector<types::ModelManifest> out;
  if (parsed->is_null()) return out;
  if (!parsed->is_array()) return Fail("json: catalogue is not an array");
  types::ReadErrors errs;
  const auto& arr = parsed->get_array();
  for (size_t i = 0; i < arr.size(); ++i) {
    if (arr[i].is_null()) continue;
    types::ModelManifest m;
    // The label uses the position in the file, not in the output: in [null, {...}] the second
    // element reports its faults under "[1]" although it becomes the first manifest.
    types::ReadValue(arr[i], m, errs, fmt::format("[{}]", i));
    out.push_back(std::move(m));
  }
  // Checked after the loop, so one faulty element discards the manifests already decoded and the
  // caller never gets a partial catalogue.
  if (!errs.ok()) return Fail(errs.first());
  return out;
}

}  // namespace

ModelStore::ModelStore(std::string modelDir, DownloadLimits limits)
    : modelDir_(std::move(modelDir)), limits_(limits), downloads_(limits.maxConcurrent) {}

Result<std::unique_ptr<ModelStore>> NewModelStore(std::string_view dir, DownloadLimits limits) {
  std::string cleaned = files::CleanPath(dir);
  if (auto st = files::MakeDirs(cleaned, 0755); !st) {
    return Fail(Error::Wrap("failed creating model directory", st.error()));
  }
  std::unique_ptr<ModelStore> store(new ModelStore(std::move(cleaned), limits));
  // Seeding must precede loading, because putUnlocked lets the later entry win and the file has to
  // override the built-ins. Recovery comes last, once the loaded entries are in place.
  store->seedDefaultModels();
  if (auto st = store->loadManifests(); !st) return Fail(st.error());
  store->recoverInterruptedWork();
  return store;
}

std::string ModelStore::ManifestPath() const {
  return modelDir_ + "/" + std::string(kManifestFileName);
}

void ModelStore::putUnlocked(ModelPtr entry) {
  // This reference points into the manifest, not into the pointer, so it stays valid when the
  // pointer is moved into the map below.
  const std::string& name = entry->Name;
  if (entry->Aliases) {
    for (const auto& alias : *entry->Aliases) aliases_[alias] = name;
  }
  models_[name] = std::move(entry);
}

void ModelStore::seedDefaultModels() {
  // No lock is taken: this runs during construction, before any other thread can reach the store.
  for (auto& m : BuiltinModels(types::Timestamp::Now())) {
    putUnlocked(std::make_shared<const types::ModelManifest>(std::move(m)));
  }
}

Status ModelStore::loadManifests() {
  auto text = ReadWholeFile(ManifestPath());
  // A failed read is not an error here; the store starts with just the seeded models.
  if (!text) return {};
  auto entries = DecodeCatalogue(*text);
  if (!entries) {
    // Nothing of the file is loaded, and the next save replaces it: keep its bytes first.
    auto copy = keepUndecodableCopy(*text);
    if (!copy) {
      return Fail(Error::Wrap(
          fmt::format("failed keeping a copy of undecodable catalogue {}", ManifestPath()),
          copy.error()));
    }
    log::Linef("[STORE] Catalogue {} could not be decoded ({}); loaded nothing, kept a copy at {}",
               ManifestPath(), entries.error().message(), *copy);
    return {};
  }
  std::unique_lock lock(mu_);
  // Entries go in by file order, so of two with the same name the later one remains.
  for (auto& m : *entries) {
    putUnlocked(std::make_shared<const types::ModelManifest>(std::move(m)));
  }
  return {};
}

// Returns only after the copy is written, synced and closed, because the caller treats success as
// leave to let a later save replace the original.
Result<std::string> ModelStore::keepUndecodableCopy(std::string_view content) {
  const std::string base =
      fmt::format("{}.bad-{}", ManifestPath(), static_cast<long long>(::time(nullptr)));
  // A second bad start within the same second gets a numbered name rather than replacing the
  // first copy.
  for (int n = 0; n < 100; ++n) {
    const std::string path = n == 0 ? base : fmt::format("{}-{}", base, n);
    // O_EXCL makes creation fail if the name is taken, so an existing copy is never opened for
    // writing. The names tried are the base, then base-1 up to base-99.
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (fd.get() < 0) {
      if (errno == EEXIST) continue;
      return Fail(fmt::format("open {}: {}", path, ErrnoText(errno)));
    }
    // Removes the partial copy so that it cannot pass for a complete one. The message is built
    // before this runs, so closing and unlinking cannot disturb the errno it reports.
    auto fail = [&](std::string message) -> Result<std::string> {
      fd.Close();
      ::unlink(path.c_str());
      return Fail(std::move(message));
    };
    if (auto st = WriteAll(fd.get(), content, path); !st) return fail(st.error().message());
    if (::fsync(fd.get()) != 0) return fail(fmt::format("sync {}: {}", path, ErrnoText(errno)));
    if (const int err = fd.Close(); err != 0) {
      return fail(fmt::format("close {}: {}", path, ErrnoText(err)));
    }
    return path;
  }
  return Fail(fmt::format("open {}-*: too many copies", base));
}

ModelPtr ModelStore::GetModel(std::string_view name) const {
  std::shared_lock lock(mu_);
  // After this, name views a string owned by aliases_, which is valid only while the shared lock
  // is held.
  if (auto a = aliases_.find(name); a != aliases_.end()) name = a->second;
  auto it = models_.find(name);
  return it == models_.end() ? nullptr : it->second;
}

std::vector<ModelPtr> ModelStore::ListModels() const {
  std::shared_lock lock(mu_);
  std::vector<ModelPtr> out;
  out.reserve(models_.size());
  for (const auto& [name, entry] : models_) out.push_back(entry);
  return out;
}

Status ModelStore::AddModel(types::ModelManifest entry) {
  auto ptr = std::make_shared<const types::ModelManifest>(std::move(entry));
  {
    std::unique_lock lock(mu_);
    putUnlocked(std::move(ptr));
  }
  return SaveManifests();
}

Status ModelStore::RemoveModel(std::string_view name) {
  {
    std::unique_lock lock(mu_);
    auto it = models_.find(name);
    if (it == models_.end()) return Fail(fmt::format("model {} not found", name));
    // Taking the pointer out before the erase keeps the manifest alive, so its alias list can
    // still be walked.
    ModelPtr removed = std::move(it->second);
    models_.erase(it);
    if (removed->Aliases) {
      for (const auto& alias : *removed->Aliases) {
        if (auto a = aliases_.find(alias); a != aliases_.end()) aliases_.erase(a);
      }
    }
  }
  return SaveManifests();
}

Status ModelStore::AddBenchmarkResult(std::string_view name, types::BenchmarkResult result) {
  std::unique_lock lock(mu_);
  auto it = models_.find(name);
  if (it == models_.end()) return Fail(fmt::format("model {} not found", name));
  // Copy on write: holders of the previous snapshot keep reading it undisturbed.
  auto updated = std::make_shared<types::ModelManifest>(*it->second);
  if (!updated->BenchmarkHistory) updated->BenchmarkHistory.emplace();
  updated->BenchmarkHistory->push_back(std::move(result));
  it->second = std::move(updated);
  return {};
}

// mu_ is held only while ListModels copies the pointers. Encoding and disk writes then work on
// immutable manifests, so readers and changes to the catalogue are not held up.
Status ModelStore::SaveManifests() {
  std::lock_guard saveLock(saveMu_);
  std::vector<ModelPtr> snapshot = ListModels();

  types::JsonWriter w(types::JsonForm::kIndented);
  if (snapshot.empty()) {
    // DecodeCatalogue reads null back as an empty list, so an emptied catalogue still loads.
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& m : snapshot) types::Write(w, *m);
    w.EndArray();
  }
  // Tested before anything is written, so a value that cannot be encoded leaves the existing file
  // as it was.
  if (!w.ok()) return Fail("json: unsupported value: non-finite float");
  return writeFileAtomically(w.Finish());
}

Status ModelStore::writeFileAtomically(const std::string& content) {
  files::AtomicWriteOptions options;
  // With process id 1234, the first save uses .manifests.json.tmp-1234-1 and the next ends in -2.
  // The id keeps processes apart and the counter keeps saves apart.
  options.tempPath = fmt::format("{}/.{}.tmp-{}-{}", modelDir_, kManifestFileName,
                                 static_cast<long>(::getpid()), ++tempCounter_);
  return files::WriteFileAtomically(ManifestPath(), content, options);
}

Status ModelStore::ImportPackage(std::string_view path) {
  const std::string p(path);
  auto text = ReadWholeFile(p);
  if (!text) return Fail(text.error());
  auto parsed = types::ParseJSON(*text);
  if (!parsed) return Fail(Error::Wrap(fmt::format("invalid model package {}", p), parsed.error()));
  if (!parsed->is_object()) {
    return Fail(fmt::format("invalid model package {}: not a manifest object", p));
  }
  types::ModelManifest m;
  if (auto st = types::FromJSONValue(*parsed, m); !st) {
    return Fail(Error::Wrap(fmt::format("invalid model package {}", p), st.error()));
  }
  auto stem = ModelStem(m.Name);
  // The name must equal its own stem, so "org/model" is refused rather than shortened to "model".
  // The failure test comes first because a failed result has no stem to compare.
  if (!stem || *stem != m.Name) {
    return Fail(fmt::format("invalid model package {}: invalid model name \"{}\"", p, m.Name));
  }
  return AddModel(std::move(m));
}

}  // namespace tw::storage
