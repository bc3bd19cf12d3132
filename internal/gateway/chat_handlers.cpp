// The chat completion endpoints: "/v1/chat/completions", "/v1/run" and "/v1/generate".
//
// A POST body is decoded into an InferRequest by the shared reading rules. Without "stream" the
// engine's reply (or its APIError) is written as one JSON line: routing and a response-cache hit
// are answered at once, the rest (which may wait for a GPU slot) runs on the inference lane.
// With "stream": true every StreamChunk becomes one server-sent event "data: <compact JSON>\n\n",
// flushed at once, and the stream ends with "data: [DONE]\n\n". A stream carries no error
// event: an engine failure just ends it early.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <string>
#include <utility>

#include "internal/gateway/errors.h"
#include "internal/gateway/handlers.h"
#include "internal/gateway/streams.h"
#include "internal/inference/generation_settings.h"
#include "pkg/types/json_records.h"

namespace tw::gateway {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kDoneEvent = "data: [DONE]\n\n";

std::string chunkEvent(const types::StreamChunk& chunk) {
  types::JsonWriter jw(types::JsonForm::kCompact);
  types::Write(jw, chunk);
  // Empty when the chunk holds a non-finite float: the event has no data. The writer's buffer
  // has room for the frame around the JSON, so the event is made in it.
  std::string event = jw.Finish();
  event.insert(0, "data: ");
  event += "\n\n";
  return event;
}

// A driver's paced source, paced by a timer on the connection's executor. The request's context
// is checked before every chunk: once it ends (client gone, server stopping) the stream ends with
// the marker. A stream read to its end counts as one inference. One timer serves every pause.
class PacedChatEvents final : public BodySource {
 public:
  PacedChatEvents(std::unique_ptr<inference::ChunkSource> source, ContextPtr ctx,
                  inference::Engine& engine, asio::any_io_executor executor)
      : source_(std::move(source)), ctx_(std::move(ctx)), engine_(engine), timer_(executor) {}

  asio::awaitable<std::optional<std::string>> Next() override {
    if (ended_) co_return std::nullopt;
    if (pause_ > std::chrono::nanoseconds::zero()) {
      timer_.expires_after(pause_);
      (void)co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    pause_ = {};
    std::optional<inference::PacedChunk> next;
    if (!ctx_->Done()) next = source_->Next();
    if (!next) {
      if (!ctx_->Done()) engine_.CountStreamed();
      ended_ = true;
      co_return std::string(kDoneEvent);
    }
    pause_ = next->pauseAfter;
    co_return chunkEvent(next->chunk);
  }
  bool Ready() const override { return ended_ || pause_ <= std::chrono::nanoseconds::zero(); }
  bool Ended() const override { return ended_; }

 private:
  std::unique_ptr<inference::ChunkSource> source_;
  ContextPtr ctx_;
  inference::Engine& engine_;
  asio::steady_timer timer_;
  std::chrono::nanoseconds pause_{0};
  bool ended_ = false;
};

// Chunks that StreamExecute puts into a 64-chunk queue on a worker, for drivers that talk to an
// upstream. Abandon closes the queue, which stops the engine and its driver.
class QueuedChatEvents final : public BodySource {
 public:
  QueuedChatEvents(std::shared_ptr<types::ChunkQueue> queue, asio::any_io_executor executor)
      : reader_(std::move(queue), Signal::Create(std::move(executor))) {}
  ~QueuedChatEvents() override { reader_.Close(); }

  asio::awaitable<std::optional<std::string>> Next() override {
    if (ended_) co_return std::nullopt;
    if (auto chunk = co_await reader_.Receive()) co_return chunkEvent(*chunk);
    ended_ = true;
    co_return std::string(kDoneEvent);
  }
  void Abandon() override { reader_.Close(); }

 private:
  QueueReader<types::StreamChunk> reader_;
  bool ended_ = false;
};

Response streamChatCompletion(Request& r, inference::Engine& engine, WorkerPools& pools,
                              types::InferRequest request) {
  Stream stream;
  stream.head->fields.set(http::field::content_type, "text/event-stream");
  stream.head->fields.set(http::field::cache_control, "no-cache");
  stream.head->fields.set(http::field::connection, "keep-alive");

  auto opened = engine.OpenStream(request);
  if (opened && opened->paced) {
    stream.body =
        std::make_unique<PacedChatEvents>(std::move(opened->paced), r.ctx, engine, r.executor);
    return stream;
  }
  // Routing failed (the stream is just the marker), or the driver needs a worker.
  auto queue = std::make_shared<types::ChunkQueue>(types::kChunkQueueCapacity);
  stream.body = std::make_unique<QueuedChatEvents>(queue, r.executor);
  if (!opened) {
    queue->Close();
    return stream;
  }
  pools.Post(Lane::kInference, [&engine, ctx = r.ctx, queue, req = std::move(request)] {
    // The result is not used: a failed or cancelled stream simply ends with the marker.
    (void)engine.StreamExecute(ctx, req, queue);
  });
  return stream;
}

Response replyOrError(std::expected<types::InferResponse, types::APIError> reply) {
  if (!reply) {
    const types::APIError& err = reply.error();
    return writeAPIError(static_cast<unsigned>(err.Code), err.Message, err.Type);
  }
  auto body = types::ToJSON(*reply, types::JsonForm::kLine);
  if (!body) return writeAPIError(ApiError::kInference, body.error().message());
  return JsonReply(200, std::move(*body));
}

}  // namespace

Response handleChatCompletions(Request& r, inference::Engine& engine, WorkerPools& pools) {
  if (r.method != "POST") return writeAPIError(ApiError::kInvalidMethod, "method not allowed");
  // The connection has read the whole body before the handler runs and answers its own read
  // failures (400 "InvalidPayload"), so no read error reaches this point.
  types::InferRequest request;
  if (auto decoded = types::FromJSON(r.body, request); !decoded) {
    return writeAPIError(ApiError::kInvalidJSON,
                         "invalid JSON payload: " + decoded.error().message());
  }
  if (auto problem = inference::CheckGenerationSettings(request)) {
    return writeAPIError(ApiError::kInvalidRequest, problem->message);
  }
  if (request.Stream) return streamChatCompletion(r, engine, pools, std::move(request));

  auto begun = engine.Begin(request);
  if (auto* hit = std::get_if<types::InferResponse>(&begun)) return replyOrError(std::move(*hit));
  if (auto* err = std::get_if<types::APIError>(&begun)) {
    return replyOrError(std::unexpected(std::move(*err)));
  }
  return Deferred{Lane::kInference, [&engine, ctx = r.ctx, req = std::move(request),
                                     prepared = std::make_shared<inference::PreparedRequest>(
                                         std::move(std::get<inference::PreparedRequest>(begun)))] {
                    return replyOrError(engine.Finish(ctx, req, std::move(*prepared)));
                  }};
}

}  // namespace tw::gateway
