// Fuzz target: request bodies through the gateway's route table, on the whole component graph
// as the server builds it (catalogue with the built-in models, engine, cache, memory). This
// reaches the body readers the gateway keeps to itself (the embeddings request) besides the
// shared chat request reader, and what the handlers do with whatever they read.
//
// Input: one selector byte, then the body. The selector picks the route:
//   0 POST /v1/embeddings   1 POST /v1/chat/completions   2 POST /v1/generate
// (/v1/pull is left out: its body names the address to download from.)
//
// Properties: every request gets a reply; an error reply is one JSON line whose "code" is the
// status; a plain success is one JSON line; an event stream ends with "data: [DONE]" and every
// event before it is a JSON object.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "apps/server/server_components.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/scratch_dir.h"
#include "internal/config/config.h"
#include "internal/gateway/in_process.h"
#include "pkg/types/json_reader.h"

namespace {

using namespace tw;

// The component graph, built once and kept for the whole process, as tw-server does.
struct Stack {
  Stack() {
    const auto dir = fuzz::MakeScratchDir("gateway");
    cfg = config::DefaultConfig();
    cfg->RateLimitRPS = 1000000000;
    cfg->ModelDir = (dir / "models").string();
    server::ComponentOptions options;
    options.auditFile = "/dev/null";
    auto built = server::ServerComponents::Build(*cfg, options);
    TW_FUZZ_CHECK(built.has_value());
    components = std::move(*built);
  }
  gateway::Server& server() { return *components->gateway; }

  std::unique_ptr<config::Config> cfg;
  std::unique_ptr<server::ServerComponents> components;
};

bool isJSONLine(std::string_view body) {
  if (!body.ends_with('\n')) return false;
  body.remove_suffix(1);
  return body.find('\n') == std::string_view::npos && types::ParseJSON(body).has_value();
}

void checkEventStream(std::string_view body) {
  TW_FUZZ_CHECK_MSG(body.ends_with("data: [DONE]\n\n"), "a stream ends with its marker");
  body.remove_suffix(std::string_view("data: [DONE]\n\n").size());
  while (!body.empty()) {
    const size_t end = body.find("\n\n");
    TW_FUZZ_CHECK_MSG(end != std::string_view::npos && body.starts_with("data: "),
                      "events are data lines ended by a blank line");
    auto event = types::ParseJSON(body.substr(6, end - 6));
    TW_FUZZ_CHECK_MSG(event.has_value() && event->is_object(), "an event is a JSON object");
    body.remove_prefix(end + 2);
  }
}

constexpr std::string_view kRoutes[] = {"/v1/embeddings", "/v1/chat/completions", "/v1/generate"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static Stack* stack = new Stack();
  gateway::Request r;
  r.method = "POST";
  r.target = std::string(kRoutes[data[0] % std::size(kRoutes)]);
  r.path = r.target;
  r.peer = "127.0.0.1:40000";
  r.body.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
  r.ctx = Context::WithCancel(Context::Background());
  gateway::ResponseRecorder w;
  gateway::ServeInProcess(stack->server().Routes(), w, r);

  const std::string& body = w.Body();
  if (w.Code() != 200) {
    TW_FUZZ_CHECK_MSG(isJSONLine(body), "an error reply is one JSON line: " + body);
    auto err = types::ParseJSON(std::string_view(body).substr(0, body.size() - 1));
    const auto* code = err->is_object() ? err->get_object().if_contains("code") : nullptr;
    TW_FUZZ_CHECK_MSG(code && code->is_int64() && code->get_int64() == w.Code(),
                      "an error reply carries its status: " + body);
  } else if (w.HeaderMap().Get("Content-Type") == "text/event-stream") {
    checkEventStream(body);
  } else {
    TW_FUZZ_CHECK_MSG(isJSONLine(body), "a reply is one JSON line: " + body);
  }
  return 0;
}
