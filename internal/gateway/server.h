#pragma once
// Server: the gateway. Holds non-owning references to the components built at start-up, owns the
// route table, runs the middleware in front of the API routes, writes every error reply of the
// API, answers the probes, and serves HTTP until the listener fails.
//
// Adding a handler: declare it here as a member `void handleXxx(ResponseWriter& w, Request& r);`,
// define it in its own .cpp of this folder, and register it in registerRoutes (server.cpp) with
// `route("/path", &Server::handleXxx, /*middleware=*/true)`. Report failures with writeAPIError.

#include <memory>
#include <string>
#include <string_view>

#include "internal/auth/authenticator.h"
#include "internal/auth/rate_limiter.h"
#include "internal/base/error.h"
#include "internal/config/config.h"
#include "internal/evaluation/benchmark_runner.h"
#include "internal/gateway/http.h"
#include "internal/gateway/http_server.h"
#include "internal/gateway/serve_mux.h"
#include "internal/inference/engine.h"
#include "internal/runtime/hardware_inspector.h"
#include "internal/scheduler/gpu_scheduler.h"
#include "internal/storage/model_store.h"
#include "internal/telemetry/telemetry_exporter.h"

namespace tw::gateway {

// Writes an error reply: Content-Type "application/json", the status, and the compact JSON line
// {"code":<code>,"status":"<reason phrase>","message":"<message>","type":"<type>"} ("type" left
// out when empty; the reason phrase is "" for a code without one, such as 499).
void writeAPIError(ResponseWriter& w, int code, std::string_view message, std::string_view type);

// The model hub's base address for default pull addresses
// ("<base>/tarnwick/<name>/resolve/main/model.gguf"): TW_HUB_URL when set and non-empty, else
// "https://huggingface.co"; trailing slashes removed.
std::string HubBaseURLFromEnv();

class Server {
 public:
  // Use NewServer. `options` tunes the HTTP layer (deadlines, limits); tests shorten them.
  Server(config::Config& cfg, auth::Authenticator& authenticator, auth::RateLimiter& rateLimiter,
         storage::ModelStore& store, runtime::HardwareInspector& inspector,
         scheduler::GPUScheduler& sched, inference::Engine& engine,
         evaluation::BenchmarkRunner& evaluator, telemetry::TelemetryExporter& exporter,
         ServerOptions options);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Prints "🚀 Tarnwick Engine Server listening on http://<Host>:<Port>" on standard output
  // (flushed), then listens on that address and serves; returns the error that ends serving
  // (for example "listen tcp 0.0.0.0:11434: bind: address already in use").
  Status Start();

  // The route table (for in-process tests: feed it requests without a socket).
  const ServeMux& Router() const { return router; }
  // The HTTP layer (for in-process tests: Close() ends Start()).
  HttpServer& Http() { return http; }

  // Wraps `next` in the middleware: CORS headers; OPTIONS answered 200 with an empty body; rate
  // limit by peer address (429 "rate limit exceeded"/"RateLimitError", audited
  // RATE_LIMIT_EXCEEDED); API key from "Authorization" (without an exact "Bearer " prefix) or,
  // when that is empty, "X-Tarnwick-Key" (401 "unauthorized or invalid API key"/"AuthError",
  // audited UNAUTHORIZED); otherwise audited REQUEST_SUCCESS with 200, then `next` runs.
  Handler withMiddleware(Handler next);

  // Probes (no middleware).
  void handleHealth(ResponseWriter& w, Request& r);
  void handleVersion(ResponseWriter& w, Request& r);

  // API handlers (behind the middleware).
  void handleChatCompletions(ResponseWriter& w, Request& r);
  void handleEmbeddings(ResponseWriter& w, Request& r);
  void handleV1Models(ResponseWriter& w, Request& r);
  void handleV1ModelDelete(ResponseWriter& w, Request& r);
  void handleV1Pull(ResponseWriter& w, Request& r);
  void handleV1Run(ResponseWriter& w, Request& r);
  void handleV1Generate(ResponseWriter& w, Request& r);
  void handleNativeModels(ResponseWriter& w, Request& r);
  void handleNativeStatus(ResponseWriter& w, Request& r);
  void handleNativeBenchmark(ResponseWriter& w, Request& r);
  void handleNativeUnload(ResponseWriter& w, Request& r);
  // "/metrics" (no middleware, any method): the metrics exporter's page.
  void handleMetrics(ResponseWriter& w, Request& r);

  // The forwarding handler for one route when TW_MODEL_SERVER_PORT is set: `portText` is the
  // variable's text, `method` the one method the route accepts ("POST" or "GET"). See
  // model_server_proxy.h for the forwarding rules and error replies.
  Handler localModelHandler(std::string_view portText, std::string_view method);

 private:
  friend std::unique_ptr<Server> NewServer(config::Config&, auth::Authenticator&,
                                           auth::RateLimiter&, storage::ModelStore&,
                                           runtime::HardwareInspector&, scheduler::GPUScheduler&,
                                           inference::Engine&, evaluation::BenchmarkRunner&,
                                           telemetry::TelemetryExporter&, ServerOptions);
  void registerRoutes();
  void route(std::string_view pattern, void (Server::*handler)(ResponseWriter&, Request&),
             bool middleware);

  // Figures for the status snapshot of /health: the scheduler's resident models and the
  // engine's completed-inference total.
  std::vector<types::LoadedModel> residentModels() const;
  int64_t inferenceTotal() const;

  config::Config& cfg;
  auth::Authenticator& authenticator;
  auth::RateLimiter& rateLimiter;
  storage::ModelStore& store;
  runtime::HardwareInspector& inspector;
  scheduler::GPUScheduler& sched;
  inference::Engine& engine;
  evaluation::BenchmarkRunner& evaluator;
  telemetry::TelemetryExporter& exporter;
  ServeMux router;
  HttpServer http;
  // Read once, when the gateway is built (HubBaseURLFromEnv).
  std::string hubBaseURL = HubBaseURLFromEnv();
};

// Builds the gateway and its route table.
std::unique_ptr<Server> NewServer(config::Config& cfg, auth::Authenticator& authenticator,
                                  auth::RateLimiter& rateLimiter, storage::ModelStore& store,
                                  runtime::HardwareInspector& inspector,
                                  scheduler::GPUScheduler& sched, inference::Engine& engine,
                                  evaluation::BenchmarkRunner& evaluator,
                                  telemetry::TelemetryExporter& exporter,
                                  ServerOptions options = {});

}  // namespace tw::gateway
