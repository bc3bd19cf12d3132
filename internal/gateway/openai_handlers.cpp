#include "internal/gateway/openai_handlers.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "internal/base/ids.h"
#include "internal/embeddings/local_embedding_provider.h"
#include "internal/gateway/embedding_models.h"
#include "internal/gateway/openai_streams.h"
#include "internal/gateway/router.h"
#include "internal/inference/generation_settings.h"
#include "internal/openai/errors.h"
#include "internal/openai/replies.h"
#include "internal/openai/requests.h"
#include "internal/openai/responses.h"

namespace tw::gateway {
namespace {

using openai::OpenAIError;

constexpr std::string_view kDefaultAllowHeaders =
    "Content-Type, Authorization, X-Tarnwick-Key, X-Tarnwick-Org";

// An embeddings request may ask for at most this many inputs (as the OpenAI API allows) and this
// many numbers in all (inputs times dimensions), so that a small body cannot make the reply, or
// the vectors behind it, exhaust memory.
constexpr size_t kMaxEmbeddingInputs = 2048;
constexpr size_t kMaxEmbeddingNumbers = kMaxEmbeddingInputs * 1536;

struct Components {
  inference::Engine& engine;
  storage::ModelStore& store;
  WorkerPools& pools;
  inference::EmbeddingRuntime* embeddings;  // null: placeholder vectors
};

Reply errorReply(const OpenAIError& err) {
  Reply reply = JsonReply(static_cast<unsigned>(err.Status), openai::WriteError(err));
  if (err.Status == 429) reply.fields.set(http::field::retry_after, "1");
  return reply;
}

int64_t unixSeconds() { return UnixNanos() / 1'000'000'000; }

std::expected<void, OpenAIError> checkSettings(const types::InferRequest& request) {
  if (auto problem = inference::CheckGenerationSettings(request)) {
    return std::unexpected(openai::InvalidRequest(problem->message, problem->param));
  }
  return {};
}

// Names the model that will answer and makes the request name it explicitly: a catalogued name
// or alias gives its entry's name; the router's choice ("", "auto", "default") is made here, so
// that the reply's head can name it before any text exists; anything else is a 404.
std::expected<void, OpenAIError> resolveModel(const Components& c, types::InferRequest& request) {
  if (openai::IsRouterChoice(request.Model)) {
    auto routed = c.engine.Router().SelectModel(request, routing::kEngineVRAMBudgetMB);
    if (!routed) {
      return std::unexpected(
          openai::InvalidRequest("model routing failed: " + routed.error().message(), "model"));
    }
    request.Model = routed->ModelName;
    return {};
  }
  storage::ModelPtr manifest = c.store.GetModel(request.Model);
  if (!manifest) return std::unexpected(openai::ModelNotFound(request.Model));
  request.Model = manifest->Name;
  return {};
}

// Turns the engine's replies to a request's prompts (one for chat and responses, one per prompt
// for legacy completions) into the surface's reply.
using Formatter = std::function<Reply(std::vector<types::InferResponse>&)>;

Reply formatOrError(std::vector<std::expected<types::InferResponse, types::APIError>> results,
                    const Formatter& format) {
  std::vector<types::InferResponse> replies;
  replies.reserve(results.size());
  for (auto& r : results) {
    if (!r) return errorReply(openai::FromEngineError(r.error()));
    replies.push_back(std::move(*r));
  }
  return format(replies);
}

// Runs every request to completion, in order. Routing and response-cache hits are decided here,
// on the I/O thread; when every request was decided so, the reply goes at once, otherwise the
// rest (which may wait for a GPU slot) runs on the inference lane.
Response runToCompletion(const Components& c, const ContextPtr& ctx,
                         std::vector<types::InferRequest> requests, Formatter format) {
  using Begun = std::variant<types::InferResponse, types::APIError, inference::PreparedRequest>;
  auto begun = std::make_shared<std::vector<Begun>>();
  bool pending = false;
  for (const auto& request : requests) {
    begun->push_back(c.engine.Begin(request));
    if (auto* err = std::get_if<types::APIError>(&begun->back())) {
      return errorReply(openai::FromEngineError(*err));
    }
    pending = pending || std::holds_alternative<inference::PreparedRequest>(begun->back());
  }
  auto finish = [&engine = c.engine, ctx, begun,
                 requests = std::make_shared<std::vector<types::InferRequest>>(
                     std::move(requests))](const Formatter& format) {
    std::vector<std::expected<types::InferResponse, types::APIError>> results;
    for (size_t i = 0; i < begun->size(); ++i) {
      Begun& b = (*begun)[i];
      if (auto* hit = std::get_if<types::InferResponse>(&b)) {
        results.emplace_back(std::move(*hit));
      } else {
        auto done =
            engine.Finish(ctx, (*requests)[i], std::move(std::get<inference::PreparedRequest>(b)));
        if (!done) return errorReply(openai::FromEngineError(done.error()));
        results.emplace_back(std::move(*done));
      }
    }
    return formatOrError(std::move(results), format);
  };
  if (!pending) return finish(format);
  return Deferred{Lane::kInference,
                  [finish = std::move(finish), format = std::move(format)]() -> Response {
                    return finish(format);
                  }};
}

class ChatEvents final : public EventWriter {
 public:
  ChatEvents(openai::ReplyHead head, bool includeUsage, int64_t promptTokens)
      : stream_(std::move(head), includeUsage, promptTokens) {}
  std::string Begin() override { return stream_.Begin(); }
  std::string OnChunk(size_t, const types::StreamChunk& chunk) override {
    if (!chunk.FinishReason.empty()) finishReason_ = chunk.FinishReason;
    return stream_.OnChunk(chunk);
  }
  std::string Finish() override { return stream_.Finish(finishReason_); }

 private:
  openai::ChatCompletionStream stream_;
  std::string finishReason_ = "stop";
};

class ResponseEvents final : public EventWriter {
 public:
  ResponseEvents(openai::ResponseHead head, int64_t promptTokens)
      : stream_(std::move(head), promptTokens) {}
  std::string Begin() override { return stream_.Begin(); }
  std::string OnChunk(size_t, const types::StreamChunk& chunk) override {
    return stream_.OnChunk(chunk);
  }
  std::string Finish() override { return stream_.Finish(); }

 private:
  openai::ResponseStream stream_;
};

// Legacy completions: one choice per prompt; usage from the token counts the driver reports,
// else from the token estimates of every prompt and every streamed text.
class TextEvents final : public EventWriter {
 public:
  TextEvents(openai::ReplyHead head, bool includeUsage, std::vector<std::string> prompts)
      : stream_(std::move(head), includeUsage), prompts_(std::move(prompts)) {}
  std::string OnChunk(size_t prompt, const types::StreamChunk& chunk) override {
    text_ += chunk.Delta.Content;
    if (chunk.Usage) counted_ = chunk.Usage;
    if (!chunk.FinishReason.empty()) finishReason_ = chunk.FinishReason;
    return stream_.OnText(prompt, chunk.Delta.Content);
  }
  std::string EndPrompt(size_t prompt) override {
    if (counted_) {
      usage_.Add(*counted_);  // its total is recomputed at the end
    } else {
      usage_.PromptTokens += EstimateTokens(prompts_[prompt]);
      usage_.CompletionTokens += EstimateTokens(text_);
    }
    text_.clear();
    counted_.reset();
    std::string events = stream_.EndChoice(prompt, finishReason_);
    finishReason_ = "stop";
    return events;
  }
  std::string Finish() override {
    usage_.TotalTokens = usage_.PromptTokens + usage_.CompletionTokens;
    return stream_.Finish(usage_);
  }

 private:
  openai::TextCompletionStream stream_;
  std::vector<std::string> prompts_;
  std::string text_;
  types::UsageMetrics usage_;
  std::optional<types::UsageMetrics> counted_;
  std::string finishReason_ = "stop";
};

Response chatCompletions(Request& r, const Components& c) {
  auto read = openai::ReadChatCompletionRequest(r.body);
  if (!read) return errorReply(read.error());
  types::InferRequest& request = read->Infer;
  if (auto ok = checkSettings(request); !ok) return errorReply(ok.error());
  if (auto ok = resolveModel(c, request); !ok) return errorReply(ok.error());
  if (request.Stream) {
    openai::ReplyHead head{NewID("chatcmpl-tw-"), unixSeconds(), request.Model};
    auto writer = std::make_unique<ChatEvents>(
        std::move(head), read->IncludeUsage, EstimateTokens(inference::formatPromptText(request)));
    return EventStreamResponse(c.engine, c.pools, r, {std::move(request)}, std::move(writer));
  }
  std::string model = request.Model;
  return runToCompletion(
      c, r.ctx, {std::move(request)}, [model](std::vector<types::InferResponse>& replies) {
        const types::InferResponse& reply = replies.front();
        return JsonReply(
            200, openai::WriteChatCompletion({reply.ID, reply.Created, model}, reply.Choice.Content,
                                             reply.Usage, reply.FinishReason));
      });
}

Response completions(Request& r, const Components& c) {
  auto read = openai::ReadCompletionRequest(r.body);
  if (!read) return errorReply(read.error());
  types::InferRequest& base = read->Infer;
  if (auto ok = checkSettings(base); !ok) return errorReply(ok.error());
  if (auto ok = resolveModel(c, base); !ok) return errorReply(ok.error());
  std::vector<types::InferRequest> requests;
  for (const std::string& prompt : read->Prompts) {
    requests.push_back(base);
    requests.back().Prompt = prompt;
  }
  openai::ReplyHead head{NewID("cmpl-tw-"), unixSeconds(), base.Model};
  if (base.Stream) {
    auto writer =
        std::make_unique<TextEvents>(std::move(head), read->IncludeUsage, std::move(read->Prompts));
    return EventStreamResponse(c.engine, c.pools, r, std::move(requests), std::move(writer));
  }
  return runToCompletion(
      c, r.ctx, std::move(requests), [head](std::vector<types::InferResponse>& replies) {
        std::vector<std::string> texts;
        std::vector<std::string> finishReasons;
        types::UsageMetrics usage;
        for (const auto& reply : replies) {
          texts.push_back(reply.Choice.Content);
          finishReasons.push_back(reply.FinishReason);
          usage.Add(reply.Usage);
        }
        return JsonReply(200, openai::WriteTextCompletion(head, texts, usage, finishReasons));
      });
}

Response responses(Request& r, const Components& c) {
  auto read = openai::ReadResponseRequest(r.body);
  if (!read) return errorReply(read.error());
  types::InferRequest& request = read->Infer;
  if (auto ok = checkSettings(request); !ok) return errorReply(ok.error());
  if (auto ok = resolveModel(c, request); !ok) return errorReply(ok.error());
  const std::string nanos = std::to_string(UnixNanos());
  openai::ResponseHead head{"resp_tw_" + nanos, "msg_tw_" + nanos,  unixSeconds(),
                            request.Model,      read->Instructions, request.MaxTokens};
  if (request.Stream) {
    auto writer = std::make_unique<ResponseEvents>(
        std::move(head), EstimateTokens(inference::formatPromptText(request)));
    return EventStreamResponse(c.engine, c.pools, r, {std::move(request)}, std::move(writer));
  }
  return runToCompletion(
      c, r.ctx, {std::move(request)}, [head](std::vector<types::InferResponse>& replies) {
        const types::InferResponse& reply = replies.front();
        return JsonReply(200, openai::WriteResponse(head, reply.Choice.Content, reply.Usage));
      });
}

// The vectors depend only on the text's length, so each distinct length is computed once.
Reply embeddingList(const openai::EmbeddingRequest& request) {
  const int dimension = request.Dimensions > 0 ? request.Dimensions : embeddings::kDefaultDimension;
  const embeddings::LocalEmbeddingProvider provider;
  std::unordered_map<size_t, size_t> byLength;  // text length -> index into vectors
  std::vector<std::vector<double>> vectors;
  std::vector<size_t> order;
  int64_t tokens = 0;
  for (const std::string& input : request.Inputs) {
    auto [it, fresh] = byLength.try_emplace(input.size(), vectors.size());
    if (fresh) {
      auto v = provider.GenerateEmbedding(Context::Background(), input, dimension);
      vectors.push_back(v ? std::move(*v) : std::vector<double>{});
    }
    order.push_back(it->second);
    tokens += EstimateTokens(input);
  }
  std::vector<std::vector<double>> data;
  data.reserve(order.size());
  for (size_t i : order) data.push_back(vectors[i]);
  return JsonReply(200, openai::WriteEmbeddingList(request.Model, data, request.Format, tokens));
}

// Placeholder vectors for the whole request.
Response placeholderList(openai::EmbeddingRequest request) {
  if (request.Inputs.size() == 1) return embeddingList(request);
  // A list is composed on the general lane, so that a long reply holds up no other connection.
  return Deferred{Lane::kGeneral,
                  [request = std::move(request)]() -> Response { return embeddingList(request); }};
}

Response embeddingsList(Request& r, const Components& c) {
  auto read = openai::ReadEmbeddingRequest(r.body);
  if (!read) return errorReply(read.error());
  const auto dimension =
      static_cast<size_t>(read->Dimensions > 0 ? read->Dimensions : embeddings::kDefaultDimension);
  if (read->Inputs.size() > kMaxEmbeddingInputs) {
    return errorReply(
        openai::InvalidRequest(fmt::format("Too many inputs: {} given, at most {} per request.",
                                           read->Inputs.size(), kMaxEmbeddingInputs),
                               "input"));
  }
  if (read->Inputs.size() * dimension > kMaxEmbeddingNumbers) {
    return errorReply(openai::InvalidRequest(
        fmt::format("Too many numbers requested: {} inputs of {} dimensions exceed {} per request.",
                    read->Inputs.size(), dimension, kMaxEmbeddingNumbers),
        "dimensions"));
  }
  if (c.embeddings == nullptr) return placeholderList(std::move(*read));
  auto request = std::make_shared<openai::EmbeddingRequest>(std::move(*read));
  EmbeddingReplies replies{
      .placeholder = [request] { return placeholderList(*request); },
      .refused =
          [](std::string_view message) {
            return errorReply(openai::InvalidRequest(std::string(message), "model"));
          },
      .failed =
          [](std::string_view message) {
            return errorReply(openai::ErrorForStatus(500, std::string(message)));
          },
      .check = [request](int64_t modelDimension) -> std::optional<Reply> {
        for (const std::string& input : request->Inputs) {
          if (input.empty()) {
            return errorReply(
                openai::InvalidRequest("'$.input' is invalid. Please check the API reference: "
                                       "https://platform.openai.com/docs/api-reference.",
                                       "input"));
          }
        }
        if (request->Dimensions > modelDimension) {
          return errorReply(openai::InvalidRequest(
              fmt::format("Invalid 'dimensions': {} is more than the {} this model produces.",
                          request->Dimensions, modelDimension),
              "dimensions"));
        }
        return std::nullopt;
      },
      .done =
          [request](inference::Embeddings& result) {
            std::vector<std::vector<double>> data;
            data.reserve(result.vectors.size());
            for (const auto& v : result.vectors) {
              data.push_back(FloatsForJson(inference::ShortenEmbedding(
                  v,
                  request->Dimensions > 0 ? static_cast<size_t>(request->Dimensions) : v.size())));
            }
            return JsonReply(200, openai::WriteEmbeddingList(request->Model, data, request->Format,
                                                             result.tokens));
          },
  };
  std::string model = request->Model;
  std::vector<std::string> inputs = request->Inputs;
  return RunEmbeddings(*c.embeddings, std::move(model), std::move(inputs), r.ctx,
                       std::move(replies));
}

openai::ModelEntry modelEntry(const types::ModelManifest& m) {
  return {m.Name, m.CreatedAt.unix_seconds};
}

Response models(const Components& c) {
  std::vector<openai::ModelEntry> entries;
  for (const storage::ModelPtr& m : c.store.ListModels()) entries.push_back(modelEntry(*m));
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.ID < b.ID; });
  return JsonReply(200, openai::WriteModelList(entries));
}

Response model(const Components& c, std::string_view id) {
  storage::ModelPtr m = c.store.GetModel(id);
  if (!m) return errorReply(openai::ModelNotFound(id));
  return JsonReply(200, openai::WriteModel(modelEntry(*m)));
}

Response methodNotAllowed(const Request& r, std::string_view allowed) {
  return errorReply(openai::ErrorForStatus(
      405, fmt::format("Method {} is not allowed; use {}.", r.method, allowed)));
}

Response dispatch(Request& r, const Components& c) {
  std::string_view path = r.path;
  path.remove_prefix(std::min(kOpenAIPrefix.size(), path.size()));
  using Operation = Response (*)(Request&, const Components&);
  static constexpr std::pair<std::string_view, Operation> kPosts[] = {
      {"/chat/completions", chatCompletions},
      {"/completions", completions},
      {"/embeddings", embeddingsList},
      {"/responses", responses},
  };
  for (const auto& [name, op] : kPosts) {
    if (path != name) continue;
    if (r.method != "POST") return methodNotAllowed(r, "POST");
    return op(r, c);
  }
  if (path == "/models" || path.starts_with("/models/")) {
    // HEAD: the GET's reply, whose body the connection leaves out.
    if (r.method != "GET" && r.method != "HEAD") return methodNotAllowed(r, "GET");
    if (path == "/models") return models(c);
    return model(c, path.substr(std::string_view("/models/").size()));
  }
  return errorReply(openai::UnknownURL(r.method, r.path));
}

http::fields corsFields(const Request& r) {
  http::fields f;
  f.set("Access-Control-Allow-Origin", "*");
  f.set("Access-Control-Allow-Methods", "GET, POST, OPTIONS, DELETE");
  const std::string_view asked = r.Header("Access-Control-Request-Headers");
  f.set("Access-Control-Allow-Headers", asked.empty() ? kDefaultAllowHeaders : asked);
  return f;
}

}  // namespace

Handler NewOpenAISurface(const Middleware& checks, inference::Engine& engine,
                         storage::ModelStore& store, WorkerPools& pools,
                         inference::EmbeddingRuntime* embeddings) {
  return [&checks, c = Components{engine, store, pools, embeddings}](Request& r) {
    Response response;
    switch (checks.Admit(r)) {
      case Middleware::Verdict::kPreflight:
        response = Reply{};
        break;
      case Middleware::Verdict::kRateLimited:
        response = errorReply(openai::ErrorForStatus(429, "rate limit exceeded"));
        break;
      case Middleware::Verdict::kUnauthorized:
        response = errorReply(openai::ErrorForStatus(401, "unauthorized or invalid API key"));
        break;
      case Middleware::Verdict::kAdmitted:
        response = dispatch(r, c);
        break;
    }
    SetFields(response, corsFields(r));
    return response;
  };
}

}  // namespace tw::gateway
