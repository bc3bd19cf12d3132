#include "internal/gateway/model_server_proxy.h"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "internal/base/ascii.h"
#include "internal/base/http_client.h"
#include "internal/gateway/errors.h"
#include "internal/gateway/streams.h"

namespace tw::gateway {
namespace {

constexpr std::string_view kMisconfiguredMessage =
    "Configure TW_MODEL_SERVER_PORT with a different local port from Engine.";
constexpr std::string_view kUnavailableMessage =
    "Start the local model server on the configured port.";

// Response fields that never reach the caller: the target's CORS fields (the middleware has set
// the gateway's own), cookies, and the fields that describe the target connection's framing,
// which the gateway's writer decides for its own connection.
bool droppedResponseField(std::string_view name) {
  static constexpr std::string_view kDropped[] = {
      "Set-Cookie", "Connection", "Keep-Alive",     "Proxy-Connection", "Transfer-Encoding",
      "TE",         "Trailer",    "Content-Length", "Upgrade"};
  if (ascii::StartsWithIgnoreCase(name, "access-control-")) return true;
  for (std::string_view d : kDropped) {
    if (ascii::EqualsIgnoreCase(name, d)) return true;
  }
  return false;
}

// True when the media type (before any parameters) is text/event-stream.
bool isEventStream(std::string_view contentType) {
  std::string_view media = contentType.substr(0, contentType.find(';'));
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
  while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) media.remove_prefix(1);
  return ascii::EqualsIgnoreCase(media, "text/event-stream");
}

// The path and query of the request as the caller sent them (still encoded).
std::string pathAndQuery(const Request& r) {
  std::string_view target = r.target;
  if (!target.starts_with('/')) {
    // Absolute form ("http://host/path?q"): drop the scheme and authority.
    size_t scheme = target.find("://");
    target = scheme == std::string_view::npos ? std::string_view() : target.substr(scheme + 3);
    size_t start = target.find_first_of("/?");
    target = start == std::string_view::npos ? std::string_view() : target.substr(start);
  }
  if (target.empty()) return "/";
  if (target.front() == '?') return "/" + std::string(target);
  return std::string(target);
}

// Runs on a worker: the exchange `out` with the target, its head and body pieces sent through
// `q` as they arrive. A caller that goes away closes `q`, and the next piece ends the exchange.
void forward(PieceQueue& q, tw::http::Request out) {
  bool headPassed = false;
  out.on_head = [&](const tw::http::Response& head) {
    headPassed = true;
    Head h{static_cast<unsigned>(head.status), {}};
    for (const auto& [name, value] : head.headers) {
      if (!droppedResponseField(name)) h.fields.insert(name, value);
    }
    const bool streaming = head.content_length < 0 || isEventStream(head.Header("Content-Type"));
    // A declared length is kept, so that a body that breaks off short of it shows as cut off.
    if (!streaming) h.fields.set(http::field::content_length, std::to_string(head.content_length));
    return q.Send(Piece{std::move(h)});
  };
  out.on_data = [&](std::string_view piece) { return q.Send(Piece{std::string(piece)}); };

  auto reply = tw::http::Do(out);
  if (!reply && !headPassed) {
    SendReply(q, writeAPIError(ApiError::kModelServerUnavailable, kUnavailableMessage));
  }
  // A body that broke off after the head ends the stream short; with a declared length the
  // connection is then closed instead of the reply looking whole.
}

}  // namespace

std::optional<uint16_t> ParseModelServerPort(std::string_view portText, int64_t ownPort) {
  std::string_view digits = portText;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  int64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    // Saturates above the port range instead of overflowing.
    value = value > 65535 ? value : value * 10 + (c - '0');
  }
  if (negative || value < 1 || value > 65535 || value == ownPort) return std::nullopt;
  return static_cast<uint16_t>(value);
}

Handler NewModelServerForwarder(std::string_view portText, std::string_view method, int64_t ownPort,
                                WorkerPools& pools) {
  const std::optional<uint16_t> port = ParseModelServerPort(portText, ownPort);
  if (!port) {
    return [](Request&) -> Response {
      return writeAPIError(ApiError::kConfiguration, kMisconfiguredMessage);
    };
  }
  return [base = fmt::format("http://127.0.0.1:{}", *port), method = std::string(method),
          &pools](Request& r) -> Response {
    // A HEAD of a forwarded GET asks for the GET: the connection sends its head alone.
    const bool headOfGet = method == "GET" && r.method == "HEAD";
    if (r.method != method && !headOfGet) {
      Reply reply = writeAPIError(405, "Method not supported", "InvalidMethod");
      reply.fields.set(http::field::allow, method);
      return reply;
    }
    auto queue = std::make_shared<PieceQueue>(kStreamQueueCapacity);
    Stream stream{.head = std::nullopt, .body = std::make_unique<PipeSource>(queue, r.executor)};
    // The worker gets the outgoing request alone, not the connection's executor: work on a pool
    // may end after the event loop that executor belongs to is gone.
    tw::http::Request out;
    out.method = method;
    out.url = base + pathAndQuery(r);
    out.headers = {{"Content-Type", "application/json"}};
    out.body = std::move(r.body);
    out.ctx = r.ctx;  // a caller that hangs up (or the write deadline) ends the exchange
    pools.Post(Lane::kGeneral, [queue, out = std::move(out)]() mutable {
      forward(*queue, std::move(out));
      queue->Close();
    });
    return stream;
  };
}

}  // namespace tw::gateway
