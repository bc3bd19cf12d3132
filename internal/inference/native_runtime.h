#pragma once
// NativeRuntime: the models the built-in driver runs from their GGUF files.
//
// A catalogue entry runs natively when its weights file `<modelDir>/<stem>.gguf` starts with the
// GGUF magic; the built-in entries, which have no file, and files that are not GGUF keep the
// composed replies. Probe answers that question per request (one open and a 4-byte read) and
// names the file by its identity, so that a file replaced by a new pull is a new model.
//
// Acquire maps and prepares a model once and hands out shared references: every generation holds
// one for as long as it runs. Release (eviction, unload, deletion of the entry) drops the
// runtime's own reference, so the mapping (and the model's batch scheduler) goes as soon as no
// generation uses it. A model whose load failed is not remembered: the next request tries again.
//
// Thread-safe. Loads of different models run in parallel; concurrent Acquires of one model wait
// for a single load.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/gguf/gguf.h"
#include "internal/inference/generation_metrics.h"
#include "internal/kernels/compute_pool.h"
#include "internal/models/batch_scheduler.h"
#include "internal/models/decoder_model.h"
#include "internal/tokenizer/chat_template.h"
#include "internal/tokenizer/tokenizer.h"
#include "pkg/types/records.h"

namespace tw::inference {

// What tells two versions of a file apart without reading it.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t mtimeNanos = 0;
  bool operator==(const FileIdentity&) const = default;
  // "<device>:<inode>:<size>:<mtime>", for cache keys.
  std::string Text() const;
};

// A catalogue entry's GGUF weights file.
struct NativeTarget {
  std::string path;
  FileIdentity identity;
};

// One loaded model file: the mapping, the decoder bound to it, its tokeniser, its chat template
// and the batch scheduler that steps all of its generations together. Immutable once loaded
// (the scheduler is thread-safe); shared by its generations. The scheduler is stopped when the
// last reference goes.
struct NativeModel {
  std::string name;
  NativeTarget target;
  std::shared_ptr<const gguf::File> file;
  std::shared_ptr<const models::DecoderModel> decoder;
  std::shared_ptr<const tokenizer::Tokenizer> tokenizer;
  tokenizer::ChatTemplate chatTemplate;
  int64_t loadNanos = 0;                       // the time the load took
  std::vector<int32_t> endIds;                 // the ids that end a generation (EOS, end of turn)
  std::shared_ptr<GenerationMetrics> metrics;  // where its generations are counted; may be null
  std::unique_ptr<models::BatchScheduler> scheduler;  // last: stopped before the rest goes

  // The model's resident size in MB: its mapped file.
  int64_t ResidentMB() const;
};

using NativeModelPtr = std::shared_ptr<NativeModel>;

class NativeRuntime {
 public:
  // `modelDir` is the catalogue's folder of weights files; generations share `pool`.
  NativeRuntime(std::string modelDir, kernels::ComputePool& pool);
  ~NativeRuntime();
  NativeRuntime(const NativeRuntime&) = delete;
  NativeRuntime& operator=(const NativeRuntime&) = delete;

  // The entry's weights file when the entry runs on the built-in driver and its file starts with
  // the GGUF magic; nothing otherwise.
  std::optional<NativeTarget> Probe(const types::ModelManifest& manifest) const;

  // The loaded model of `name`, loading `target` when that model is not loaded or was loaded
  // from another version of the file. `loadedNow` tells whether this call did the load. Errors
  // are the loader's ("invalid model file: ...", "failed opening model file ...").
  Result<NativeModelPtr> Acquire(const std::string& name, const NativeTarget& target,
                                 bool& loadedNow);

  // Drops the runtime's reference to `name` (if loaded): its mapping goes once the last
  // generation using it has ended.
  void Release(std::string_view name);

  // Names of the loaded models (tests, status).
  std::vector<std::string> Loaded() const;

  // The metrics page's section for native generation: the counters of every generation so far
  // and the loaded models' schedulers' gauges.
  std::string RenderMetrics() const;
  GenerationMetrics& Metrics() { return *metrics_; }

  kernels::ComputePool& Pool() { return pool_; }

 private:
  struct Slot;
  std::shared_ptr<Slot> slotFor(const std::string& name);

  const std::string modelDir_;
  kernels::ComputePool& pool_;
  const std::shared_ptr<GenerationMetrics> metrics_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Slot>, std::less<>> slots_;  // guarded by mu_
};

// Loads a model file as Acquire does, without the runtime's bookkeeping (tests, benchmarks): its
// scheduler runs on `pool` with `options` and counts its steps and generations in `metrics`
// when given.
Result<NativeModelPtr> LoadNativeModel(const std::string& name, const NativeTarget& target,
                                       kernels::ComputePool& pool,
                                       std::shared_ptr<GenerationMetrics> metrics = nullptr,
                                       models::SchedulerOptions options = {});

}  // namespace tw::inference
