#pragma once
// Downloading a repository's files from the hub, and choosing which files a model needs.
//
// FetchFiles writes each file to "<dest>.part-<random>" beside its destination, checks its size
// and, for an LFS file, its SHA-256 against the listing, and only then renames it into place. A
// connection that breaks, or stalls for `stallTimeout`, is resumed with a Range request from the
// bytes already written (a server that answers the Range with a whole 200 body restarts the
// file). A failure, a stall beyond the retries, a checksum mismatch or a cancelled context
// removes every file this call wrote and every temporary file: nothing is left behind.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/hub/hub_client.h"

namespace tw::hub {

struct FetchOptions {
  // Cancellation: a cancelled context stops the transfer at once.
  ContextPtr ctx = Context::Background();
  // No bytes for this long breaks the connection (then resumed, within `maxAttempts`).
  std::chrono::seconds stallTimeout{60};
  // Tries per file in a row that bring no new byte before the file fails.
  int maxAttempts = 5;
  // The most bytes all files together may have; 0 or less: no bound.
  int64_t maxBytes = 0;
  // Called with the bytes of all files written so far and their total (-1 when a size is not
  // known), after each piece written; on the calling thread.
  std::function<void(int64_t downloaded, int64_t total)> progress{};
};

// Downloads `files` of `repo` at `revision` into `dir` (each to <dir>/<path>; parent folders are
// created). An existing file is replaced. Errors name the file: "failed downloading <path>:
// <why>", with the why "checksum mismatch: the hub lists sha256 <x>, the download has <y>", "size
// mismatch: ...", the hub's access message, "the hub answered HTTP <n>", the transport error, or
// the context's ("context canceled").
Status FetchFiles(const HubClient& client, std::string_view repo, std::string_view revision,
                  const std::vector<RepoFile>& files, const std::string& dir,
                  const FetchOptions& options);

// Downloads one file of `repo` to exactly `destPath` (resumed, size- and checksum-checked as
// FetchFiles does; its temporary file is "<destPath>.part-<random>"). On failure nothing is left.
// Errors as FetchFiles gives them.
Status FetchFileTo(const HubClient& client, std::string_view repo, std::string_view revision,
                   const RepoFile& file, const std::string& destPath, const FetchOptions& options);

// What a repository is, as far as pulling it goes.
enum class RepoKind {
  kSafetensors,  // config.json, tokeniser files and safetensors weights: converted when pulled
  kGGUF,         // one GGUF file, used as it is
};

struct FetchPlan {
  RepoKind kind = RepoKind::kSafetensors;
  std::vector<RepoFile> files;
  bool sentenceTransformers = false;  // modules.json is present
  std::string ggufFile;               // kGGUF: the chosen file's path
  int64_t totalBytes = -1;            // sum of the files' sizes; -1 when one is not known
};

// The file names probed with HEAD when a hub serves no listing.
std::vector<std::string_view> KnownFileNames();

// Chooses the files to download from a listing:
//  - `file` given: that file, which must be listed and end in ".gguf";
//  - a repository with config.json and safetensors weights: config.json, tokenizer.json,
//    tokenizer_config.json (when listed), the weights (the shards that
//    model.safetensors.index.json names, with the index, else model.safetensors, else every
//    top-level *.safetensors), and for a sentence-transformers repository (modules.json)
//    modules.json, sentence_bert_config.json and 1_Pooling/config.json when listed;
//    `type` must then be empty or a conversion type;
//  - otherwise a repository of GGUF files: the one whose name holds `type` (letter case
//    ignored, between separators), or the only one, or the Q4_K_M one when `type` is empty.
// Errors say what is missing or ambiguous.
Result<FetchPlan> PlanFetch(const RepoListing& listing, std::string_view type,
                            std::string_view file);

// The cache of hub downloads: $XDG_CACHE_HOME/tarnwick, else $HOME/.cache/tarnwick (relative
// ".cache/tarnwick" without either).
std::string CacheDir();

struct CacheFetchOptions {
  std::string revision = "main";
  // Only these files (each must exist in the repository); empty: the files PlanFetch chooses.
  std::vector<std::string> only{};
  std::string type{};  // passed to PlanFetch
  FetchOptions fetch{};
};

// The cache folder of a repository at a revision: CacheDir()/hub/<org>--<name>/<revision>
// ('/' in the revision written "--"). Checks the id and the revision.
Result<std::string> CacheFolder(std::string_view repo, std::string_view revision);

// Downloads those of `files` that `dir` does not hold with the listed size (as FetchFiles).
Status FetchMissing(const HubClient& client, std::string_view repo, std::string_view revision,
                    const std::vector<RepoFile>& files, const std::string& dir,
                    const FetchOptions& options);

// Fetches a repository's files into CacheFolder(repo, revision) and returns that folder. Files
// already there with the listed size are kept (they were checked when written); the others are
// downloaded as FetchFiles does. Safe to run from several processes at once.
Result<std::string> FetchToCache(const HubClient& client, std::string_view repo,
                                 const CacheFetchOptions& options = {});

}  // namespace tw::hub
