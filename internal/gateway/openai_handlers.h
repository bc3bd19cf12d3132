#pragma once
// The OpenAI-compatible surface: every path under "/openai/v1", in the exact shapes the OpenAI
// client libraries read (internal/openai does the translation), on the same engine, catalogue,
// embeddings and worker pools as /v1.
//
//   POST chat/completions   one chat.completion, or chat.completion.chunk events ending with
//                           "data: [DONE]" (a usage chunk first with stream_options.include_usage)
//   POST completions        legacy text_completion, one choice per prompt; single or streamed
//   POST embeddings         a string or a list of strings; "float" or "base64" vectors, from the
//                           installed embedding model (SDK default names such as
//                           "text-embedding-3-small" take the default one), else placeholders
//   POST responses          a response object, or its named events ending with response.completed
//   GET  models, models/<id>
//
// Model choice: "", "auto" and "default" let the router pick by intent; a catalogued name or
// alias runs that entry; anything else is 404 "model_not_found". Replies name the model that
// answered.
//
// In front of every path run the gateway's own checks (rate limit, key, audit line; see
// middleware.h), but refusals and every other failure are written as
// {"error":{"message","type","param","code"}} with the OpenAI status codes (429 with
// "Retry-After"). Every reply of the surface carries the CORS fields, errors and unknown paths
// included; "Access-Control-Allow-Headers" repeats the browser's "Access-Control-Request-Headers"
// when it sent one, so a preflight for the client libraries' own headers succeeds.
//
// Like the /v1 handlers, nothing here blocks an I/O thread: routing and response-cache hits are
// answered at once, generation runs as Deferred work on the inference lane, and streams are
// sources on the connection's executor (a driver's paced chunks on timers, an upstream driver's
// chunks through a queue filled on the inference lane).

#include "internal/gateway/http.h"
#include "internal/gateway/middleware.h"
#include "internal/gateway/worker_pool.h"
#include "internal/inference/embedding_runtime.h"
#include "internal/inference/engine.h"
#include "internal/storage/model_store.h"

namespace tw::gateway {

// The path the surface answers under ("/openai/v1" and everything below "/openai/v1/").
inline constexpr std::string_view kOpenAIPrefix = "/openai/v1";

// The handler for every path of the surface. The references (and `embeddings`, which may be null:
// placeholder vectors) must outlive it.
Handler NewOpenAISurface(const Middleware& checks, inference::Engine& engine,
                         storage::ModelStore& store, WorkerPools& pools,
                         inference::EmbeddingRuntime* embeddings = nullptr);

}  // namespace tw::gateway
