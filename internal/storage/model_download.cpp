// ModelStore::DownloadModel: fetches a weights file into the model directory and registers it.

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/http_client.h"
#include "internal/storage/model_file_facts.h"
#include "internal/storage/model_store.h"
#include "internal/storage/part_file.h"
#include "internal/storage/sha256.h"

namespace tw::storage {
namespace {

// Size of the one read buffer of a download, and so the most bytes one progress report covers.
constexpr size_t kReadBufferSize = 32768;
constexpr int kMaxRedirects = 10;

// The state of one transfer. The HTTP client hands over the body in slices (one network receive
// may come as several), so the slices are gathered into one 32768-byte buffer, which is written,
// hashed, counted and reported when it is full and whenever the bytes that arrived together
// have all been handed over: a report follows every arrival of data, covering at most one
// buffer, and never waits for more data to come.
struct Transfer {
  PartFile file;
  Sha256 digest;
  std::vector<char> buffer;
  size_t filled = 0;
  int64_t received = 0;
  int64_t total = -1;
  long status = 0;
  bool headSeen = false;
  std::optional<Error> writeError;
  int64_t maxBytes = 0;  // 0 or less: no limit
  bool tooLarge = false;
  std::chrono::steady_clock::time_point lastData = std::chrono::steady_clock::now();
  const std::function<void(int64_t, int64_t)>* progress = nullptr;

  bool flush() {
    if (filled == 0) return true;
    std::string_view piece(buffer.data(), filled);
    filled = 0;
    if (auto st = file.Write(piece); !st) {
      writeError = st.error();
      return false;
    }
    digest.Update(piece);
    received += static_cast<int64_t>(piece.size());
    if (*progress) (*progress)(received, total);
    return true;
  }

  bool take(std::string_view piece) {
    lastData = std::chrono::steady_clock::now();
    if (maxBytes > 0 && received + static_cast<int64_t>(filled + piece.size()) > maxBytes) {
      tooLarge = true;
      return false;
    }
    while (!piece.empty()) {
      size_t n = std::min(piece.size(), buffer.size() - filled);
      std::memcpy(buffer.data() + filled, piece.data(), n);
      filled += n;
      piece.remove_prefix(n);
      if (filled == buffer.size() && !flush()) return false;
    }
    return true;
  }
};

}  // namespace

types::ModelManifest TransferredEntry(std::string stem) {
  types::ModelManifest m;
  m.Name = std::move(stem);
  m.Tag = "latest";
  m.Version = "1.0.0";
  m.VRAMRequiredMB = 5000;
  m.Quantization = "Q4_K_M";
  m.Architecture = "llama";
  m.Backend = "llamacpp";
  m.Capabilities.emplace(std::vector<types::ModelCapability>{"general"});
  m.CreatedAt = types::Timestamp::Now();
  m.UpdatedAt = types::Timestamp::Now();
  return m;
}

Status ModelStore::DownloadModel(std::string_view name, std::string_view url,
                                 std::function<void(int64_t received, int64_t total)> progress,
                                 ModelFileKind* kind, const ContextPtr& ctx) {
  auto stem = ModelStem(name);
  if (!stem) return Fail(stem.error());
  const std::string fileName = *stem + ".gguf";
  const std::string target = modelDir_ + "/" + fileName;

  Transfer t;
  t.progress = &progress;
  if (auto st = t.file.Create(modelDir_, fileName); !st) {
    return Fail(
        Error::Wrap(fmt::format("failed creating target model file {}", target), st.error()));
  }
  t.buffer.resize(kReadBufferSize);

  http::Request req;
  req.method = "GET";
  req.url = std::string(url);
  req.max_redirects = kMaxRedirects;
  req.stall_timeout = limits_.stallTimeout;
  req.ctx = ctx;
  t.maxBytes = limits_.maxBytes;
  req.on_head = [&t](const http::Response& head) {
    t.headSeen = true;
    t.status = head.status;
    t.total = head.content_length;
    t.lastData = std::chrono::steady_clock::now();
    if (head.status == 200 && t.maxBytes > 0 && t.total > t.maxBytes) t.tooLarge = true;
    return head.status == 200 && !t.tooLarge;
  };
  req.on_data = [&t](std::string_view piece) { return t.take(piece); };
  req.on_received = [&t] { return t.flush(); };

  auto resp = http::Do(req);
  if (t.headSeen && t.status != 200) {
    return Fail(fmt::format("download server returned HTTP {}", t.status));
  }
  if (t.tooLarge) {
    return Fail(Error::Wrap(
        "error during download stream",
        Error(fmt::format("download exceeds the maximum size of {} bytes", t.maxBytes))));
  }
  if (!resp && limits_.stallTimeout.count() > 0 &&
      std::chrono::steady_clock::now() - t.lastData >= limits_.stallTimeout) {
    return Fail(
        Error::Wrap("error during download stream",
                    Error(fmt::format("no data received for {} s", limits_.stallTimeout.count()))));
  }
  if (!resp) {
    if (t.writeError) return Fail(Error::Wrap("error during download stream", *t.writeError));
    if (!t.headSeen) return Fail(Error::Wrap("HTTP download request failed", resp.error()));
    // The bytes that did arrive are still reported, as a reader of the body would see them.
    t.flush();
    return Fail(Error::Wrap("error during download stream", resp.error()));
  }
  if (!t.flush()) return Fail(Error::Wrap("error during download stream", *t.writeError));
  if (auto st = t.file.SyncAndClose(); !st) {
    return Fail(Error::Wrap("error during download stream", st.error()));
  }
  auto checksum = t.digest.HexDigest();
  if (!checksum) return Fail(Error::Wrap("error during download stream", checksum.error()));

  // A GGUF file's entry comes from the file; any other keeps the fixed fields.
  auto facts = DescribeModelFile(t.file.Path(), std::move(*checksum));
  if (!facts) return Fail(Error::Wrap("error during download stream", facts.error()));
  if (kind != nullptr) *kind = facts->kind;
  types::ModelManifest entry = TransferredEntry(*stem);
  ApplyModelFileFacts(*facts, entry);
  return publish(fileName, t.file, std::move(entry));
}

Status ModelStore::publish(const std::string& fileName, PartFile& part,
                           types::ModelManifest entry) {
  // PublishModelFile names the target after the entry and removes the file on failure.
  (void)fileName;
  const std::string partPath = part.Path();
  part.Release();
  return PublishModelFile(partPath, std::move(entry));
}

}  // namespace tw::storage
