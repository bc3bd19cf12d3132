#pragma once
// ModelStore: the server's model catalogue.
//
// Maps a model name to its ModelManifest and an alias to a model name, and keeps the catalogue in
// `<modelDir>/manifests.json`. Every construction seeds the four built-in models and then loads
// the file (a file entry replaces a built-in one of the same name).
//
// Entries are immutable shared snapshots (ModelPtr): GetModel and ListModels hand out the very
// snapshots the catalogue holds, so callers read them without any lock. A change to an entry
// (AddBenchmarkResult) puts a new snapshot in its place; snapshots already handed out keep
// their contents.
//
// The catalogue file is written only by SaveManifests, which AddModel and RemoveModel run after
// every change; the file is not written at start. A save writes a temporary file in the model
// directory, flushes it and renames it over manifests.json, so the file always holds one whole
// snapshot. Saves are serialised and each one writes the catalogue as it is when the save
// begins, so the last change always reaches the file. No file I/O runs under the catalogue lock.
//
// Thread-safe: any thread may call any operation.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/storage/download_limiter.h"
#include "internal/storage/model_file_facts.h"
#include "internal/storage/sha256.h"
#include "pkg/types/records.h"

namespace tw::storage {

using ModelPtr = std::shared_ptr<const types::ModelManifest>;
class PartFile;

// FinishImport's error for a file that does not start with the GGUF magic.
inline constexpr std::string_view kNotAGGUFFile = "the file is not a GGUF model file";

// An import in progress (ModelStore::BeginImport): the temporary file and the digest of the
// bytes so far. Destroying it before FinishImport removes the file. Not thread-safe: one writer.
class ModelImport {
 public:
  ~ModelImport();
  ModelImport(const ModelImport&) = delete;
  ModelImport& operator=(const ModelImport&) = delete;

  // Appends `piece`. Errors: "the file exceeds the import limit of <n> bytes" once the bytes
  // pass the limit, or the write's error.
  Status Write(std::string_view piece);
  int64_t Received() const { return received_; }

 private:
  friend class ModelStore;
  ModelImport();
  std::string stem_;
  int64_t maxBytes_ = 0;
  int64_t received_ = 0;
  std::unique_ptr<PartFile> file_;
  std::unique_ptr<Sha256> digest_;
};

// Limits of model downloads.
struct DownloadLimits {
  // Downloads that may run at once (see DownloadLimiter); 0 or less: none.
  int64_t maxConcurrent = 2;
  // A download that receives no bytes for this long fails; zero: no limit.
  std::chrono::seconds stallTimeout{60};
  // A download whose declared or received size passes this fails; 0 or less: no limit.
  int64_t maxBytes = 0;
};

// The catalogue file's name inside the model directory.
inline constexpr std::string_view kManifestFileName = "manifests.json";

class ModelStore {
 public:
  ModelStore(const ModelStore&) = delete;
  ModelStore& operator=(const ModelStore&) = delete;

  // The lexically cleaned model directory (no trailing separator).
  const std::string& ModelDir() const { return modelDir_; }
  // `<modelDir>/manifests.json`.
  std::string ManifestPath() const;

  // The entry that `name` designates, or nullptr when not found. An alias is resolved first (an
  // alias whose target is gone resolves to nothing; there is no fallback to the literal name).
  // Names match exactly: case matters and "name:tag" is looked up as a whole.
  ModelPtr GetModel(std::string_view name) const;

  // Every entry, in unspecified order; empty when the catalogue is empty.
  std::vector<ModelPtr> ListModels() const;

  // Puts `entry` under entry.Name (replacing any entry of that name), points each of its aliases
  // at that name (taking an alias over from any other model), then saves. Returns the save's
  // error; the change in memory stands either way. Aliases of a replaced entry that the new
  // entry does not list keep pointing at the name.
  Status AddModel(types::ModelManifest entry);

  // Removes the entry named exactly `name` (aliases are not resolved) and deletes every alias
  // the removed entry lists, whatever name it points to now; then saves. Weight files stay.
  // "model <name> not found" when there is no such entry.
  Status RemoveModel(std::string_view name);

  // Appends `result` to the benchmark history of the entry named exactly `name` (no alias
  // resolution). Does not save: the result reaches the file with the next save.
  // "model <name> not found" when there is no such entry.
  Status AddBenchmarkResult(std::string_view name, types::BenchmarkResult result);

  // Writes the whole catalogue to manifests.json (indented JSON array; `null` when empty).
  // Encoding or I/O errors are returned unwrapped.
  Status SaveManifests();

  // Registers the model described by the JSON file at `path` (one ModelManifest object, read by
  // the shared reading rules) through AddModel. Errors: the file cannot be read, it is not a
  // manifest object, or its name is not a valid model name (see ModelStem).
  Status ImportPackage(std::string_view path);

  // Fetches `url` (http or https only, redirects included, at most 10) into
  // `<modelDir>/<stem>.gguf`, where the stem is ModelStem(name), and registers it through AddModel
  // under the stem with the download defaults (tag "latest", version "1.0.0", 5000 MB, llama on
  // llamacpp, capability "general"), its byte count as Size and its SHA-256 as checksum. A GGUF
  // file that parses takes its other fields from the file (ApplyModelFileFacts). `kind`
  // (optional) receives what the file turned out to be.
  //
  // The body goes to a temporary file in the model directory that replaces `<stem>.gguf` only
  // once the whole body arrived (synced before the rename): a failed download leaves no partial
  // file and keeps an earlier file of that name. Concurrent downloads of one name each write
  // their own temporary file; the last to finish wins, and its file and entry stay consistent.
  //
  // The limits of DownloadLimits apply: no bytes for `stallTimeout` fails with "error during
  // download stream: no data received for <n> s"; a declared Content-Length or a body over
  // `maxBytes` fails with "error during download stream: download exceeds the maximum size of
  // <n> bytes" (a declared one before any body byte is stored). Either way no file and no entry
  // remain. The concurrency limit is the caller's to ask (Downloads()).
  //
  // `progress` (optional) runs on the calling thread with (bytes received so far, declared
  // Content-Length or -1) once for every 32768 bytes received and once for the rest at the end;
  // never with 0 bytes. Blocks until done; no time limit. Errors: "failed creating target model
  // file <path>: <cause>", "HTTP download request failed: <cause>", "download server returned
  // HTTP <status>", "error during download stream: <cause>", or AddModel's save error; a name
  // that ModelStem refuses fails with its error before any file or request is made.
  // `ctx` (optional): its cancellation aborts the transfer, which then fails like a broken one.
  Status DownloadModel(std::string_view name, std::string_view url,
                       std::function<void(int64_t received, int64_t total)> progress,
                       ModelFileKind* kind = nullptr, const ContextPtr& ctx = nullptr);

  // A fresh temporary path for a weights file of `stem` made elsewhere (a conversion, a hub
  // download): `<modelDir>/.<stem>.gguf.part-<random>`. Nothing is created. Such files (and
  // files whose names extend them) left by a crash are removed at the next start.
  std::string PartPathFor(std::string_view stem);

  // Publishes the finished, closed weights file at `partPath` (from PartPathFor(entry.Name)) as
  // `<modelDir>/<entry.Name>.gguf` and registers `entry` through AddModel, crash-safely as
  // DownloadModel does. On failure the file at `partPath` is removed. Errors: "failed creating
  // target model file <path>: <cause>" or AddModel's save error.
  Status PublishModelFile(const std::string& partPath, types::ModelManifest entry);

  // The limits this store was built with.
  const DownloadLimits& Limits() const { return limits_; }

  // The limiter of concurrent downloads, sized by DownloadLimits::maxConcurrent.
  DownloadLimiter& Downloads() { return downloads_; }

  // Starts an import of a model file whose bytes a client sends: they go through Write straight
  // into a temporary file in the model directory (never into memory), at most `maxBytes` of
  // them (0 or less: no limit). Errors: ModelStem's for the name, or "failed creating target
  // model file <path>: <cause>".
  Result<std::unique_ptr<ModelImport>> BeginImport(std::string_view name, int64_t maxBytes);
  // Ends an import: the file must be a GGUF model file the reader accepts (kNotAGGUFFile, or
  // the reader's "invalid model file: <what>"; any other error is the disk's or the save's). It is
  // then synced, published as `<stem>.gguf` (atomically, replacing an earlier file of that name)
  // and registered like a downloaded file, its entry filled from the file. An error before the
  // rename leaves nothing behind (no file, no entry); a failed catalogue save after it is
  // completed at the next start, as for a download. Returns the registered entry.
  Result<ModelPtr> FinishImport(std::unique_ptr<ModelImport> import);

 private:
  friend Result<std::unique_ptr<ModelStore>> NewModelStore(std::string_view dir,
                                                           DownloadLimits limits);
  ModelStore(std::string modelDir, DownloadLimits limits);

  void seedDefaultModels();
  // Loads manifests.json. A file that cannot be fully decoded loads nothing and is first copied
  // to `manifests.json.bad-<unix time>` (the copy's path is logged), so the next save cannot
  // lose it; failing to make that copy is the error.
  Status loadManifests();
  // Publish intents (publish_intent.cpp): `.<fileName>.commit` holds the entry of a download
  // whose temporary file `partPath` is about to be renamed over `<fileName>`; it is cleared once
  // the catalogue holding the entry is saved.
  std::string intentPath(const std::string& fileName) const;
  Status writePublishIntent(const std::string& fileName, const std::string& partPath,
                            const types::ModelManifest& entry);
  void clearPublishIntent(const std::string& fileName);
  // At start, after loading: completes the registration of every download whose file was
  // renamed into place before a crash, and removes the temporary files of interrupted downloads
  // and saves.
  void recoverInterruptedWork();
  // Writes `content` to a new `manifests.json.bad-<unix time>[-<n>]` file; returns its path.
  Result<std::string> keepUndecodableCopy(std::string_view content);
  // Renames the synced `part` over `<modelDir>/<fileName>` and registers `entry` with it (the
  // publish intent makes the pair survive a crash in between). Errors: "failed creating target
  // model file <path>: <cause>", or AddModel's save error.
  Status publish(const std::string& fileName, PartFile& part, types::ModelManifest entry);
  // Puts `entry` under its name and points its aliases at it. Caller holds mu_ exclusively (or
  // the store is not yet shared).
  void putUnlocked(ModelPtr entry);

  // Hash and equality that look up std::string keys by std::string_view without a copy.
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  template <class V>
  using NameMap = std::unordered_map<std::string, V, NameHash, std::equal_to<>>;

  // Writes `content` to a fresh temporary file in the model directory, flushes it to disk and
  // renames it over manifests.json. Caller holds saveMu_.
  Status writeFileAtomically(const std::string& content);

  std::string modelDir_;
  DownloadLimits limits_;
  DownloadLimiter downloads_;
  NameMap<ModelPtr> models_;
  NameMap<std::string> aliases_;
  mutable std::shared_mutex mu_;  // guards models_ and aliases_

  // Serialises saves. Each save snapshots the catalogue after taking it, so a later save always
  // writes a catalogue at least as new as an earlier one and the last change wins.
  std::mutex saveMu_;
  uint64_t tempCounter_ = 0;  // guarded by saveMu_

  // Serialises the rename of a finished download with its registration, so that concurrent
  // downloads of one name leave the file and the entry describing the same bytes.
  std::mutex publishMu_;
};

// The entry of a file that arrived by a pull or an import, before what the file itself tells
// (ApplyModelFileFacts): name `stem`, tag "latest", version "1.0.0", 5000 MB, llama on
// llamacpp, capability "general", created and updated now.
types::ModelManifest TransferredEntry(std::string stem);

// Cleans `dir`, creates it and its missing parents (mode 0755), seeds the built-in models,
// loads manifests.json and recovers what a crash interrupted: a download whose weights file was
// already in place gets its entry, and temporary files of unfinished downloads and saves are
// removed, so every entry agrees with its weights file in size and checksum. A missing or
// unreadable file loads nothing; an undecodable one loads nothing and is copied aside first (see
// loadManifests). Fails when the directory cannot be created ("failed creating model directory:
// <cause>") or when the copy of an undecodable catalogue cannot be written ("failed keeping a copy
// of undecodable catalogue <path>: <cause>").
Result<std::unique_ptr<ModelStore>> NewModelStore(std::string_view dir, DownloadLimits limits = {});

// Fails with "model name must be valid UTF-8" when `name` is not well-formed UTF-8. Names are
// file names and catalogue keys; a name the JSON forms cannot carry would come back altered.
Status CheckModelName(std::string_view name);

// The file stem a requested model name is stored under: the final element of the cleaned name
// ("org/model" -> "model"). Fails with CheckModelName's error for a name that is not UTF-8, and
// with "invalid model name <name>" when that element cannot name a file inside the model
// directory ("", ".", "..", "/"), so `<modelDir>/<stem>.gguf` never leaves the model directory.
Result<std::string> ModelStem(std::string_view name);

}  // namespace tw::storage
