#pragma once
// The event streams of the OpenAI-compatible surface: the chunks of one or more engine streams,
// run one after the other, turned into events by an EventWriter and sent as a BodySource on the
// connection's executor. Each engine stream is either a driver's paced source, paced by timers on
// that executor, or (for a driver that talks to an upstream) StreamExecute on the inference lane
// filling a 64-chunk queue; so a stream holds no thread of its own. When the request's context
// ends (the client went away, the write deadline passed) the stream ends without its closing
// events, and a producer on the pool is stopped.

#include <memory>
#include <string>
#include <vector>

#include "internal/gateway/http.h"
#include "internal/gateway/worker_pool.h"
#include "internal/inference/engine.h"

namespace tw::gateway {

// How one kind of stream writes its events. `prompt` is the index of the request whose chunk or
// end it is (always 0 but for legacy completions with several prompts).
class EventWriter {
 public:
  virtual ~EventWriter() = default;
  // The events sent before any engine stream is opened.
  virtual std::string Begin() { return {}; }
  // The events for one chunk ("" when it adds nothing).
  virtual std::string OnChunk(size_t prompt, const types::StreamChunk& chunk) = 0;
  // The events after a request's stream has ended.
  virtual std::string EndPrompt(size_t prompt) { return {}; }
  // The closing events, after the last request's stream.
  virtual std::string Finish() = 0;
};

// A "text/event-stream" response whose events `writer` writes from the streams of `requests`,
// in order. The engine and pools must outlive the stream.
Response EventStreamResponse(inference::Engine& engine, WorkerPools& pools, Request& r,
                             std::vector<types::InferRequest> requests,
                             std::unique_ptr<EventWriter> writer);

}  // namespace tw::gateway
