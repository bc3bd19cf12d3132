// The model management routes: /v1/models (list), /v1/models/<name> (delete), /v1/pull
// (download with progress events) and /api/models (the full catalogue records).

#include <array>
#include <cstdlib>
#include <string>
#include <utility>

#include "internal/gateway/server.h"
#include "pkg/types/json_records.h"

namespace tw::gateway {
namespace {

constexpr std::string_view kModelPathPrefix = "/v1/models/";
constexpr std::string_view kDefaultHubURL = "https://huggingface.co";

void writeJSONLine(ResponseWriter& w, std::string body) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write(body);
}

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

// Writes one event ("data: <json>\n\n") and flushes it. Returns false once the client is gone.
bool writeEvent(ResponseWriter& w, types::JsonWriter& jw) {
  std::string event = "data: ";
  event += jw.Finish();
  event += "\n\n";
  return w.Write(event) && w.Flush();
}

}  // namespace

std::string HubBaseURLFromEnv() {
  const char* env = std::getenv("TW_HUB_URL");
  std::string base = (env != nullptr && *env != '\0') ? env : std::string(kDefaultHubURL);
  while (base.ends_with('/')) base.pop_back();
  return base;
}

void Server::handleV1Models(ResponseWriter& w, Request&) {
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
  writeJSONLine(w, jw.Finish());
}

void Server::handleV1ModelDelete(ResponseWriter& w, Request& r) {
  if (r.method != "DELETE") {
    writeAPIError(w, 405, "method not allowed", "InvalidMethod");
    return;
  }
  std::string_view name = r.path;
  if (name.starts_with(kModelPathPrefix)) name.remove_prefix(kModelPathPrefix.size());
  if (Status removed = store.RemoveModel(name); !removed) {
    writeAPIError(w, 404, removed.error().message(), "ModelNotFound");
    return;
  }
  types::JsonWriter jw(types::JsonForm::kLine);
  jw.BeginObject();
  jw.Key("deleted");
  jw.Bool(true);
  jw.Key("id");
  jw.String(name);
  jw.Key("object");
  jw.String("model");
  jw.EndObject();
  writeJSONLine(w, jw.Finish());
}

void Server::handleV1Pull(ResponseWriter& w, Request& r) {
  auto req = decodePullRequest(r.body);
  if (!req || req->name.empty()) {
    writeAPIError(w, 400, "missing model name", "InvalidPayload");
    return;
  }
  std::string url = req->url;
  if (url.empty()) url = hubBaseURL + "/tarnwick/" + req->name + "/resolve/main/model.gguf";

  w.Header().Set("Content-Type", "text/event-stream");
  w.Header().Set("Cache-Control", "no-cache");

  // The download is not tied to the request: a client that goes away stops receiving events,
  // and the model is still registered when the download completes.
  bool clientGone = false;
  auto progress = [&](int64_t received, int64_t total) {
    if (clientGone) return;
    types::JsonWriter jw;
    jw.BeginObject();
    jw.Key("downloaded");
    jw.Int(received);
    jw.Key("percent");
    jw.Double(total > 0 ? static_cast<double>(received) / static_cast<double>(total) * 100 : 0);
    jw.Key("status");
    jw.String("downloading weight shards");
    jw.Key("total");
    jw.Int(total);
    jw.EndObject();
    clientGone = !writeEvent(w, jw);
  };
  const Status done = store.DownloadModel(req->name, url, progress);
  if (clientGone) return;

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
  writeEvent(w, jw);
}

void Server::handleNativeModels(ResponseWriter& w, Request&) {
  const std::vector<storage::ModelPtr> models = store.ListModels();
  types::JsonWriter jw(types::JsonForm::kLine);
  if (models.empty()) {
    jw.Null();
  } else {
    jw.BeginArray();
    for (const storage::ModelPtr& m : models) types::Write(jw, *m);
    jw.EndArray();
  }
  writeJSONLine(w, jw.Finish());
}

}  // namespace tw::gateway
