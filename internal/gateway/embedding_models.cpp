#include "internal/gateway/embedding_models.h"

#include <charconv>
#include <memory>
#include <utility>

namespace tw::gateway {
namespace {

// The part that may touch files: list the folder if it changed, choose, load, check, encode.
Response Answer(inference::EmbeddingRuntime& runtime, const std::string& model,
                std::span<const std::string> inputs, const ContextPtr& ctx,
                const EmbeddingReplies& replies) {
  inference::EmbeddingChoice choice = runtime.Choose(model);
  if (choice.refusal) return replies.refused(choice.refusal->message());
  if (choice.model.empty()) {
    Response placeholder = replies.placeholder();
    if (auto* deferred = std::get_if<Deferred>(&placeholder)) return deferred->work();
    return placeholder;
  }
  auto loaded = runtime.Acquire(choice.model);
  if (!loaded) return replies.failed(loaded.error().message());
  if (auto refusal = replies.check((*loaded)->encoder->Dimension())) return std::move(*refusal);
  auto result = runtime.Embed(**loaded, inputs, ctx);
  if (!result) return replies.failed(result.error().message());
  return replies.done(*result);
}

}  // namespace

Response RunEmbeddings(inference::EmbeddingRuntime& runtime, std::string model,
                       std::vector<std::string> inputs, ContextPtr ctx, EmbeddingReplies replies) {
  if (runtime.ListingCurrent()) {
    inference::EmbeddingChoice choice = runtime.Choose(model);
    if (choice.refusal) return replies.refused(choice.refusal->message());
    if (choice.model.empty()) return replies.placeholder();
  }
  return Deferred{Lane::kInference,
                  [&runtime, model = std::move(model), inputs = std::move(inputs),
                   ctx = std::move(ctx), replies = std::move(replies)]() -> Response {
                    return Answer(runtime, model, inputs, ctx, replies);
                  }};
}

std::vector<double> FloatsForJson(std::span<const float> values) {
  std::vector<double> out;
  out.reserve(values.size());
  char text[32];
  for (const float f : values) {
    const auto written = std::to_chars(text, text + sizeof text, f);
    double d = f;
    if (written.ec == std::errc()) std::from_chars(text, written.ptr, d);
    out.push_back(d);
  }
  return out;
}

}  // namespace tw::gateway
