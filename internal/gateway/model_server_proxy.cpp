#include "internal/gateway/model_server_proxy.h"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "internal/base/http_client.h"
#include "internal/gateway/server.h"

namespace tw::gateway {
namespace {

constexpr std::string_view kMisconfiguredMessage =
    "Configure TW_MODEL_SERVER_PORT with a different local port from Engine.";
constexpr std::string_view kUnavailableMessage =
    "Start the local model server on the configured port.";

bool hasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFold(s.substr(0, prefix.size()), prefix);
}

// Response fields that never reach the caller: the target's CORS fields (the middleware has set
// the gateway's own), cookies, and the fields that describe the target connection's framing,
// which the gateway's writer decides for its own connection.
bool droppedResponseField(std::string_view name) {
  static constexpr std::string_view kDropped[] = {
      "Set-Cookie", "Connection", "Keep-Alive",     "Proxy-Connection", "Transfer-Encoding",
      "TE",         "Trailer",    "Content-Length", "Upgrade"};
  if (hasPrefixFold(name, "access-control-")) return true;
  for (std::string_view d : kDropped) {
    if (EqualFold(name, d)) return true;
  }
  return false;
}

// True when the media type (before any parameters) is text/event-stream.
bool isEventStream(std::string_view contentType) {
  std::string_view media = contentType.substr(0, contentType.find(';'));
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
  while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) media.remove_prefix(1);
  return EqualFold(media, "text/event-stream");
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

void forward(ResponseWriter& w, Request& r, const std::string& base) {
  http::Request out;
  out.method = r.method;
  out.url = base + pathAndQuery(r);
  out.headers = {{"Content-Type", "application/json"}};
  out.body = std::move(r.body);
  out.ctx = r.ctx;  // a caller that hangs up (or the write deadline) ends the exchange

  bool headPassed = false;
  bool streaming = false;
  out.on_head = [&](const http::Response& head) {
    headPassed = true;
    Headers& h = w.Header();
    for (const auto& [name, value] : head.headers) {
      if (!droppedResponseField(name)) h.Add(name, value);
    }
    streaming = head.content_length < 0 || isEventStream(head.Header("Content-Type"));
    // A declared length is kept, so that a body that breaks off short of it shows as cut off.
    if (!streaming) h.Set("Content-Length", std::to_string(head.content_length));
    w.WriteHeader(static_cast<int>(head.status));
    return true;
  };
  out.on_data = [&](std::string_view piece) {
    if (!w.Write(piece)) return false;
    return !streaming || w.Flush();
  };

  auto reply = http::Do(out);
  if (reply) return;
  if (!headPassed) {
    writeAPIError(w, 502, kUnavailableMessage, "ModelServerUnavailable");
    return;
  }
  // The body broke off. With a declared length, sending the head and what arrived now leaves the
  // reply short of its length, so the connection is closed instead of the reply looking whole.
  if (!streaming) w.Flush();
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

Handler NewModelServerForwarder(std::string_view portText, std::string_view method,
                                int64_t ownPort) {
  const std::optional<uint16_t> port = ParseModelServerPort(portText, ownPort);
  if (!port) {
    return [](ResponseWriter& w, Request&) {
      writeAPIError(w, 503, kMisconfiguredMessage, "ConfigurationError");
    };
  }
  return [base = fmt::format("http://127.0.0.1:{}", *port), method = std::string(method)](
             ResponseWriter& w, Request& r) {
    if (r.method != method) {
      w.Header().Set("Allow", method);
      writeAPIError(w, 405, "Method not supported", "InvalidMethod");
      return;
    }
    forward(w, r, base);
  };
}

Handler Server::localModelHandler(std::string_view portText, std::string_view method) {
  return NewModelServerForwarder(portText, method, cfg.Port);
}

}  // namespace tw::gateway
