#include "internal/gateway/openai_streams.h"

#include <chrono>
#include <optional>
#include <utility>

#include "internal/gateway/streams.h"

namespace tw::gateway {
namespace {

namespace asio = boost::asio;

struct Sources {
  inference::Engine& engine;
  WorkerPools& pools;
};

// One engine stream, read chunk by chunk on the connection's executor: a driver's paced source,
// paced by timers there, or (for a driver that talks to an upstream) StreamExecute on the
// inference lane filling a 64-chunk queue. A paced stream read to its end counts as one
// inference, as on /v1; StreamExecute counts its own.
class ChunkFeed {
 public:
  ChunkFeed(const Sources& c, const ContextPtr& ctx, const asio::any_io_executor& executor,
            const types::InferRequest& request)
      : engine_(c.engine), ctx_(ctx) {
    auto opened = c.engine.OpenStream(request);
    if (opened && opened->paced) {
      paced_ = std::move(opened->paced);
      return;
    }
    auto queue = std::make_shared<types::ChunkQueue>(types::kChunkQueueCapacity);
    reader_ = std::make_unique<QueueReader<types::StreamChunk>>(queue, Signal::Create(executor));
    if (!opened) {
      queue->Close();  // the catalogue changed since the model was resolved: no text
      return;
    }
    c.pools.Post(Lane::kInference, [&engine = c.engine, ctx, queue, request] {
      // The result is not used: a failed or cancelled stream simply ends.
      (void)engine.StreamExecute(ctx, request, queue);
    });
  }
  ChunkFeed(const ChunkFeed&) = delete;
  ChunkFeed& operator=(const ChunkFeed&) = delete;
  ~ChunkFeed() { Abandon(); }

  // The next chunk, or nothing once the stream has ended (or the request's context has).
  asio::awaitable<std::optional<types::StreamChunk>> Next() {
    if (reader_) co_return co_await reader_->Receive();
    if (ended_) co_return std::nullopt;
    co_await Pause(pause_);
    pause_ = {};
    std::optional<inference::PacedChunk> next;
    if (!ctx_->Done()) next = paced_->Next();
    if (!next) {
      if (!ctx_->Done()) engine_.CountStreamed();
      ended_ = true;
      co_return std::nullopt;
    }
    pause_ = next->pauseAfter;
    co_return std::move(next->chunk);
  }

  // Stops the producer on the pool, if there is one.
  void Abandon() {
    if (reader_) reader_->Close();
    ended_ = true;
  }

 private:
  inference::Engine& engine_;
  ContextPtr ctx_;
  std::unique_ptr<inference::ChunkSource> paced_;
  std::chrono::nanoseconds pause_{0};
  bool ended_ = false;
  std::unique_ptr<QueueReader<types::StreamChunk>> reader_;
};

// The events of one or more engine streams, run one after the other, as the surface writes them.
// When the request's context ends (the client went away, the write deadline passed) the stream
// ends without its closing events.
class EventStream final : public BodySource {
 public:
  EventStream(Sources c, ContextPtr ctx, asio::any_io_executor executor,
              std::vector<types::InferRequest> requests, std::unique_ptr<EventWriter> writer)
      : c_(c),
        ctx_(std::move(ctx)),
        executor_(std::move(executor)),
        requests_(std::move(requests)),
        writer_(std::move(writer)) {}

  asio::awaitable<std::optional<std::string>> Next() override {
    if (!begun_) {
      begun_ = true;
      if (std::string events = writer_->Begin(); !events.empty()) co_return events;
    }
    while (!ended_) {
      if (!feed_) {
        if (next_ == requests_.size()) {
          ended_ = true;
          co_return writer_->Finish();
        }
        feed_ = std::make_unique<ChunkFeed>(c_, ctx_, executor_, requests_[next_]);
      }
      auto chunk = co_await feed_->Next();
      if (ctx_->Done()) break;
      std::string events;
      if (chunk) {
        events = writer_->OnChunk(next_, *chunk);
      } else {
        feed_.reset();
        events = writer_->EndPrompt(next_++);
      }
      if (!events.empty()) co_return events;
    }
    ended_ = true;
    co_return std::nullopt;
  }

  void Abandon() override {
    ended_ = true;
    if (feed_) feed_->Abandon();
  }

 private:
  Sources c_;
  ContextPtr ctx_;
  asio::any_io_executor executor_;
  std::vector<types::InferRequest> requests_;
  std::unique_ptr<EventWriter> writer_;
  std::unique_ptr<ChunkFeed> feed_;
  size_t next_ = 0;
  bool begun_ = false;
  bool ended_ = false;
};

}  // namespace

Response EventStreamResponse(inference::Engine& engine, WorkerPools& pools, Request& r,
                             std::vector<types::InferRequest> requests,
                             std::unique_ptr<EventWriter> writer) {
  Stream stream;
  stream.head->fields.set(http::field::content_type, "text/event-stream");
  stream.head->fields.set(http::field::cache_control, "no-cache");
  stream.head->fields.set(http::field::connection, "keep-alive");
  stream.body = std::make_unique<EventStream>(Sources{engine, pools}, r.ctx, r.executor,
                                              std::move(requests), std::move(writer));
  return stream;
}

}  // namespace tw::gateway
