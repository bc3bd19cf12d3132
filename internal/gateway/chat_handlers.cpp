// The chat completion endpoints: "/v1/chat/completions", "/v1/run" and "/v1/generate".
//
// A POST body is decoded into an InferRequest by the shared reading rules. Without "stream" the
// engine's reply (or its APIError) is written as one JSON line. With "stream": true every
// StreamChunk becomes one server-sent event "data: <compact JSON>\n\n", flushed at once, and the
// stream ends with "data: [DONE]\n\n". A stream carries no error event: an engine failure just
// ends it early.

#include <memory>
#include <string>
#include <thread>

#include "internal/gateway/server.h"
#include "pkg/types/json_records.h"

namespace tw::gateway {

namespace {

constexpr std::string_view kDoneEvent = "data: [DONE]\n\n";

// Writes one event and flushes it; false once the reply can no longer reach the client.
bool writeEvent(ResponseWriter& w, const types::StreamChunk& chunk) {
  std::string event = "data: ";
  types::JsonWriter jw(types::JsonForm::kCompact);
  types::Write(jw, chunk);
  event += jw.Finish();  // empty when the chunk holds a non-finite float: the event has no data
  event += "\n\n";
  return w.Write(event) && w.Flush();
}

// The engine runs on its own thread and fills a 64-chunk queue; this (the request's) thread is
// the only writer to the reply. The engine works under a child of the request's context: the
// server cancels the request's context when the client hangs up, and a failed write cancels the
// child, so StreamExecute and its driver stop either way. The queue is then drained until the
// engine closes it (it does on every path) and the engine thread is joined, so nothing of the
// stream outlives the handler.
void streamChatCompletion(inference::Engine& engine, ResponseWriter& w, Request& r,
                          const types::InferRequest& request) {
  Headers& h = w.Header();
  h.Set("Content-Type", "text/event-stream");
  h.Set("Cache-Control", "no-cache");
  h.Set("Connection", "keep-alive");

  auto queue = std::make_shared<types::ChunkQueue>(types::kChunkQueueCapacity);
  ContextPtr streamCtx = Context::WithCancel(r.ctx);
  std::jthread producer([&engine, streamCtx, queue, &request] {
    // The result is not used: a failed or cancelled stream simply ends with the marker.
    (void)engine.StreamExecute(streamCtx, request, queue);
  });

  while (auto chunk = queue->Receive()) {
    if (!writeEvent(w, *chunk)) {
      streamCtx->Cancel();
      while (queue->Receive()) {
      }
      return;  // `producer` is joined here
    }
  }
  if (w.Write(kDoneEvent)) w.Flush();
}

}  // namespace

void Server::handleChatCompletions(ResponseWriter& w, Request& r) {
  if (r.method != "POST") {
    writeAPIError(w, 405, "method not allowed", "InvalidMethod");
    return;
  }
  // The HTTP layer has read the whole body before the handler runs and answers its own read
  // failures, so no read error reaches this point.
  types::InferRequest request;
  if (auto decoded = types::Unmarshal(r.body, request); !decoded) {
    writeAPIError(w, 400, "invalid JSON payload: " + decoded.error().message(), "InvalidJSON");
    return;
  }
  if (request.Stream) {
    streamChatCompletion(engine, w, r, request);
    return;
  }

  auto reply = engine.Execute(r.ctx, request);
  if (!reply) {
    const types::APIError& err = reply.error();
    writeAPIError(w, static_cast<int>(err.Code), err.Message, err.Type);
    return;
  }
  auto body = types::Marshal(*reply, types::JsonForm::kLine);
  if (!body) {
    writeAPIError(w, 500, body.error().message(), "InferenceError");
    return;
  }
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write(*body);
}

void Server::handleV1Run(ResponseWriter& w, Request& r) { handleChatCompletions(w, r); }

void Server::handleV1Generate(ResponseWriter& w, Request& r) { handleChatCompletions(w, r); }

}  // namespace tw::gateway
