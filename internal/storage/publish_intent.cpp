// Keeping each catalogue entry and its weights file in agreement across a crash.
//
// A finished download is published in three steps: its temporary file is renamed over
// `<stem>.gguf`, its entry is put into the catalogue, and the catalogue is saved. A crash
// between the rename and the save would leave the file of the new download beside the entry of
// the old one (or no entry). So before the rename, the new entry and the temporary file's name
// are written to a durable intent file, `.<stem>.gguf.commit`, which is removed only after the
// catalogue save succeeded. At start:
//   - an intent whose temporary file still exists was never renamed: both are removed, and the
//     old file and entry stand;
//   - an intent whose temporary file is gone was renamed: its entry is put into the catalogue
//     (again, if the save had already happened) and saved, then the intent is removed.
// Publishing is serialised (publishMu_), so at most one intent is outstanding per process, and
// an intent always describes the file now at its target path.

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/logger.h"
#include "internal/storage/model_store.h"
#include "pkg/types/json_records.h"
#include "pkg/types/json_writer.h"

namespace tw::storage {
namespace {

constexpr std::string_view kIntentSuffix = ".commit";

bool hasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}
bool hasSuffix(std::string_view s, std::string_view x) {
  return s.size() >= x.size() && s.substr(s.size() - x.size()) == x;
}

Result<std::string> readWhole(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fd);
  return out;
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

}  // namespace

std::string ModelStore::intentPath(const std::string& fileName) const {
  return fmt::format("{}/.{}{}", modelDir_, fileName, kIntentSuffix);
}

Status ModelStore::writePublishIntent(const std::string& fileName, const std::string& partPath,
                                      const types::ModelManifest& entry) {
  types::JsonWriter w(types::JsonForm::kIndented);
  w.BeginObject();
  w.Key("part");
  w.String(partPath.substr(partPath.rfind('/') + 1));
  w.Key("entry");
  types::Write(w, entry);
  w.EndObject();
  // Written aside and renamed, so an intent file is either whole or absent. Publishing is
  // serialised, so the one temporary name is never in use twice; a leftover of a crash is reused.
  const std::string path = intentPath(fileName);
  files::AtomicWriteOptions options;
  options.tempPath = path + ".tmp";
  options.reuseTemp = true;
  return files::WriteFileAtomically(path, w.Finish(), options);
}

void ModelStore::clearPublishIntent(const std::string& fileName) {
  ::unlink(intentPath(fileName).c_str());
}

void ModelStore::recoverInterruptedWork() {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(modelDir_.c_str())) {
    while (const dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
    ::closedir(d);
  }

  // Intents first: they say which temporary files were already published.
  std::vector<std::string> settled;
  bool replayed = false;
  for (const std::string& name : names) {
    if (!hasPrefix(name, ".") || !hasSuffix(name, kIntentSuffix)) continue;
    const std::string path = modelDir_ + "/" + name;
    auto text = readWhole(path);
    types::ModelManifest entry;
    std::string part;
    bool usable = false;
    if (text) {
      if (auto parsed = types::ParseJSON(*text); parsed && parsed->is_object()) {
        const auto& obj = parsed->get_object();
        const auto* p = obj.if_contains("part");
        const auto* e = obj.if_contains("entry");
        usable = p && p->is_string() && e && types::FromJSONValue(*e, entry).has_value();
        if (usable) part = std::string(p->get_string());
      }
    }
    if (usable && !part.empty() && part.find('/') == std::string::npos &&
        !exists(modelDir_ + "/" + part)) {
      log::Linef("[STORE] Completing interrupted registration of {}", entry.Name);
      std::unique_lock lock(mu_);
      putUnlocked(std::make_shared<const types::ModelManifest>(std::move(entry)));
      replayed = true;
    }
    // An intent whose temporary file still exists was never published; the file goes below.
    settled.push_back(path);
  }
  if (!replayed || SaveManifests()) {
    for (const auto& path : settled) ::unlink(path.c_str());
  }

  // Leftovers of downloads and saves that a crash interrupted.
  int removed = 0;
  for (const std::string& name : names) {
    if (!hasPrefix(name, ".")) continue;
    const bool partFile = contains(name, ".gguf.part-");
    const bool saveTemp = hasPrefix(name, fmt::format(".{}.tmp-", kManifestFileName));
    const bool intentTemp = hasSuffix(name, std::string(kIntentSuffix) + ".tmp");
    if (!partFile && !saveTemp && !intentTemp) continue;
    if (::unlink((modelDir_ + "/" + name).c_str()) == 0) ++removed;
  }
  if (removed > 0) {
    log::Linef("[STORE] Removed {} leftover temporary file(s) from {}", removed, modelDir_);
  }
}

}  // namespace tw::storage
