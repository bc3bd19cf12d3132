#pragma once
// Backend: the interface every generation driver implements, and BackendRegistry, the table of
// drivers keyed by their ID.
//
// Stream contract: a driver given a stream (non-null) produces the reply as StreamChunk records on
// it and closes it on every path, fallback answers included. Generate may return before the last
// chunk is written; the task that writes the chunks then holds its own reference to the queue, so
// the queue outlives every writer no matter when the caller lets go of it. Writers stop promptly
// when the request context ends.

#include <chrono>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "pkg/types/records.h"

namespace tw::inference {

using ChunkQueuePtr = std::shared_ptr<types::ChunkQueue>;

// One chunk of a locally composed stream and the pause that follows it.
struct PacedChunk {
  types::StreamChunk chunk;
  std::chrono::nanoseconds pauseAfter{0};
};

// A stream that waits on nothing but the clock. The caller sends each chunk, sleeps its pause (on
// a timer, so the stream holds no thread) and checks for cancellation before taking the next one;
// a chunk is composed when it is taken, so figures in it are measured then. Not thread-safe: one
// caller at a time.
class ChunkSource {
 public:
  virtual ~ChunkSource() = default;
  // The next chunk, or nothing after the last.
  virtual std::optional<PacedChunk> Next() = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;

  // For a driver that composes its stream locally: the same chunks Generate would send for
  // `request`, as a paced source. Drivers that talk to an upstream return nullptr and stream
  // through Generate.
  virtual std::unique_ptr<ChunkSource> OpenPacedStream(const types::InferRequest& request) {
    return nullptr;
  }

  // Produces the reply to `request`. With a non-null `stream` the reply is also sent as chunks
  // and the stream is closed when the driver is done with it.
  virtual Result<types::InferResponse> Generate(const ContextPtr& ctx,
                                                const types::InferRequest& request,
                                                ChunkQueuePtr stream) = 0;
  // The registry key ("llamacpp", "ollama", ...).
  virtual std::string ID() const = 0;
  // The display name.
  virtual std::string Name() const = 0;
};

using BackendPtr = std::shared_ptr<Backend>;

// Drivers by ID. Safe for concurrent use; the registry shares ownership of every driver, so a
// driver handed out by Get stays valid even if it is replaced meanwhile.
class BackendRegistry {
 public:
  // Stores `backend` under its ID, replacing any driver registered under the same ID. Fails with
  // "backend ID cannot be empty" (registry unchanged) when the ID is empty.
  Status Register(BackendPtr backend);

  // The driver registered under `id`, or nullptr when there is none.
  BackendPtr Get(std::string_view id) const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, BackendPtr> backends_;
};

// The prompt text of a request: `Prompt` when non-empty; otherwise one "<role>: <content>" line
// per message, joined by single line feeds (no trailing line feed; no messages give "").
std::string formatPromptText(const types::InferRequest& request);

}  // namespace tw::inference
