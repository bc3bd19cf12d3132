// "/v1/embeddings": an embedding vector for a text, in the reply shape of the OpenAI embeddings
// interface. Any method. With an embedding model installed the vector is the model's (see
// embedding_models.h for which one answers) and "usage" counts its tokens; without one it is the
// deterministic placeholder of 384 numbers that depends only on the text's length. With
// "encoding_format": "base64" the vector is one base64 string of little-endian float32 values,
// which is how the OpenAI client libraries ask for it by default; any other value of that key,
// or none, leaves the reply as it always was.

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/embeddings/local_embedding_provider.h"
#include "internal/gateway/embedding_models.h"
#include "internal/gateway/errors.h"
#include "internal/gateway/handlers.h"
#include "internal/openai/replies.h"
#include "pkg/types/json_reader.h"
#include "pkg/types/json_writer.h"

namespace tw::gateway {

namespace {

struct EmbeddingRequest {
  std::string Input;    // "input"; missing means ""
  std::string Model;    // "model"; echoed in the reply
  bool Base64 = false;  // "encoding_format": "base64"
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
  static constexpr std::array<std::string_view, 3> kKeys = {"input", "model", "encoding_format"};
  for (const auto& kv : v.get_object()) {
    const std::string_view key(kv.key().data(), kv.key().size());
    switch (types::MatchField(key, kKeys)) {
      case 0:
        types::ReadValue(kv.value(), out.Input, errs, kKeys[0]);
        break;
      case 1:
        types::ReadValue(kv.value(), out.Model, errs, kKeys[1]);
        break;
      case 2:
        out.Base64 = kv.value().is_string() && kv.value().get_string() == "base64";
        break;
      default:
        break;
    }
  }
  if (!errs.ok()) return Fail(errs.first());
  return {};
}

// The reply's text: {"data":[{"embedding":...,"index":0,"object":"embedding"}],"model":...,
// "object":"list","usage":{"prompt_tokens":n,"total_tokens":n}}.
std::string replyText(std::span<const double> vector, std::string_view model, bool base64,
                      int64_t tokens) {
  types::JsonWriter jw(types::JsonForm::kLine);
  jw.BeginObject();
  jw.Key("data");
  jw.BeginArray();
  jw.BeginObject();
  jw.Key("embedding");
  if (base64) {
    jw.String(openai::Float32Base64(vector));
  } else {
    jw.BeginArray();
    for (double x : vector) jw.Double(x);
    jw.EndArray();
  }
  jw.Key("index");
  jw.Int(0);
  jw.Key("object");
  jw.String("embedding");
  jw.EndObject();
  jw.EndArray();
  jw.Key("model");
  jw.String(model);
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
  return jw.Finish();
}

// The reply for an input of `length` bytes, around the echoed model: the vector depends only on
// the length, so the rendered text is kept per length and encoding (a small cache per I/O
// thread, no lock).
struct RenderedReply {
  std::string head;  // up to and including "model":
  std::string tail;  // after the model's string
};

const RenderedReply& renderedFor(size_t length, bool base64) {
  constexpr size_t kCacheEntries = 64;
  thread_local std::unordered_map<size_t, RenderedReply> cache;
  const size_t cacheKey = length * 2 + (base64 ? 1 : 0);
  if (auto it = cache.find(cacheKey); it != cache.end()) return it->second;
  if (cache.size() >= kCacheEntries) cache.clear();

  const embeddings::LocalEmbeddingProvider provider;
  auto vector = provider.GenerateEmbedding(Context::Background(), std::string(length, ' '),
                                           embeddings::kDefaultDimension);
  const std::string text =
      replyText(vector ? std::span<const double>(*vector) : std::span<const double>(), "", base64,
                static_cast<int64_t>(length / 4));
  // The only string value "" in the reply is the model's: the data holds numbers or one
  // non-empty base64 text.
  constexpr std::string_view kModel = "\"model\":\"\"";
  const size_t at = text.find(kModel);
  RenderedReply rendered{text.substr(0, at + kModel.size() - 2), text.substr(at + kModel.size())};
  return cache.emplace(cacheKey, std::move(rendered)).first->second;
}

Reply placeholderReply(const EmbeddingRequest& request) {
  const RenderedReply& rendered = renderedFor(request.Input.size(), request.Base64);
  std::string body;
  body.reserve(rendered.head.size() + request.Model.size() + 2 + rendered.tail.size());
  body.append(rendered.head);
  types::AppendJsonString(body, request.Model);
  body.append(rendered.tail);
  return JsonReply(200, std::move(body));
}

}  // namespace

Response handleEmbeddings(Request& r, inference::EmbeddingRuntime* models) {
  auto request = std::make_shared<EmbeddingRequest>();
  if (auto read = readEmbeddingRequest(r.body, *request); !read) {
    return writeAPIError(ApiError::kInvalidJSON, read.error().message());
  }
  if (models == nullptr) return placeholderReply(*request);
  EmbeddingReplies replies{
      .placeholder = [request]() -> Response { return placeholderReply(*request); },
      .refused =
          [](std::string_view message) {
            return writeAPIError(ApiError::kInvalidRequest, message);
          },
      .failed =
          [](std::string_view message) { return writeAPIError(ApiError::kInference, message); },
      .check = [](int64_t) { return std::optional<Reply>(); },
      .done =
          [request](inference::Embeddings& result) {
            return JsonReply(200, replyText(FloatsForJson(result.vectors.front()), request->Model,
                                            request->Base64, result.tokens));
          },
  };
  std::string model = request->Model;
  std::vector<std::string> inputs{request->Input};
  return RunEmbeddings(*models, std::move(model), std::move(inputs), r.ctx, std::move(replies));
}

}  // namespace tw::gateway
