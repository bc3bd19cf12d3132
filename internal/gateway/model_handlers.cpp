// The model management routes: /v1/models (list), /v1/models/<name> (delete), /v1/pull
// (download with progress events) and /api/models (the full catalogue records).

#include <array>
#include <atomic>
#include <cstdlib>
#include <string>
#include <utility>

#include "internal/base/context.h"
#include "internal/gateway/errors.h"
#include "internal/gateway/handlers.h"
#include "internal/gateway/pull_events.h"
#include "internal/gateway/streams.h"
#include "pkg/types/json_records.h"

namespace tw::gateway {
namespace {

constexpr std::string_view kModelPathPrefix = "/v1/models/";
constexpr std::string_view kDefaultHubURL = "https://huggingface.co";

// The pull body's fields; both empty when absent.
struct PullRequest {
  std::string name;
  std::string url;
};

// Reads the first JSON value of `body` as a pull request (keys matched exactly, else without
// regard to letter case; unknown keys ignored). Fails when the body holds no JSON value, when
// that value is not an object (null reads as an empty request), or when a field has the wrong
// kind.
Result<PullRequest> decodePullRequest(std::string_view body) {
  auto parsed = types::ParseFirstJSONValue(body);
  if (!parsed) return Fail(parsed.error());
  PullRequest req;
  if (parsed->is_null()) return req;
  const boost::json::object* obj = parsed->if_object();
  if (obj == nullptr) return Fail("pull request is not a JSON object");
  static constexpr std::array<std::string_view, 2> kKeys = {"name", "url"};
  types::ReadErrors errs;
  for (const auto& member : *obj) {
    const std::string_view key(member.key().data(), member.key().size());
    switch (types::MatchField(key, kKeys)) {
      case 0:
        types::ReadValue(member.value(), req.name, errs, "name");
        break;
      case 1:
        types::ReadValue(member.value(), req.url, errs, "url");
        break;
      default:
        break;
    }
  }
  if (!errs.ok()) return Fail(errs.first());
  return req;
}

}  // namespace

std::string HubBaseURLFromEnv() {
  const char* env = std::getenv("TW_HUB_URL");
  std::string base = (env != nullptr && *env != '\0') ? env : std::string(kDefaultHubURL);
  while (base.ends_with('/')) base.pop_back();
  return base;
}

Response handleV1Models(Request&, storage::ModelStore& store) {
  const std::vector<storage::ModelPtr> models = store.ListModels();
  types::JsonWriter jw(types::JsonForm::kLine);
  jw.BeginObject();
  jw.Key("data");
  if (models.empty()) {
    jw.Null();
  } else {
    jw.BeginArray();
    for (const storage::ModelPtr& m : models) {
      jw.BeginObject();
      jw.Key("created");
      jw.Int(m->CreatedAt.unix_seconds);
      jw.Key("id");
      jw.String(m->Name);
      jw.Key("object");
      jw.String("model");
      jw.Key("owned_by");
      jw.String("tarnwick");
      jw.EndObject();
    }
    jw.EndArray();
  }
  jw.Key("object");
  jw.String("list");
  jw.EndObject();
  return JsonReply(200, jw.Finish());
}

Response handleV1ModelDelete(Request& r, storage::ModelStore& store,
                             scheduler::GPUScheduler& sched) {
  if (r.method != "DELETE") return writeAPIError(ApiError::kInvalidMethod, "method not allowed");
  std::string_view name = r.path;
  if (name.starts_with(kModelPathPrefix)) name.remove_prefix(kModelPathPrefix.size());
  // Removing the file and saving the catalogue touch the disk: worker-pool work.
  return Deferred{Lane::kGeneral, [&store, &sched, name = std::string(name)]() -> Response {
                    if (Status removed = store.RemoveModel(name); !removed) {
                      return writeAPIError(ApiError::kModelNotFound, removed.error().message());
                    }
                    // A deleted entry is no longer resident; generations still running keep
                    // their own reference to a model run from a file until they end.
                    sched.ForgetModel(name);
                    types::JsonWriter jw(types::JsonForm::kLine);
                    jw.BeginObject();
                    jw.Key("deleted");
                    jw.Bool(true);
                    jw.Key("id");
                    jw.String(name);
                    jw.Key("object");
                    jw.String("model");
                    jw.EndObject();
                    return JsonReply(200, jw.Finish());
                  }};
}

Response handleV1Pull(Request& r, storage::ModelStore& store, WorkerPools& pools,
                      const std::string& hubBaseURL, PullBoard& board) {
  if (IsHubPullBody(r.body)) return handleHubPull(r, store, pools, board);
  auto req = decodePullRequest(r.body);
  if (!req || req->name.empty())
    return writeAPIError(ApiError::kInvalidPayload, "missing model name");
  if (Status valid = storage::CheckModelName(req->name); !valid) {
    return writeAPIError(ApiError::kInvalidPayload, valid.error().message());
  }
  std::string url = req->url;
  if (url.empty()) url = hubBaseURL + "/tarnwick/" + req->name + "/resolve/main/model.gguf";

  Stream stream;
  stream.head->fields.set(http::field::content_type, "text/event-stream");
  stream.head->fields.set(http::field::cache_control, "no-cache");
  auto queue = std::make_shared<PieceQueue>(kStreamQueueCapacity);
  stream.body = std::make_unique<PipeSource>(queue, r.executor);

  // The download is not tied to the request: a client that goes away stops receiving events
  // (the queue is closed, so Send fails at once), and the model is still registered when the
  // download completes. A slow reader slows the download down (Send waits while 64 events are
  // queued). It holds its download slot until it ends, and waits its turn for one.
  // The cancel route stops it: a waiting pull leaves the queue, a running one its transfer. Of
  // two pulls of one name at once, only the first can be cancelled.
  const ContextPtr ctx = Context::WithCancel(Context::Background());
  auto ticketId = std::make_shared<std::atomic<uint64_t>>(0);
  storage::DownloadLimiter& limiter = store.Downloads();
  const std::string boardName = req->name;
  const bool cancellable = board.Add(boardName, [ctx, ticketId, &limiter] {
    if (!limiter.Withdraw(ticketId->load())) ctx->Cancel();
  });
  auto job = [&store, &board, cancellable, ctx, name = std::move(req->name), url = std::move(url),
              queue](std::optional<storage::DownloadLimiter::Slot> slot) {
    if (!slot) {
      queue->Send(Piece{PullFinalEvent(Fail("pull cancelled"))});
    } else {
      bool clientGone = false;
      auto progress = [&](int64_t received, int64_t total) {
        if (!clientGone) clientGone = !queue->Send(Piece{PullProgressEvent(received, total)});
      };
      auto kind = storage::ModelFileKind::Unknown;
      const Status done = store.DownloadModel(name, url, progress, &kind, ctx);
      if (!clientGone) clientGone = !queue->Send(Piece{PullFinalEvent(done)});
      if (done && kind == storage::ModelFileKind::Unknown && !clientGone) {
        queue->Send(Piece{PullNotAModelEvent()});
      }
    }
    slot.reset();
    if (cancellable) board.Remove(name);
    queue->Close();
  };
  const auto ticket = AdmitPull(limiter, pools, queue, std::move(job));
  if (ticket.position > 0) board.KeepAlive(queue);  // waiting for a slot sends nothing
  if (ticket.position < 0) {
    if (cancellable) board.Remove(boardName);
    return writeAPIError(ApiError::kPullLimit, limiter.RefusalMessage());
  }
  ticketId->store(ticket.id);
  return stream;
}

Response handleNativeModels(Request&, storage::ModelStore& store) {
  const std::vector<storage::ModelPtr> models = store.ListModels();
  types::JsonWriter jw(types::JsonForm::kLine);
  if (models.empty()) {
    jw.Null();
  } else {
    jw.BeginArray();
    for (const storage::ModelPtr& m : models) types::Write(jw, *m);
    jw.EndArray();
  }
  return JsonReply(200, jw.Finish());
}

}  // namespace tw::gateway
