#include "internal/storage/model_store.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>

#include "internal/base/logger.h"
#include "internal/storage/builtin_models.h"
#include "pkg/types/json_records.h"

namespace tw::storage {
namespace {

std::string ErrnoText(int err) { return std::strerror(err); }

// Owns a file descriptor.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now; returns the close error text, or "" on success.
  std::string reset() {
    if (fd_ < 0) return "";
    int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0 ? "" : ErrnoText(errno);
  }

 private:
  int fd_;
};

// Creates `path` (already cleaned) and every missing parent with mode 0755.
Status MakeDirAll(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(fmt::format("mkdir {}: not a directory", path));
  }
  const size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto st = MakeDirAll(path.substr(0, slash)); !st) return st;
  }
  if (::mkdir(path.c_str(), 0755) != 0) {
    const int err = errno;
    // Someone else may have created it in the meantime.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(fmt::format("mkdir {}: {}", path, ErrnoText(err)));
  }
  return {};
}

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
    types::ReadValue(arr[i], m, errs, fmt::format("[{}]", i));
    out.push_back(std::move(m));
  }
  if (!errs.ok()) return Fail(errs.first());
  return out;
}

}  // namespace

ModelStore::ModelStore(std::string modelDir, DownloadLimits limits)
    : modelDir_(std::move(modelDir)), limits_(limits), downloads_(limits.maxConcurrent) {}

Result<std::unique_ptr<ModelStore>> NewModelStore(std::string_view dir, DownloadLimits limits) {
  std::string cleaned = CleanPath(dir);
  if (auto st = MakeDirAll(cleaned); !st) {
    return Fail(Error::Wrap("failed creating model directory", st.error()));
  }
  std::unique_ptr<ModelStore> store(new ModelStore(std::move(cleaned), limits));
  store->seedDefaultModels();
  if (auto st = store->loadManifests(); !st) return Fail(st.error());
  store->recoverInterruptedWork();
  return store;
}

std::string ModelStore::ManifestPath() const {
  return modelDir_ + "/" + std::string(kManifestFileName);
}

void ModelStore::putUnlocked(ModelPtr entry) {
  const std::string& name = entry->Name;
  if (entry->Aliases) {
    for (const auto& alias : *entry->Aliases) aliases_[alias] = name;
  }
  models_[name] = std::move(entry);
}

void ModelStore::seedDefaultModels() {
  for (auto& m : BuiltinModels(types::Timestamp::Now())) {
    putUnlocked(std::make_shared<const types::ModelManifest>(std::move(m)));
  }
}

Status ModelStore::loadManifests() {
  auto text = ReadWholeFile(ManifestPath());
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
    log::Printf("[STORE] Catalogue {} could not be decoded ({}); loaded nothing, kept a copy at {}",
                ManifestPath(), entries.error().message(), *copy);
    return {};
  }
  std::unique_lock lock(mu_);
  for (auto& m : *entries) {
    putUnlocked(std::make_shared<const types::ModelManifest>(std::move(m)));
  }
  return {};
}

Result<std::string> ModelStore::keepUndecodableCopy(std::string_view content) {
  const std::string base =
      fmt::format("{}.bad-{}", ManifestPath(), static_cast<long long>(::time(nullptr)));
  // A second bad start within the same second gets a numbered name rather than replacing the
  // first copy.
  for (int n = 0; n < 100; ++n) {
    const std::string path = n == 0 ? base : fmt::format("{}-{}", base, n);
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (fd.get() < 0) {
      if (errno == EEXIST) continue;
      return Fail(fmt::format("open {}: {}", path, ErrnoText(errno)));
    }
    auto fail = [&](std::string message) -> Result<std::string> {
      fd.reset();
      ::unlink(path.c_str());
      return Fail(std::move(message));
    };
    if (auto st = WriteAll(fd.get(), content, path); !st) return fail(st.error().message());
    if (::fsync(fd.get()) != 0) return fail(fmt::format("sync {}: {}", path, ErrnoText(errno)));
    if (std::string err = fd.reset(); !err.empty()) {
      return fail(fmt::format("close {}: {}", path, err));
    }
    return path;
  }
  return Fail(fmt::format("open {}-*: too many copies", base));
}

ModelPtr ModelStore::GetModel(std::string_view name) const {
  std::shared_lock lock(mu_);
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

Status ModelStore::SaveManifests() {
  std::lock_guard saveLock(saveMu_);
  std::vector<ModelPtr> snapshot = ListModels();

  types::JsonWriter w(types::JsonForm::kIndented);
  if (snapshot.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& m : snapshot) types::Write(w, *m);
    w.EndArray();
  }
  if (!w.ok()) return Fail("json: unsupported value: non-finite float");
  return writeFileAtomically(w.Finish());
}

Status ModelStore::writeFileAtomically(const std::string& content) {
  const std::string target = ManifestPath();
  const std::string tmp = fmt::format("{}/.{}.tmp-{}-{}", modelDir_, kManifestFileName,
                                      static_cast<long>(::getpid()), ++tempCounter_);
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (fd.get() < 0) return Fail(fmt::format("open {}: {}", tmp, ErrnoText(errno)));

  auto fail = [&](std::string message) -> Status {
    fd.reset();
    ::unlink(tmp.c_str());
    return Fail(std::move(message));
  };
  if (auto st = WriteAll(fd.get(), content, tmp); !st) return fail(st.error().message());
  if (::fsync(fd.get()) != 0) return fail(fmt::format("sync {}: {}", tmp, ErrnoText(errno)));
  if (std::string err = fd.reset(); !err.empty()) {
    return fail(fmt::format("close {}: {}", tmp, err));
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    return fail(fmt::format("rename {} {}: {}", tmp, target, ErrnoText(errno)));
  }
  // Make the rename itself durable; a failure here leaves a complete file either way.
  Fd dirFd(::open(modelDir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd.get() >= 0) ::fsync(dirFd.get());
  return {};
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
  if (auto st = types::UnmarshalValue(*parsed, m); !st) {
    return Fail(Error::Wrap(fmt::format("invalid model package {}", p), st.error()));
  }
  auto stem = ModelStem(m.Name);
  if (!stem || *stem != m.Name) {
    return Fail(fmt::format("invalid model package {}: invalid model name \"{}\"", p, m.Name));
  }
  return AddModel(std::move(m));
}

}  // namespace tw::storage
