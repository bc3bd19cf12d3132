// The pull routes' shared parts (pull_events.h), the hub pull behind "/v1/pull" and the cancel
// route "/v1/pull/cancel".

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "internal/gateway/errors.h"
#include "internal/gateway/handlers.h"
#include "internal/gateway/pull_events.h"
#include "internal/hub/hub_names.h"
#include "internal/hub/pull.h"
#include "pkg/types/json_records.h"

namespace tw::gateway {
namespace {

using Clock = std::chrono::steady_clock;

// How often a hub pull's progress event may be sent: a fast download hands over pieces
// thousands of times a second.
constexpr auto kProgressInterval = std::chrono::milliseconds(100);

std::string event(types::JsonWriter& jw) {
  std::string out = "data: ";
  out += jw.Finish();
  out += "\n\n";
  return out;
}

double percentOf(int64_t received, int64_t total) {
  return total > 0 ? static_cast<double>(received) / static_cast<double>(total) * 100 : 0;
}

// The text fields of a pull request body; empty when absent.
struct PullFields {
  std::string name, url, repo, revision, file, quantization;
};

Result<PullFields> decodePullFields(std::string_view body) {
  auto parsed = types::ParseFirstJSONValue(body);
  if (!parsed) return Fail(parsed.error());
  PullFields f;
  if (parsed->is_null()) return f;
  const boost::json::object* obj = parsed->if_object();
  if (obj == nullptr) return Fail("pull request is not a JSON object");
  static constexpr std::array<std::string_view, 6> kKeys = {"name",     "url",  "repo",
                                                            "revision", "file", "quantization"};
  std::array<std::string*, 6> slots = {&f.name,     &f.url,  &f.repo,
                                       &f.revision, &f.file, &f.quantization};
  types::ReadErrors errs;
  for (const auto& member : *obj) {
    const std::string_view key(member.key().data(), member.key().size());
    const int i = types::MatchField(key, kKeys);
    if (i >= 0 && i < static_cast<int>(slots.size())) {
      types::ReadValue(member.value(), *slots[static_cast<size_t>(i)], errs,
                       kKeys[static_cast<size_t>(i)]);
    }
  }
  if (!errs.ok()) return Fail(errs.first());
  return f;
}

Reply pullRefusal(const hub::PullError& e) {
  switch (e.fault) {
    case hub::PullFault::kInvalid:
      return writeAPIError(ApiError::kInvalidPayload, e.error.message());
    case hub::PullFault::kNotFound:
      return writeAPIError(404, e.error.message(), "ModelNotFound");
    case hub::PullFault::kRefused:
      return writeAPIError(403, e.error.message(), "HubAccessDenied");
    case hub::PullFault::kUnreachable:
      break;
  }
  return writeAPIError(502, e.error.message(), "HubUnavailable");
}

// Sends a hub pull's download progress at most every kProgressInterval (and always the piece
// that completes a known total), with the speed since the first report and the time left.
class RateReporter {
 public:
  explicit RateReporter(std::shared_ptr<PieceQueue> queue) : queue_(std::move(queue)) {}

  // False once the client is gone.
  bool Report(int64_t done, int64_t total) {
    const auto now = Clock::now();
    if (!started_) {
      started_ = true;
      start_ = now;
      base_ = done;
    }
    const bool last = total > 0 && done >= total;
    if (!last && sent_ && now - lastSent_ < kProgressInterval) return true;
    sent_ = true;
    lastSent_ = now;
    const double secs = std::chrono::duration<double>(now - start_).count();
    const double rate = secs > 0 ? static_cast<double>(done - base_) / secs : 0;
    int64_t eta = -1;
    if (last) {
      eta = 0;
    } else if (rate > 0 && total > 0) {
      eta = static_cast<int64_t>(static_cast<double>(total - done) / rate + 0.5);
    }
    return queue_->Send(Piece{PullRateEvent(done, total, rate, eta)});
  }

 private:
  std::shared_ptr<PieceQueue> queue_;
  bool started_ = false;
  bool sent_ = false;
  Clock::time_point start_{}, lastSent_{};
  int64_t base_ = 0;
};

// Runs a prepared hub pull that holds a download slot, streaming its events into `queue`.
void runHubPull(const hub::PreparedPull& prepared, storage::ModelStore& store,
                const ContextPtr& ctx, const std::shared_ptr<PieceQueue>& queue) {
  bool clientGone = false;
  auto send = [&](std::string piece) {
    if (!clientGone) clientGone = !queue->Send(Piece{std::move(piece)});
  };
  RateReporter rate(queue);
  std::string typeName;
  hub::RunPullOptions o;
  o.ctx = ctx;
  o.stallTimeout = store.Limits().stallTimeout;
  o.maxBytes = store.Limits().maxBytes;
  o.progress = [&](int64_t done, int64_t total) {
    if (!clientGone) clientGone = !rate.Report(done, total);
  };
  o.converting = [&](gguf::WeightType t) {
    typeName = std::string(gguf::LayoutOf(t).name);
    send(PullConvertingEvent(typeName, 0, 0));
  };
  o.convertProgress = [&](size_t done, size_t total) {
    send(PullConvertingEvent(typeName, done, total));
  };
  const hub::HubClient client(hub::HubConfigFromEnv());
  const Status done = hub::RunPull(client, prepared, store, o);
  send(PullFinalEvent(done));
}

}  // namespace

std::string PullQueuedEvent(int64_t position) {
  types::JsonWriter jw;
  jw.BeginObject();
  jw.Key("position");
  jw.Int(position);
  jw.Key("status");
  jw.String("queued");
  jw.EndObject();
  return event(jw);
}

std::string PullProgressEvent(int64_t received, int64_t total) {
  return PullRateEvent(received, total, -1, -1);
}

std::string PullRateEvent(int64_t received, int64_t total, double bytesPerSecond,
                          int64_t etaSeconds) {
  // Today's event has no rate; a hub pull's has both figures, in key order around "downloaded".
  const bool rated = bytesPerSecond >= 0;
  types::JsonWriter jw;
  jw.BeginObject();
  if (rated) {
    jw.Key("bytes_per_second");
    jw.Int(static_cast<int64_t>(bytesPerSecond));
  }
  jw.Key("downloaded");
  jw.Int(received);
  if (rated) {
    jw.Key("eta_seconds");
    jw.Int(etaSeconds);
  }
  jw.Key("percent");
  jw.Double(percentOf(received, total));
  jw.Key("status");
  jw.String("downloading weight shards");
  jw.Key("total");
  jw.Int(total);
  jw.EndObject();
  return event(jw);
}

std::string PullConvertingEvent(std::string_view type, size_t done, size_t total) {
  types::JsonWriter jw;
  jw.BeginObject();
  jw.Key("status");
  jw.String(fmt::format("converting to {}", type));
  jw.Key("tensors_done");
  jw.Int(static_cast<int64_t>(done));
  jw.Key("tensors_total");
  jw.Int(static_cast<int64_t>(total));
  jw.EndObject();
  return event(jw);
}

std::string PullFinalEvent(const Status& done) {
  types::JsonWriter jw;
  jw.BeginObject();
  if (done) {
    jw.Key("message");
    jw.String("model pull complete");
    jw.Key("status");
    jw.String("success");
  } else {
    // After the stream has begun no error reply can follow; the last event says why it failed.
    jw.Key("error");
    jw.String(done.error().message());
    jw.Key("status");
    jw.String("error");
  }
  jw.EndObject();
  return event(jw);
}

std::string PullNotAModelEvent() {
  types::JsonWriter jw;
  jw.BeginObject();
  jw.Key("message");
  jw.String("the pulled file is not a model this server can run");
  jw.Key("status");
  jw.String("warning");
  jw.EndObject();
  return event(jw);
}

PullBoard::~PullBoard() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (keepAlive_.joinable()) keepAlive_.join();
}

void PullBoard::KeepAlive(const std::shared_ptr<PieceQueue>& queue) {
  std::lock_guard lock(mu_);
  watched_.push_back(queue);
  if (!keepAlive_.joinable()) keepAlive_ = std::thread([this] { keepAliveLoop(); });
}

void PullBoard::keepAliveLoop() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    wake_.wait_for(lock, interval_, [this] { return stopping_; });
    if (stopping_) break;
    std::vector<std::shared_ptr<PieceQueue>> live;
    std::erase_if(watched_, [&](const std::weak_ptr<PieceQueue>& w) {
      auto q = w.lock();
      if (!q || q->Closed()) return true;
      live.push_back(std::move(q));
      return false;
    });
    lock.unlock();
    for (const auto& q : live) {
      // Only into an idle stream, and never waiting on a slow reader.
      if (q->Size() == 0) {
        q->Send(Piece{std::string(": keep-alive\n\n")},
                Context::WithTimeout(Context::Background(), std::chrono::milliseconds(100)));
      }
    }
    lock.lock();
  }
}

bool PullBoard::Add(const std::string& name, std::function<void()> cancel) {
  std::lock_guard lock(mu_);
  return cancels_.emplace(name, std::move(cancel)).second;
}

void PullBoard::Remove(const std::string& name) {
  std::lock_guard lock(mu_);
  cancels_.erase(name);
}

bool PullBoard::Cancel(const std::string& name) {
  std::function<void()> cancel;
  {
    std::lock_guard lock(mu_);
    auto it = cancels_.find(name);
    if (it == cancels_.end()) return false;
    cancel = it->second;
  }
  cancel();
  return true;
}

storage::DownloadLimiter::Ticket AdmitPull(storage::DownloadLimiter& limiter, WorkerPools& pools,
                                           const std::shared_ptr<PieceQueue>& queue, PullJob job) {
  auto shared = std::make_shared<PullJob>(std::move(job));
  return limiter.Enqueue(
      [&pools, shared](std::optional<storage::DownloadLimiter::Slot> slot) {
        auto held =
            std::make_shared<std::optional<storage::DownloadLimiter::Slot>>(std::move(slot));
        pools.Post(Lane::kGeneral, [shared, held] { (*shared)(std::move(*held)); });
      },
      [&queue](int64_t position) { queue->Send(Piece{PullQueuedEvent(position)}); });
}

namespace {

// Prepares a hub pull (network: on the pool) and starts it or queues it; the refusals are
// replies, otherwise the event stream.
Response startHubPull(hub::PullTarget target, storage::ModelStore& store, WorkerPools& pools,
                      PullBoard& board, const boost::asio::any_io_executor& executor) {
  const ContextPtr ctx = Context::WithCancel(Context::Background());
  const hub::HubClient client(hub::HubConfigFromEnv());
  auto prepared = hub::PreparePull(client, std::move(target), ctx);
  if (!prepared) return pullRefusal(prepared.error());
  const std::string name = prepared->catalogueName;

  auto ticketId = std::make_shared<std::atomic<uint64_t>>(0);
  storage::DownloadLimiter& limiter = store.Downloads();
  // A waiting pull leaves the queue; a running one stops at its next step.
  auto cancel = [ctx, ticketId, &limiter] {
    if (!limiter.Withdraw(ticketId->load())) ctx->Cancel();
  };
  if (!board.Add(name, cancel)) {
    return writeAPIError(409, fmt::format("a pull of {} is already in progress", name),
                         "PullInProgress");
  }

  Stream stream;
  stream.head->fields.set(http::field::content_type, "text/event-stream");
  stream.head->fields.set(http::field::cache_control, "no-cache");
  auto queue = std::make_shared<PieceQueue>(kStreamQueueCapacity);
  stream.body = std::make_unique<PipeSource>(queue, executor);

  // Like a URL pull, a hub pull is not tied to its request: a client that goes away stops
  // receiving events, and only the cancel route stops the pull.
  board.KeepAlive(queue);
  auto pull = std::make_shared<hub::PreparedPull>(std::move(*prepared));
  auto job = [pull, ctx, queue, name, &store,
              &board](std::optional<storage::DownloadLimiter::Slot> slot) {
    if (slot) {
      runHubPull(*pull, store, ctx, queue);
    } else {
      queue->Send(Piece{PullFinalEvent(Fail("pull cancelled"))});
    }
    // Slot and name are free before the stream ends, for whoever reacts to its end.
    slot.reset();
    board.Remove(name);
    queue->Close();
  };
  const auto ticket = AdmitPull(limiter, pools, queue, std::move(job));
  if (ticket.position < 0) {
    board.Remove(name);
    return writeAPIError(ApiError::kPullLimit, limiter.RefusalMessage());
  }
  ticketId->store(ticket.id);
  return stream;
}

}  // namespace

Response handleHubPull(Request& r, storage::ModelStore& store, WorkerPools& pools,
                       PullBoard& board) {
  auto fields = decodePullFields(r.body);
  if (!fields) return writeAPIError(ApiError::kInvalidPayload, "missing model name");
  // An address written as a hub reference names the repository too.
  const std::string& repo =
      fields->repo.empty() && hub::IsHubReference(fields->url) ? fields->url : fields->repo;
  auto target = hub::ResolvePullTarget(fields->name, repo, fields->revision, fields->file,
                                       fields->quantization);
  if (!target) return writeAPIError(ApiError::kInvalidPayload, target.error().message());
  // Listing the repository and fetching config.json wait on the network: pool work.
  return Deferred{Lane::kGeneral,
                  [&store, &pools, &board, target = std::move(*target), executor = r.executor]() {
                    return startHubPull(target, store, pools, board, executor);
                  }};
}

Response handleV1PullCancel(Request& r, PullBoard& board) {
  auto fields = decodePullFields(r.body);
  if (!fields || fields->name.empty()) {
    return writeAPIError(ApiError::kInvalidPayload, "missing model name");
  }
  if (!board.Cancel(fields->name)) {
    return writeAPIError(404, fmt::format("no pull of {} is in progress", fields->name),
                         "PullNotFound");
  }
  types::JsonWriter jw(types::JsonForm::kLine);
  jw.BeginObject();
  jw.Key("cancelled");
  jw.Bool(true);
  jw.Key("name");
  jw.String(fields->name);
  jw.EndObject();
  return JsonReply(200, jw.Finish());
}

bool IsHubPullBody(std::string_view body) {
  auto fields = decodePullFields(body);
  return fields && (hub::IsHubPull(fields->name, fields->repo) || hub::IsHubReference(fields->url));
}

}  // namespace tw::gateway
