// Fuzz target: the forwarding of OpenAI-style routes to the local model server, fed with
// whatever that server answers. Input: the raw bytes of the model server's reply, status line
// and headers included; the connection closes after them.
//
// Properties: the forwarder always produces a reply, and the reply carries none of the fields
// the forwarder must drop (the target's CORS fields, cookies, connection framing: the gateway's
// writer decides the framing for its own connection). Field values may hold any byte the model
// server sent besides the line end (a bare CR, for example): the gateway's writer, not the
// forwarder, makes every value safe for its reply head.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "fuzz/loopback_upstream.h"
#include "internal/base/ascii.h"
#include "internal/gateway/in_process.h"
#include "internal/gateway/model_server_proxy.h"
#include "internal/gateway/worker_pool.h"

namespace {

bool mustBeDropped(std::string_view name) {
  for (std::string_view d : {"Set-Cookie", "Connection", "Keep-Alive", "Proxy-Connection",
                             "Transfer-Encoding", "TE", "Trailer", "Upgrade"}) {
    if (tw::ascii::EqualsIgnoreCase(name, d)) return true;
  }
  return tw::ascii::StartsWithIgnoreCase(name, "access-control-");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto* upstream = new tw::fuzz::LoopbackUpstream();
  static auto* pools = new tw::gateway::WorkerPools(1, 2);
  static const tw::gateway::Handler forward = tw::gateway::NewModelServerForwarder(
      std::to_string(upstream->Port()), "POST", /*ownPort=*/1, *pools);
  upstream->SetReply(std::string(reinterpret_cast<const char*>(data), size));

  tw::gateway::Request r;
  r.method = "POST";
  r.target = "/v1/chat/completions";
  r.path = r.target;
  r.body = R"({"model":"m","messages":[{"role":"user","content":"hi"}]})";
  r.peer = "127.0.0.1:40000";
  r.ctx = tw::Context::WithTimeout(tw::Context::Background(), std::chrono::seconds(10));
  tw::gateway::ResponseRecorder w;
  tw::gateway::ServeInProcess(forward, w, r);

  TW_FUZZ_CHECK_MSG(w.Code() != 0, "the forwarder must always send a status");
  for (const auto& field : w.HeaderMap().fields) {
    const std::string name(field.name_string());
    TW_FUZZ_CHECK_MSG(!mustBeDropped(name), "forwarded a dropped field: " + name);
  }
  return 0;
}
