#pragma once
// EmbeddingRuntime: the embedding models installed in the catalogue's folder and the encoding of
// texts with them.
//
// An embedding model is a GGUF file `<modelDir>/<stem>.gguf` whose architecture is "bert". The
// folder is listed again only when its modification time changes (a pull or a deletion renames
// or removes a file in it), or within a second of such a change; otherwise Choose answers from
// the last listing with one stat. A listing opens only files it has not seen before.
//
// Which model answers a request that names `requested`:
//   - the named model, when it (or the catalogue entry it names) is an installed embedding model;
//   - "model <name> does not produce embeddings" when it names a catalogue entry that is not;
//   - else (no name, "auto", "default", a name the catalogue does not know such as an SDK's
//     default) the
//     default model (the `embedding_model` setting) when installed, else the first installed
//     embedding model by name;
//   - nothing at all when no embedding model is installed: the caller keeps its placeholder.
//
// Acquire loads a model once (mapping, encoder, tokeniser) and hands out shared references; a file
// replaced by a new pull is loaded again. Embed tokenises every input (truncated to the model's
// input limit as sentence-transformers does), encodes them in batches of similar lengths on the
// compute pool, and returns the vectors in input order with the real token count. Concurrent
// calls share batches: a call queues its batch, and whichever call finds no encode running takes
// every queued batch of the same model that fits the budget and encodes them as one, so many
// small requests at once cost one pass over the weights rather than one each.
//
// Thread-safe: Choose, Acquire and Embed may be called from any thread.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/gguf/gguf.h"
#include "internal/inference/native_runtime.h"
#include "internal/kernels/compute_pool.h"
#include "internal/models/bert_encoder.h"
#include "internal/storage/model_store.h"
#include "internal/tokenizer/tokenizer.h"

namespace tw::inference {

// One loaded embedding model; immutable once loaded, shared by its requests.
struct EmbeddingModel {
  std::string name;  // the file's stem
  NativeTarget target;
  std::shared_ptr<const models::BertEncoder> encoder;
  std::shared_ptr<const tokenizer::Tokenizer> tokenizer;
};
using EmbeddingModelPtr = std::shared_ptr<const EmbeddingModel>;

struct Embeddings {
  std::vector<std::vector<float>> vectors;  // one per input, in input order
  int64_t tokens = 0;                       // ids encoded over all inputs, [CLS] and [SEP] included
};

// What Choose decided.
struct EmbeddingChoice {
  // The installed model that answers; empty when no embedding model is installed.
  std::string model;
  // Set when the request named a model that does not produce embeddings.
  std::optional<Error> refusal;
};

// Sentences per encoder batch, and tokens per batch (the working memory of a batch grows with its
// tokens).
inline constexpr size_t kEmbeddingBatchSentences = 64;
inline constexpr size_t kEmbeddingBatchTokens = 8192;

class EmbeddingRuntime {
 public:
  // `modelDir` is the catalogue's folder; `defaultModel` the `embedding_model` setting; `store`
  // resolves catalogue names and aliases (may be null: names are then file stems only).
  EmbeddingRuntime(std::string modelDir, std::string defaultModel, const storage::ModelStore* store,
                   kernels::ComputePool& pool);
  EmbeddingRuntime(const EmbeddingRuntime&) = delete;
  EmbeddingRuntime& operator=(const EmbeddingRuntime&) = delete;

  // Whether the folder listing Choose would use is current (one stat): when not, the next Choose
  // lists the folder and opens its new GGUF files, which callers on an I/O thread defer.
  bool ListingCurrent() const;
  // The installed embedding models by name (lists the folder when it changed).
  std::vector<std::string> Installed();
  // See the header comment.
  EmbeddingChoice Choose(std::string_view requested);

  // The loaded model `name` (an installed embedding model's stem); errors are the loader's.
  Result<EmbeddingModelPtr> Acquire(const std::string& name);

  // Encodes `inputs` with `model`. Stops between batches with an error when `ctx` ends.
  Result<Embeddings> Embed(const EmbeddingModel& model, std::span<const std::string> inputs,
                           const ContextPtr& ctx);

  const std::string& DefaultModel() const { return defaultModel_; }

 private:
  void refresh();  // lists the folder again when it changed

  const std::string modelDir_;
  const std::string defaultModel_;
  const storage::ModelStore* store_;
  kernels::ComputePool& pool_;

  mutable std::mutex mu_;
  int64_t listedMtime_ = -1;  // guarded by mu_: the folder's mtime when last listed
  bool trusted_ = false;      // guarded by mu_: the listing was taken well after that time
  // Guarded by mu_: every *.gguf file seen, by stem, with its identity and whether it is bert.
  struct FileVerdict {
    FileIdentity identity;
    bool bert = false;
  };
  std::map<std::string, FileVerdict, std::less<>> files_;
  std::map<std::string, EmbeddingModelPtr, std::less<>> loaded_;  // guarded by mu_
  std::mutex loadMu_;  // held while a model loads: concurrent Acquires wait for one load

  // Batches shared between concurrent calls (see the header comment).
  struct Job;
  Status encodeShared(const EmbeddingModel& model, std::span<const std::span<const int32_t>> batch,
                      float* out);
  std::mutex batchMu_;
  std::condition_variable batchCv_;
  std::deque<Job*> queue_;  // guarded by batchMu_
  bool encoding_ = false;   // guarded by batchMu_
};

// Loads an embedding model file (tests, benchmarks): the encoder and its WordPiece tokeniser.
Result<EmbeddingModelPtr> LoadEmbeddingModel(const std::string& name, const NativeTarget& target);

// The vector of `dimensions` numbers from `vector`: its first `dimensions` elements scaled back
// to unit length (as shortened embeddings are served). `dimensions` at or above the length
// gives the vector itself.
std::vector<float> ShortenEmbedding(std::span<const float> vector, size_t dimensions);

}  // namespace tw::inference
