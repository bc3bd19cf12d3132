#include "internal/gateway/http_conn.h"

#include <fmt/format.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <charconv>
#include <ctime>
#include <exception>
#include <limits>
#include <span>

#include "internal/base/logger.h"
#include "pkg/types/json_writer.h"

namespace tw::gateway::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// A reply that was never flushed is sent with Content-Length; one that grows past this size
// is sent on as a chunked stream instead of being held in memory.
constexpr size_t kAutoFlushBytes = size_t{4} << 20;

bool isParseError(const boost::system::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_method).category();
}

void appendClean(std::string& out, std::string_view s) {
  for (char c : s) out.push_back((c == '\r' || c == '\n' || c == '\0') ? ' ' : c);
}

void appendDate(std::string& out) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  out.append("Date: ").append(buf, n).append("\r\n");
}

bool bodyAllowedForStatus(int status) {
  return !((status >= 100 && status < 200) || status == 204 || status == 304);
}

// The reply writer of one connection; reused for every request on it.
class ConnWriter final : public ResponseWriter {
 public:
  explicit ConnWriter(tcp::socket& socket) : socket_(socket) {}

  void Begin(const Request& r, bool keepAlive) {
    headers_.Clear();
    body_.clear();
    status_ = 0;
    headSent_ = chunked_ = failed_ = false;
    declared_ = -1;
    sent_ = 0;
    isHead_ = r.method == "HEAD";
    http10_ = r.version < 11;
    keepAlive_ = keepAlive;
    closeAfter_ = !keepAlive;
  }

  Headers& Header() override { return headers_; }

  void WriteHeader(int status) override {
    if (status_ != 0) return;
    status_ = (status < 100 || status > 999) ? 500 : status;
  }

  int StatusCode() const override { return status_; }

  bool Write(std::string_view data) override {
    if (status_ == 0) WriteHeader(200);
    if (failed_) return false;
    if (data.empty() || !bodyAllowedForStatus(status_)) return true;
    if (headSent_ && declared_ >= 0 &&
        sent_ + body_.size() + data.size() > static_cast<uint64_t>(declared_)) {
      return false;  // more than the declared Content-Length
    }
    body_.append(data);
    if (body_.size() >= kAutoFlushBytes) return Flush();
    return true;
  }

  bool Flush() override {
    if (status_ == 0) WriteHeader(200);
    if (failed_) return false;
    if (!headSent_) {
      buildHead(false);
      return transmit(true, false);
    }
    if (body_.empty()) return true;
    return transmit(false, false);
  }

  // Completes the reply after the handler returned; true when the connection may serve another
  // request.
  bool Finish() {
    if (status_ == 0) WriteHeader(200);
    if (!failed_) {
      if (!headSent_) {
        buildHead(true);
        transmit(true, true);
      } else {
        transmit(false, true);
        if (!chunked_ && (declared_ < 0 || sent_ != static_cast<uint64_t>(declared_)) &&
            bodyAllowedForStatus(status_) && !isHead_) {
          closeAfter_ = true;  // the body's end is marked only by closing
        }
      }
    }
    return !failed_ && !closeAfter_;
  }

 private:
  void buildHead(bool final) {
    head_.clear();
    head_.append("HTTP/1.1 ");
    char num[16];
    auto [end, ec] = std::to_chars(num, num + sizeof num, status_);
    head_.append(num, end);
    head_.push_back(' ');
    head_.append(StatusText(status_));
    head_.append("\r\n");
    bool haveDate = false;
    std::string_view declaredText;
    for (const auto& [name, value] : headers_.Fields()) {
      if (EqualFold(name, "Content-Length")) {
        if (declaredText.empty()) declaredText = value;
        continue;
      }
      if (EqualFold(name, "Transfer-Encoding")) continue;
      if (EqualFold(name, "Connection")) {
        if (EqualFold(value, "close")) closeAfter_ = true;
        continue;
      }
      if (EqualFold(name, "Date")) haveDate = true;
      appendClean(head_, name);
      head_.append(": ");
      appendClean(head_, value);
      head_.append("\r\n");
    }
    int64_t declared = -1;
    if (!declaredText.empty()) {
      int64_t v = 0;
      auto [p, err] =
          std::from_chars(declaredText.data(), declaredText.data() + declaredText.size(), v);
      if (err == std::errc() && p == declaredText.data() + declaredText.size() && v >= 0)
        declared = v;
    }
    if (bodyAllowedForStatus(status_)) {
      if (final && !(isHead_ && declared >= 0)) {
        head_.append(fmt::format("Content-Length: {}\r\n", body_.size()));
      } else if (declared >= 0) {
        declared_ = declared;
        head_.append(fmt::format("Content-Length: {}\r\n", declared));
      } else if (isHead_) {
        // No body follows a HEAD reply; nothing to frame.
      } else if (http10_) {
        closeAfter_ = true;  // HTTP/1.0 has no chunked coding: the close marks the end
      } else {
        chunked_ = true;
        head_.append("Transfer-Encoding: chunked\r\n");
      }
    }
    if (closeAfter_) {
      head_.append("Connection: close\r\n");
    } else if (http10_ && keepAlive_) {
      head_.append("Connection: keep-alive\r\n");
    }
    if (!haveDate) appendDate(head_);
    head_.append("\r\n");
  }

  // Sends the head (once), the buffered body (framed as a chunk in chunked mode) and, when
  // `last`, the chunked terminator.
  bool transmit(bool withHead, bool last) {
    std::array<asio::const_buffer, 4> bufs;
    size_t n = 0;
    if (withHead) {
      bufs[n++] = asio::buffer(head_);
      headSent_ = true;
    }
    const bool sendBody = !body_.empty() && !isHead_ && bodyAllowedForStatus(status_);
    chunkHead_.clear();
    chunkTail_.clear();
    if (sendBody) {
      if (chunked_) {
        chunkHead_ = fmt::format("{:x}\r\n", body_.size());
        bufs[n++] = asio::buffer(chunkHead_);
        chunkTail_ = "\r\n";
      }
      bufs[n++] = asio::buffer(body_);
      sent_ += body_.size();
    }
    if (last && chunked_) chunkTail_.append("0\r\n\r\n");
    if (!chunkTail_.empty()) bufs[n++] = asio::buffer(chunkTail_);
    if (n > 0) {
      boost::system::error_code ec;
      asio::write(socket_, std::span(bufs.data(), n), ec);
      if (ec) failed_ = true;
    }
    body_.clear();  // only now: clear() writes the terminator over the first byte
    return !failed_;
  }

  tcp::socket& socket_;
  Headers headers_;
  std::string head_;
  std::string body_;
  std::string chunkHead_;
  std::string chunkTail_;
  int status_ = 0;
  int64_t declared_ = -1;
  uint64_t sent_ = 0;
  bool headSent_ = false;
  bool chunked_ = false;
  bool failed_ = false;
  bool isHead_ = false;
  bool http10_ = false;
  bool keepAlive_ = true;
  bool closeAfter_ = false;
};

// Splits the request target into decoded path and raw query; false when it is not usable.
bool splitTarget(std::string_view target, Request& req) {
  if (target.starts_with("http://") || target.starts_with("https://")) {
    size_t authority = target.find("//") + 2;
    size_t slash = target.find_first_of("/?", authority);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    if (target.starts_with('?')) return false;
  }
  if (target.empty() || target[0] != '/') return false;
  size_t q = target.find('?');
  std::string_view rawPath = target.substr(0, q);
  req.query.assign(q == std::string_view::npos ? std::string_view{} : target.substr(q + 1));
  return PercentDecode(rawPath, req.path, false);
}

}  // namespace

std::string PeerText(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

std::string ErrorBody(int status, std::string_view message, std::string_view type) {
  std::string out = fmt::format("{{\"code\":{},\"status\":", status);
  types::AppendJsonString(out, StatusText(status));
  out.append(",\"message\":");
  types::AppendJsonString(out, message);
  if (!type.empty()) {
    out.append(",\"type\":");
    types::AppendJsonString(out, type);
  }
  out.append("}\n");
  return out;
}

std::string CannedReply(int status, std::string_view contentType, std::string_view body) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\n", status,
                                StatusText(status), contentType);
  if (contentType.starts_with("text/plain")) out.append("X-Content-Type-Options: nosniff\r\n");
  out.append(fmt::format("Content-Length: {}\r\nConnection: close\r\n", body.size()));
  appendDate(out);
  out.append("\r\n");
  out.append(body);
  return out;
}

void ServeConnection(const ConnEnv& env, tcp::socket socket) {
  boost::system::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  const std::string peer = PeerText(socket.remote_endpoint(ec));
  const auto& opts = env.options;
  ConnMonitor& monitor = env.monitor;
  const uint64_t id = monitor.Add(socket.native_handle(), Clock::now() + opts.readTimeout);

  beast::flat_buffer buffer;
  Request req;
  ConnWriter writer(socket);
  std::string refusal;  // a canned reply that ends the connection

  for (bool first = true;; first = false) {
    if (!first) monitor.SetDeadline(id, Clock::now() + opts.readTimeout);
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(
        std::min<size_t>(opts.maxHeaderBytes, std::numeric_limits<std::uint32_t>::max())));
    parser.body_limit(opts.maxBodyBytes);

    auto failWith = [&](const boost::system::error_code& e) {
      if (e == http::error::header_limit) {
        refusal = CannedReply(
            431, "application/json",
            ErrorBody(431, "request header fields too large", "RequestHeaderFieldsTooLarge"));
      } else if (e == http::error::body_limit) {
        refusal = CannedReply(413, "application/json",
                              ErrorBody(413, "request body too large", "PayloadTooLarge"));
      } else if (isParseError(e) && e != http::error::end_of_stream &&
                 e != http::error::partial_message) {
        refusal = CannedReply(400, "text/plain; charset=utf-8", "400 Bad Request");
      }
    };

    // Beast throws std::length_error from inside the parser for a single field name or value
    // over its own 16-bit limit, whatever header_limit says; that is a header over the limits.
    try {
      http::read_header(socket, buffer, parser, ec);
    } catch (const std::length_error&) {
      ec = http::error::header_limit;
    }
    if (ec) {
      failWith(ec);
      break;
    }
    const auto headersEnd = Clock::now();
    {
      auto& head = parser.get();
      if (auto len = parser.content_length(); len && *len > opts.maxBodyBytes) {
        failWith(http::error::body_limit);
        break;
      }
      if (!parser.is_done() && head.version() == 11 &&
          EqualFold(head[http::field::expect], "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        asio::write(socket, asio::buffer(kContinue), ec);
        if (ec) break;
      }
    }
    if (!parser.is_done()) {
      try {
        http::read(socket, buffer, parser, ec);  // chunked trailers can hold fields too
      } catch (const std::length_error&) {
        ec = http::error::header_limit;
      }
      if (ec) {
        failWith(ec);
        break;
      }
    }

    auto& msg = parser.get();
    req.method.assign(msg.method_string());
    req.target.assign(msg.target());
    req.version = static_cast<int>(msg.version());
    req.headers.Clear();
    for (const auto& field : msg) req.headers.Add(field.name_string(), field.value());
    req.body = std::move(msg.body());
    req.peer = peer;
    if (!splitTarget(req.target, req)) {
      refusal = CannedReply(400, "text/plain; charset=utf-8", "400 Bad Request");
      break;
    }
    const bool keepAlive = msg.keep_alive();
    auto ctx = Context::WithCancel(Context::Background());
    req.ctx = ctx;
    writer.Begin(req, keepAlive);

    monitor.Activate(id, ctx, headersEnd + opts.writeTimeout);
    bool reusable = false;
    try {
      env.handler(writer, req);
      reusable = writer.Finish();
    } catch (const std::exception& e) {
      log::Printf("http: panic serving {}: {}", peer, e.what());
    } catch (...) {
      log::Printf("http: panic serving {}: unknown exception", peer);
    }
    const bool gone = monitor.Deactivate(id);
    ctx->Cancel();
    req.ctx = nullptr;
    if (!reusable || gone) break;
  }

  if (!refusal.empty()) {
    // Answer (still under the write deadline), stop sending, and let the monitor drain what the
    // client still sends for a short while, so the reply is read instead of lost to a reset.
    monitor.SetDeadline(id, Clock::now() + opts.writeTimeout);
    asio::write(socket, asio::buffer(refusal), ec);
    monitor.Remove(id);
    if (!ec) {
      socket.shutdown(tcp::socket::shutdown_send, ec);
      int fd = socket.release(ec);
      if (!ec) {
        monitor.Linger(fd, std::chrono::seconds(2));
        return;
      }
    }
  } else {
    monitor.Remove(id);
    socket.shutdown(tcp::socket::shutdown_send, ec);
  }
  socket.close(ec);
}

}  // namespace tw::gateway::detail
