#pragma once
// The model side of both embeddings routes ("/v1/embeddings" and "/openai/v1/embeddings"): which
// installed embedding model answers, and the encoding itself off the I/O thread.
//
// RunEmbeddings decides on the calling (I/O) thread whatever needs no file: with the folder
// listing current, no embedding model installed gives the route's placeholder reply at once and a
// chat model gives the refusal at once. Anything that loads a model, lists a changed folder or
// encodes runs as Deferred work on the inference lane.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/gateway/http.h"
#include "internal/inference/embedding_runtime.h"

namespace tw::gateway {

struct EmbeddingReplies {
  // No embedding model is installed: the route's response as it was before models existed (it
  // may defer work of its own; from deferred work it is then run in place).
  std::function<Response()> placeholder;
  // The request named a model that does not produce embeddings (the message says so), or the
  // model could not be loaded or run (`failed`).
  std::function<Reply(std::string_view message)> refused;
  std::function<Reply(std::string_view message)> failed;
  // Checks that need to know a model answers, and its vector length; a reply refuses.
  std::function<std::optional<Reply>(int64_t dimension)> check;
  // The vectors, in input order.
  std::function<Reply(inference::Embeddings& result)> done;
};

// Answers a request for `inputs` naming `model` (see above). `runtime` outlives the work.
Response RunEmbeddings(inference::EmbeddingRuntime& runtime, std::string model,
                       std::vector<std::string> inputs, ContextPtr ctx, EmbeddingReplies replies);

// Each float as the double of its shortest decimal form, so that written with the shortest
// round-trip rule of doubles it reads as that float's text ("0.0332416", not
// "0.033241599053144455"), and converted back to float it is the same float.
std::vector<double> FloatsForJson(std::span<const float> values);

}  // namespace tw::gateway
