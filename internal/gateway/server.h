#pragma once
// Server: the gateway. Holds non-owning references to the components built at start-up, owns the
// route table, the middleware, the worker pools and the HTTP core, and serves until the listener
// fails or Stop is called.
//
// Adding a route: write its handler as a function of the request and the components it uses in
// the handler file of its area (declared in handlers.h) and register it in registerRoutes
// (server.cpp), behind the middleware unless it is a probe.

#include <memory>
#include <string>

#include "internal/auth/authenticator.h"
#include "internal/auth/rate_limiter.h"
#include "internal/base/error.h"
#include "internal/config/config.h"
#include "internal/gateway/handlers.h"
#include "internal/gateway/http_server.h"
#include "internal/gateway/middleware.h"
#include "internal/gateway/pull_events.h"
#include "internal/gateway/router.h"
#include "internal/gateway/worker_pool.h"

namespace tw::gateway {

class Server {
 public:
  // Use NewServer. `options` tunes the HTTP core (deadlines, limits, threads); tests shorten
  // them.
  Server(config::Config& cfg, auth::Authenticator& authenticator, auth::RateLimiter& rateLimiter,
         storage::ModelStore& store, runtime::HardwareInspector& inspector,
         scheduler::GPUScheduler& sched, inference::Engine& engine,
         evaluation::BenchmarkRunner& evaluator, telemetry::TelemetryExporter& exporter,
         ServerOptions options, inference::EmbeddingRuntime* embeddings = nullptr);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Prints "🚀 Tarnwick Engine Server listening on http://<Host>:<Port>" on standard output
  // (flushed), then listens on that address and serves; returns the error that ends serving
  // (for example "listen tcp 0.0.0.0:11434: bind: address already in use").
  Status Start();
  // Ends Start: stops accepting, lets requests in flight finish for up to `grace` (streams end
  // at once), then closes the rest. Safe from any thread.
  void Stop(std::chrono::milliseconds grace = std::chrono::milliseconds(0));

  // `next` behind the middleware (see middleware.h).
  Handler withMiddleware(Handler next) const { return middleware.Wrap(std::move(next)); }
  // The forwarding handler for one route when TW_MODEL_SERVER_PORT is set: `portText` is the
  // variable's text, `method` the one method the route accepts (see model_server_proxy.h).
  Handler localModelHandler(std::string_view portText, std::string_view method);

  // The route table (for in-process tests: dispatch requests without a socket).
  const Router& Routes() const { return router; }
  WorkerPools& Pools() { return pools; }
  // The HTTP core (for tests: Listen and Serve on a chosen port).
  HttpServer& Http() { return http; }

 private:
  void registerRoutes();
  // Registers `handler` under `pattern`, behind the middleware when `checked`.
  void route(std::string_view pattern, Handler handler, bool checked);

  config::Config& cfg;
  auth::Authenticator& authenticator;
  auth::RateLimiter& rateLimiter;
  storage::ModelStore& store;
  runtime::HardwareInspector& inspector;
  scheduler::GPUScheduler& sched;
  inference::Engine& engine;
  evaluation::BenchmarkRunner& evaluator;
  telemetry::TelemetryExporter& exporter;
  inference::EmbeddingRuntime* embeddings;  // null: the embeddings routes keep their placeholder
  // The pulls that the cancel route can stop. Declared before the pools: a pull job still running
  // on a worker when the server goes removes itself from the board, so the board is destroyed
  // only after the pools have joined their threads.
  PullBoard pulls;
  WorkerPools pools;
  Router router;
  Middleware middleware;
  HttpServer http;
  // Read once, when the gateway is built (HubBaseURLFromEnv).
  std::string hubBaseURL = HubBaseURLFromEnv();

  friend std::unique_ptr<Server> NewServer(config::Config&, auth::Authenticator&,
                                           auth::RateLimiter&, storage::ModelStore&,
                                           runtime::HardwareInspector&, scheduler::GPUScheduler&,
                                           inference::Engine&, evaluation::BenchmarkRunner&,
                                           telemetry::TelemetryExporter&, ServerOptions,
                                           inference::EmbeddingRuntime*);
};

// Builds the gateway and its route table. `embeddings` (may be null) answers both embeddings
// routes when it has an embedding model installed.
std::unique_ptr<Server> NewServer(config::Config& cfg, auth::Authenticator& authenticator,
                                  auth::RateLimiter& rateLimiter, storage::ModelStore& store,
                                  runtime::HardwareInspector& inspector,
                                  scheduler::GPUScheduler& sched, inference::Engine& engine,
                                  evaluation::BenchmarkRunner& evaluator,
                                  telemetry::TelemetryExporter& exporter,
                                  ServerOptions options = {},
                                  inference::EmbeddingRuntime* embeddings = nullptr);

}  // namespace tw::gateway
