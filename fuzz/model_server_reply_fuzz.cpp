// Fuzz target: the forwarding of OpenAI-style routes to the local model server, fed with
// whatever that server answers. Input: the raw bytes of the model server's reply, status line
// and headers included; the connection closes after them.
//
// Properties: the forwarder always produces a reply; the reply carries none of the fields the
// forwarder must drop (the target's CORS fields, cookies, connection framing: the gateway's
// writer decides the framing for its own connection), and no field name or value that could
// break the gateway's own reply head (a line break or NUL would let the model server write
// header lines, or a whole reply, of its choosing).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "fuzz/loopback_upstream.h"
#include "internal/gateway/model_server_proxy.h"
#include "internal/gateway/response_recorder.h"

namespace {

using tw::gateway::EqualFold;

bool startsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFold(s.substr(0, prefix.size()), prefix);
}

bool mustBeDropped(std::string_view name) {
  for (std::string_view d : {"Set-Cookie", "Connection", "Keep-Alive", "Proxy-Connection",
                             "Transfer-Encoding", "TE", "Trailer", "Upgrade"}) {
    if (EqualFold(name, d)) return true;
  }
  return startsWithFold(name, "access-control-");
}

bool breaksHead(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto* upstream = new tw::fuzz::LoopbackUpstream();
  static const tw::gateway::Handler forward =
      tw::gateway::NewModelServerForwarder(std::to_string(upstream->Port()), "POST", /*ownPort=*/1);
  upstream->SetReply(std::string(reinterpret_cast<const char*>(data), size));

  tw::gateway::Request r;
  r.method = "POST";
  r.target = "/v1/chat/completions";
  r.path = r.target;
  r.body = R"({"model":"m","messages":[{"role":"user","content":"hi"}]})";
  r.peer = "127.0.0.1:40000";
  r.ctx = tw::Context::WithTimeout(tw::Context::Background(), std::chrono::seconds(10));
  tw::gateway::ResponseRecorder w;
  forward(w, r);

  TW_FUZZ_CHECK_MSG(w.StatusCode() != 0, "the forwarder must always send a status");
  for (const auto& field : w.HeaderMap().Fields()) {
    TW_FUZZ_CHECK_MSG(!mustBeDropped(field.first), "forwarded a dropped field: " + field.first);
    TW_FUZZ_CHECK_MSG(!field.first.empty() && !breaksHead(field.first) && !breaksHead(field.second),
                      "forwarded a field that breaks the reply head: " + field.first);
  }
  return 0;
}
