#include "internal/gateway/server.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "internal/gateway/model_server_proxy.h"
#include "internal/gateway/openai_handlers.h"

namespace tw::gateway {

Server::Server(config::Config& cfg, auth::Authenticator& authenticator,
               auth::RateLimiter& rateLimiter, storage::ModelStore& store,
               runtime::HardwareInspector& inspector, scheduler::GPUScheduler& sched,
               inference::Engine& engine, evaluation::BenchmarkRunner& evaluator,
               telemetry::TelemetryExporter& exporter, ServerOptions options,
               inference::EmbeddingRuntime* embeddings)
    : cfg(cfg),
      authenticator(authenticator),
      rateLimiter(rateLimiter),
      store(store),
      inspector(inspector),
      sched(sched),
      engine(engine),
      evaluator(evaluator),
      exporter(exporter),
      embeddings(embeddings),
      middleware(authenticator, rateLimiter),
      http([this](Request& r) { return router.Dispatch(r); }, pools, options) {}

std::unique_ptr<Server> NewServer(config::Config& cfg, auth::Authenticator& authenticator,
                                  auth::RateLimiter& rateLimiter, storage::ModelStore& store,
                                  runtime::HardwareInspector& inspector,
                                  scheduler::GPUScheduler& sched, inference::Engine& engine,
                                  evaluation::BenchmarkRunner& evaluator,
                                  telemetry::TelemetryExporter& exporter, ServerOptions options,
                                  inference::EmbeddingRuntime* embeddings) {
  auto server = std::make_unique<Server>(cfg, authenticator, rateLimiter, store, inspector, sched,
                                         engine, evaluator, exporter, options, embeddings);
  server->registerRoutes();
  return server;
}

Handler Server::localModelHandler(std::string_view portText, std::string_view method) {
  return NewModelServerForwarder(portText, method, cfg.Port, pools);
}

void Server::route(std::string_view pattern, Handler handler, bool checked) {
  router.Handle(pattern, checked ? middleware.Wrap(std::move(handler)) : std::move(handler));
}

void Server::registerRoutes() {
  const StatusSources status{inspector, sched, engine};
  auto chat = [this](Request& r) { return handleChatCompletions(r, engine, pools); };

  route(
      "/health", [status](Request& r) { return handleHealth(r, status); }, false);
  route("/version", handleVersion, false);
  route(
      "/metrics", [this](Request& r) { return handleMetrics(r, exporter, inspector); }, false);
  route("/v1/chat/completions", chat, true);
  route(
      "/v1/embeddings", [this](Request& r) { return handleEmbeddings(r, embeddings); }, true);
  route(
      "/v1/models", [this](Request& r) { return handleV1Models(r, store); }, true);
  route(
      "/v1/models/", [this](Request& r) { return handleV1ModelDelete(r, store, sched); }, true);
  route(
      "/v1/pull", [this](Request& r) { return handleV1Pull(r, store, pools, hubBaseURL, pulls); },
      true);
  route(
      "/v1/pull/cancel", [this](Request& r) { return handleV1PullCancel(r, pulls); }, true);
  route(
      "/v1/import", [this](Request& r) { return handleV1Import(r, store); }, true);
  http.SetUploads("/v1/import", ImportUploads(store, middleware, cfg.ImportMaxBytes));
  // "/v1/run" and "/v1/generate" stay on the local engine even while forwarding is configured.
  route("/v1/run", chat, true);
  route("/v1/generate", chat, true);
  route(
      "/api/models", [this](Request& r) { return handleNativeModels(r, store); }, true);
  route(
      "/api/status", [status](Request& r) { return handleNativeStatus(r, status); }, true);
  route(
      "/api/benchmark", [this](Request& r) { return handleNativeBenchmark(r, evaluator, store); },
      true);
  route(
      "/api/unload", [this](Request& r) { return handleNativeUnload(r, sched); }, true);
  // The OpenAI-compatible surface runs the middleware's checks itself (its refusals have their
  // own shape), and answers its own unknown paths.
  const Handler openAI = NewOpenAISurface(middleware, engine, store, pools, embeddings);
  route("/openai/v1", openAI, false);
  route("/openai/v1/", openAI, false);
  // The web console; "/" also takes every path no other route claims (not found for those).
  route("/", handleConsole, false);
  route("/ui/", handleConsole, false);

  // Read once: a non-empty TW_MODEL_SERVER_PORT hands "/v1/chat/completions" (POST) and
  // "/v1/models" (GET) to the local model server, still behind the middleware.
  const char* forwardPort = std::getenv("TW_MODEL_SERVER_PORT");
  if (forwardPort != nullptr && *forwardPort != '\0') {
    route("/v1/chat/completions", localModelHandler(forwardPort, "POST"), true);
    route("/v1/models", localModelHandler(forwardPort, "GET"), true);
  }
}

Status Server::Start() {
  const std::string address = cfg.Address();
  std::fputs(fmt::format("🚀 Tarnwick Engine Server listening on http://{}\n", address).c_str(),
             stdout);
  std::fflush(stdout);
  if (Status listening = http.Listen(cfg.Host, cfg.Port); !listening) return listening;
  return http.Serve();
}

void Server::Stop(std::chrono::milliseconds grace) { http.Stop(grace); }

}  // namespace tw::gateway
