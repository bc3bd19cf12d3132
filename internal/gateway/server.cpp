#include "internal/gateway/server.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "pkg/types/json_records.h"

namespace tw::gateway {

void writeAPIError(ResponseWriter& w, int code, std::string_view message, std::string_view type) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(code);
  types::APIError err;
  err.Code = code;
  err.Status = std::string(StatusText(code));
  err.Message = std::string(message);
  err.Type = std::string(type);
  types::JsonWriter jw(types::JsonForm::kLine);
  types::Write(jw, err);
  w.Write(jw.Finish());
}

Server::Server(config::Config& cfg, auth::Authenticator& authenticator,
               auth::RateLimiter& rateLimiter, storage::ModelStore& store,
               runtime::HardwareInspector& inspector, scheduler::GPUScheduler& sched,
               inference::Engine& engine, evaluation::BenchmarkRunner& evaluator,
               telemetry::TelemetryExporter& exporter, ServerOptions options)
    : cfg(cfg),
      authenticator(authenticator),
      rateLimiter(rateLimiter),
      store(store),
      inspector(inspector),
      sched(sched),
      engine(engine),
      evaluator(evaluator),
      exporter(exporter),
      http([this](ResponseWriter& w, Request& r) { router.ServeHTTP(w, r); }, options) {}

std::unique_ptr<Server> NewServer(config::Config& cfg, auth::Authenticator& authenticator,
                                  auth::RateLimiter& rateLimiter, storage::ModelStore& store,
                                  runtime::HardwareInspector& inspector,
                                  scheduler::GPUScheduler& sched, inference::Engine& engine,
                                  evaluation::BenchmarkRunner& evaluator,
                                  telemetry::TelemetryExporter& exporter, ServerOptions options) {
  auto server = std::make_unique<Server>(cfg, authenticator, rateLimiter, store, inspector, sched,
                                         engine, evaluator, exporter, options);
  server->registerRoutes();
  return server;
}

void Server::route(std::string_view pattern, void (Server::*handler)(ResponseWriter&, Request&),
                   bool middleware) {
  Handler h = [this, handler](ResponseWriter& w, Request& r) { (this->*handler)(w, r); };
  router.Handle(pattern, middleware ? withMiddleware(std::move(h)) : std::move(h));
}

void Server::registerRoutes() {
  // Read once: a non-empty TW_MODEL_SERVER_PORT hands "/v1/chat/completions" (POST) and
  // "/v1/models" (GET) to forwarding handlers for the local model server, still behind the
  // middleware (they replace the local handlers registered below).
  const char* forwardPort = std::getenv("TW_MODEL_SERVER_PORT");
  const bool forwarding = forwardPort != nullptr && *forwardPort != '\0';

  route("/health", &Server::handleHealth, false);
  route("/version", &Server::handleVersion, false);
  route("/metrics", &Server::handleMetrics, false);
  route("/v1/chat/completions", &Server::handleChatCompletions, true);
  route("/v1/embeddings", &Server::handleEmbeddings, true);
  route("/v1/models", &Server::handleV1Models, true);
  route("/v1/models/", &Server::handleV1ModelDelete, true);
  route("/v1/pull", &Server::handleV1Pull, true);
  route("/v1/run", &Server::handleV1Run, true);
  route("/v1/generate", &Server::handleV1Generate, true);
  route("/api/models", &Server::handleNativeModels, true);
  route("/api/status", &Server::handleNativeStatus, true);
  route("/api/benchmark", &Server::handleNativeBenchmark, true);
  route("/api/unload", &Server::handleNativeUnload, true);
  if (forwarding) {
    router.Handle("/v1/chat/completions", withMiddleware(localModelHandler(forwardPort, "POST")));
    router.Handle("/v1/models", withMiddleware(localModelHandler(forwardPort, "GET")));
  }
}

Handler Server::withMiddleware(Handler next) {
  return [this, next = std::move(next)](ResponseWriter& w, Request& r) {
    Headers& h = w.Header();
    h.Set("Access-Control-Allow-Origin", "*");
    h.Set("Access-Control-Allow-Methods", "GET, POST, OPTIONS, DELETE");
    h.Set("Access-Control-Allow-Headers",
          "Content-Type, Authorization, X-Tarnwick-Key, X-Tarnwick-Org");
    if (r.method == "OPTIONS") {
      w.WriteHeader(200);
      return;
    }
    const auth::AuditRequest audit{r.path, r.peer, r.Header("X-Forwarded-For"),
                                   r.Header("X-Tarnwick-Org")};
    if (!rateLimiter.Allow(r.peer)) {
      authenticator.AuditLog(audit, "RATE_LIMIT_EXCEEDED", 429);
      writeAPIError(w, 429, "rate limit exceeded", "RateLimitError");
      return;
    }
    std::string_view key = r.Header("Authorization");
    if (key.starts_with("Bearer ")) key.remove_prefix(7);
    if (key.empty()) key = r.Header("X-Tarnwick-Key");
    if (!authenticator.ValidateKey(key).second) {
      authenticator.AuditLog(audit, "UNAUTHORIZED", 401);
      writeAPIError(w, 401, "unauthorized or invalid API key", "AuthError");
      return;
    }
    authenticator.AuditLog(audit, "REQUEST_SUCCESS", 200);
    next(w, r);
  };
}

Status Server::Start() {
  const std::string address = cfg.Address();
  std::fputs(fmt::format("🚀 Tarnwick Engine Server listening on http://{}\n", address).c_str(),
             stdout);
  std::fflush(stdout);
  return http.ListenAndServe(cfg.Host, cfg.Port);
}

}  // namespace tw::gateway
