// "/v1/embeddings": a deterministic embedding vector of 384 numbers for a text, in the reply
// shape of the OpenAI embeddings interface. Any method; no model is consulted.

#include <array>
#include <string>
#include <string_view>

#include "internal/embeddings/local_embedding_provider.h"
#include "internal/gateway/server.h"
#include "pkg/types/json_reader.h"
#include "pkg/types/json_writer.h"

namespace tw::gateway {

namespace {

struct EmbeddingRequest {
  std::string Input;  // "input"; missing means ""
  std::string Model;  // "model"; echoed in the reply
};

// Reads the first JSON value of `body` (whatever follows it is ignored) into `out` by the shared
// reading rules. Fails on malformed or empty input, on a top-level value that is neither an
// object nor null, and on a field of the wrong kind (an "input" list, for example).
Status readEmbeddingRequest(std::string_view body, EmbeddingRequest& out) {
  auto parsed = types::ParseFirstJSONValue(body);
  if (!parsed) return Fail(parsed.error());
  const boost::json::value& v = *parsed;
  if (v.is_null()) return {};
  types::ReadErrors errs;
  if (!v.is_object()) {
    types::AddWrongKind(errs, "embedding request", "object", v);
    return Fail(errs.first());
  }
  static constexpr std::array<std::string_view, 2> kKeys = {"input", "model"};
  for (const auto& kv : v.get_object()) {
    const std::string_view key(kv.key().data(), kv.key().size());
    switch (types::MatchField(key, kKeys)) {
      case 0:
        types::ReadValue(kv.value(), out.Input, errs, kKeys[0]);
        break;
      case 1:
        types::ReadValue(kv.value(), out.Model, errs, kKeys[1]);
        break;
      default:
        break;
    }
  }
  if (!errs.ok()) return Fail(errs.first());
  return {};
}

}  // namespace

void Server::handleEmbeddings(ResponseWriter& w, Request& r) {
  EmbeddingRequest request;
  if (auto read = readEmbeddingRequest(r.body, request); !read) {
    writeAPIError(w, 400, read.error().message(), "InvalidJSON");
    return;
  }
  const embeddings::LocalEmbeddingProvider provider;
  auto vector = provider.GenerateEmbedding(Context::Background(), request.Input,
                                           embeddings::kDefaultDimension);
  const int64_t tokens = static_cast<int64_t>(request.Input.size() / 4);

  types::JsonWriter jw(types::JsonForm::kLine);
  jw.BeginObject();
  jw.Key("data");
  jw.BeginArray();
  jw.BeginObject();
  jw.Key("embedding");
  jw.BeginArray();
  if (vector) {
    for (double x : *vector) jw.Double(x);
  }
  jw.EndArray();
  jw.Key("index");
  jw.Int(0);
  jw.Key("object");
  jw.String("embedding");
  jw.EndObject();
  jw.EndArray();
  jw.Key("model");
  jw.String(request.Model);
  jw.Key("object");
  jw.String("list");
  jw.Key("usage");
  jw.BeginObject();
  jw.Key("prompt_tokens");
  jw.Int(tokens);
  jw.Key("total_tokens");
  jw.Int(tokens);
  jw.EndObject();
  jw.EndObject();

  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write(jw.Finish());
}

}  // namespace tw::gateway
