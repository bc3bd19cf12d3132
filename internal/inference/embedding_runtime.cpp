#include "internal/inference/embedding_runtime.h"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numeric>

#include "internal/base/logger.h"

namespace tw::inference {
namespace {

constexpr std::string_view kSuffix = ".gguf";
constexpr int64_t kListingSettleNanos = 1'000'000'000;

int64_t MtimeNanos(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

std::optional<FileIdentity> IdentityOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                      static_cast<uint64_t>(st.st_size), MtimeNanos(st)};
}

// The stems of the folder's *.gguf files.
std::vector<std::string> GGUFStems(const std::string& dir) {
  std::vector<std::string> stems;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return stems;
  while (const dirent* entry = ::readdir(d)) {
    const std::string_view name(entry->d_name);
    if (name.size() > kSuffix.size() && name.ends_with(kSuffix) && name.front() != '.') {
      stems.emplace_back(name.substr(0, name.size() - kSuffix.size()));
    }
  }
  ::closedir(d);
  std::sort(stems.begin(), stems.end());
  return stems;
}

}  // namespace

EmbeddingRuntime::EmbeddingRuntime(std::string modelDir, std::string defaultModel,
                                   const storage::ModelStore* store, kernels::ComputePool& pool)
    : modelDir_(std::move(modelDir)),
      defaultModel_(std::move(defaultModel)),
      store_(store),
      pool_(pool) {}

bool EmbeddingRuntime::ListingCurrent() const {
  struct stat st {};
  const int64_t mtime = ::stat(modelDir_.c_str(), &st) == 0 ? MtimeNanos(st) : 0;
  std::lock_guard lock(mu_);
  return mtime == listedMtime_ && trusted_;
}

void EmbeddingRuntime::refresh() {
  struct stat st {};
  const int64_t mtime = ::stat(modelDir_.c_str(), &st) == 0 ? MtimeNanos(st) : 0;
  std::map<std::string, FileVerdict, std::less<>> known;
  {
    std::lock_guard lock(mu_);
    if (mtime == listedMtime_ && trusted_) return;
    known = files_;
  }
  // The folder is read and new files opened without the lock, so a Choose on an I/O thread never
  // waits for file reads; two listings at once both list, and either result stands.
  std::map<std::string, FileVerdict, std::less<>> next;
  for (const std::string& stem : GGUFStems(modelDir_)) {
    const std::string path = modelDir_ + "/" + stem + std::string(kSuffix);
    const auto identity = IdentityOf(path);
    if (!identity) continue;
    if (auto it = known.find(stem); it != known.end() && it->second.identity == *identity) {
      next.emplace(stem, it->second);
      continue;
    }
    // A file that does not parse is no embedding model; a pull in progress writes a temporary
    // name, so a half-written file is not seen here.
    auto file = gguf::File::Open(path);
    next.emplace(stem, FileVerdict{*identity, file && (*file)->architecture() == "bert"});
  }
  // File systems stamp times from a coarse clock: a change within the same tick as the listing
  // would leave the folder's time as listed. A listing taken that soon after the folder changed
  // is used but taken again on the next look.
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  std::lock_guard lock(mu_);
  files_ = std::move(next);
  listedMtime_ = mtime;
  trusted_ = now - mtime > kListingSettleNanos;
}

std::vector<std::string> EmbeddingRuntime::Installed() {
  refresh();
  std::lock_guard lock(mu_);
  std::vector<std::string> names;
  for (const auto& [stem, verdict] : files_) {
    if (verdict.bert) names.push_back(stem);
  }
  return names;
}
EmbeddingChoice EmbeddingRuntime::Choose(std::string_view requested) {
  const std::vector<std::string> installed = Installed();
  if (installed.empty()) return {};
  const auto isInstalled = [&](std::string_view stem) {
    return std::binary_search(installed.begin(), installed.end(), stem);
  };
  // No name, or the names that leave the choice to the server, take the default.
  if (requested.empty() || requested == "auto" || requested == "default") {
    return {isInstalled(defaultModel_) ? defaultModel_ : installed.front(), std::nullopt};
  }
  // A catalogue name or alias stands for its entry's file; a bare stem stands for itself.
  std::string stem(requested);
  bool catalogued = false;
  if (store_ != nullptr) {
    if (storage::ModelPtr m = store_->GetModel(requested)) {
      catalogued = true;
      if (auto s = storage::ModelStem(m->Name)) stem = *s;
    }
  }
  if (isInstalled(stem)) return {stem, std::nullopt};
  if (catalogued) {
    return {"", Error(fmt::format("model {} does not produce embeddings", requested))};
  }
  if (isInstalled(defaultModel_)) return {defaultModel_, std::nullopt};
  return {installed.front(), std::nullopt};
}

Result<EmbeddingModelPtr> LoadEmbeddingModel(const std::string& name, const NativeTarget& target) {
  auto file = gguf::File::Open(target.path);
  if (!file) return Fail(file.error());
  auto encoder = models::BertEncoder::Load(*file);
  if (!encoder) return Fail(encoder.error());
  auto tok = tokenizer::Tokenizer::FromGGUF(**file);
  if (!tok) return Fail(tok.error());
  if ((*tok)->VocabSize() > (*encoder)->config().vocab) {
    return Fail(
        fmt::format("invalid model file: the tokenizer's {} tokens exceed the {} rows of "
                    "token_embd.weight",
                    (*tok)->VocabSize(), (*encoder)->config().vocab));
  }
  return std::make_shared<const EmbeddingModel>(
      EmbeddingModel{name, target, std::move(*encoder), std::move(*tok)});
}

Result<EmbeddingModelPtr> EmbeddingRuntime::Acquire(const std::string& name) {
  const std::string path = modelDir_ + "/" + name + std::string(kSuffix);
  const auto identity = IdentityOf(path);
  if (!identity) return Fail(fmt::format("embedding model {} is not installed", name));
  std::lock_guard load(loadMu_);
  {
    std::lock_guard lock(mu_);
    if (auto it = loaded_.find(name);
        it != loaded_.end() && it->second->target.identity == *identity) {
      return it->second;
    }
  }
  auto model = LoadEmbeddingModel(name, NativeTarget{path, *identity});
  if (!model) return Fail(model.error());
  const auto& c = (*model)->encoder->config();
  log::Linef("[EMBEDDINGS] Loaded embedding model '{}': {} dimensions, {} layers, up to {} tokens",
             name, c.embedding, c.layers, c.maxTokens);
  std::lock_guard lock(mu_);
  loaded_[name] = *model;
  return *model;
}

Result<Embeddings> EmbeddingRuntime::Embed(const EmbeddingModel& model,
                                           std::span<const std::string> inputs,
                                           const ContextPtr& ctx) {
  const models::BertEncoder& enc = *model.encoder;
  const auto limit = static_cast<size_t>(enc.config().maxTokens);
  std::vector<std::vector<int32_t>> ids(inputs.size());
  Embeddings out;
  for (size_t i = 0; i < inputs.size(); ++i) {
    ids[i] = model.tokenizer->EncodeTruncated(inputs[i], limit);
    out.tokens += static_cast<int64_t>(ids[i].size());
  }
  // Similar lengths side by side: a batch's attention tasks are then of one size.
  std::vector<size_t> order(inputs.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return ids[a].size() < ids[b].size(); });

  const auto dim = static_cast<size_t>(enc.Dimension());
  out.vectors.resize(inputs.size());
  std::vector<std::span<const int32_t>> batch;
  std::vector<float> vectors;
  for (size_t next = 0; next < order.size();) {
    if (ctx && ctx->Done()) return Fail("embedding request cancelled");
    batch.clear();
    size_t tokens = 0;
    const size_t start = next;
    while (next < order.size() && batch.size() < kEmbeddingBatchSentences &&
           (batch.empty() || tokens + ids[order[next]].size() <= kEmbeddingBatchTokens)) {
      tokens += ids[order[next]].size();
      batch.emplace_back(ids[order[next]]);
      ++next;
    }
    vectors.resize(batch.size() * dim);
    if (auto st = encodeShared(model, batch, vectors.data()); !st) return Fail(st.error());
    for (size_t j = 0; j < batch.size(); ++j) {
      out.vectors[order[start + j]].assign(vectors.begin() + static_cast<ptrdiff_t>(j * dim),
                                           vectors.begin() + static_cast<ptrdiff_t>((j + 1) * dim));
    }
  }
  return out;
}

struct EmbeddingRuntime::Job {
  const EmbeddingModel* model;
  std::span<const std::span<const int32_t>> sentences;
  size_t tokens = 0;
  float* out;
  bool done = false;
  Status status;
};

Status EmbeddingRuntime::encodeShared(const EmbeddingModel& model,
                                      std::span<const std::span<const int32_t>> batch, float* out) {
  Job job{
      .model = &model, .sentences = batch, .tokens = 0, .out = out, .done = false, .status = {}};
  for (const auto& s : batch) job.tokens += s.size();
  std::unique_lock lock(batchMu_);
  queue_.push_back(&job);
  while (!job.done) {
    if (encoding_) {
      batchCv_.wait(lock);
      continue;
    }
    // Lead: take the queued batches of the first one's model that fit the budget together.
    encoding_ = true;
    const EmbeddingModel* m = queue_.front()->model;
    std::vector<Job*> taken;
    size_t sentences = 0, tokens = 0;
    for (auto it = queue_.begin(); it != queue_.end();) {
      Job* j = *it;
      const bool fits = sentences + j->sentences.size() <= kEmbeddingBatchSentences &&
                        tokens + j->tokens <= kEmbeddingBatchTokens;
      if (j->model == m && (taken.empty() || fits)) {
        taken.push_back(j);
        sentences += j->sentences.size();
        tokens += j->tokens;
        it = queue_.erase(it);
      } else {
        ++it;
      }
    }
    lock.unlock();
    std::vector<std::span<const int32_t>> all;
    for (const Job* j : taken) all.insert(all.end(), j->sentences.begin(), j->sentences.end());
    const auto dim = static_cast<size_t>(m->encoder->Dimension());
    std::vector<float> vectors(all.size() * dim);
    Status st = m->encoder->Encode(pool_, all, vectors.data());
    size_t at = 0;
    for (Job* j : taken) {
      if (st)
        std::copy_n(vectors.begin() + static_cast<ptrdiff_t>(at * dim), j->sentences.size() * dim,
                    j->out);
      at += j->sentences.size();
    }
    lock.lock();
    for (Job* j : taken) {
      j->status = st;
      j->done = true;
    }
    encoding_ = false;
    batchCv_.notify_all();
  }
  return job.status;
}

std::vector<float> ShortenEmbedding(std::span<const float> vector, size_t dimensions) {
  if (dimensions >= vector.size()) return {vector.begin(), vector.end()};
  std::vector<float> out(vector.begin(), vector.begin() + static_cast<ptrdiff_t>(dimensions));
  double sumSquares = 0;
  for (const float x : out) sumSquares += double(x) * double(x);
  const double norm = std::max(std::sqrt(sumSquares), 1e-12);
  for (float& x : out) x = static_cast<float>(x / norm);
  return out;
}

}  // namespace tw::inference
