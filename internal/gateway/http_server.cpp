#include "internal/gateway/http_server.h"

#include <fmt/format.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cerrno>
#include <system_error>
#include <thread>

#include "internal/base/logger.h"
#include "internal/gateway/conn_monitor.h"
#include "internal/gateway/http_conn.h"

namespace tw::gateway {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// The system's reason in the platform's lower-case style: "address already in use".
std::string reasonText(const boost::system::error_code& ec) {
  std::string text = ec.message();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      (text.size() < 2 || !(text[1] >= 'A' && text[1] <= 'Z'))) {
    text[0] = static_cast<char>(text[0] + 32);
  }
  return text;
}

bool temporaryAcceptError(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
    case EAGAIN:
    case EPROTO:
    case EPERM:
      return true;
    default:
      return false;
  }
}

}  // namespace

struct HttpServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  ConnMonitor monitor;
  std::string address;
  std::mutex mu;  // guards the listener's descriptor against Close() from another thread
};

HttpServer::HttpServer(Handler handler, ServerOptions options)
    : handler_(std::move(handler)), options_(options), impl_(std::make_unique<Impl>()) {}

HttpServer::~HttpServer() { Close(); }

Status HttpServer::Listen(std::string_view host, int64_t port) {
  impl_->address = fmt::format("{}:{}", host, port);
  const std::string& addr = impl_->address;
  if (port < 0 || port > 65535) {
    return Fail(fmt::format("listen tcp {}: address {}: invalid port", addr, addr));
  }
  if (!impl_->monitor.ok()) return Fail(fmt::format("listen tcp {}: epoll: setup failed", addr));
  boost::system::error_code ec;
  asio::ip::address ip;
  if (host.empty()) {
    ip = asio::ip::address_v4::any();
  } else {
    ip = asio::ip::make_address(std::string(host), ec);
    if (ec) {
      tcp::resolver resolver(impl_->io);
      auto results = resolver.resolve(std::string(host), "", ec);
      if (ec || results.empty()) {
        return Fail(fmt::format("listen tcp {}: lookup {}: {}", addr, host,
                                ec ? reasonText(ec) : "no such host"));
      }
      ip = results.begin()->endpoint().address();
    }
  }
  tcp::endpoint endpoint(ip, static_cast<uint16_t>(port));
  std::lock_guard lock(impl_->mu);
  auto& acceptor = impl_->acceptor;
  if (acceptor.is_open()) acceptor.close(ec);
  acceptor.open(endpoint.protocol(), ec);
  if (ec) {
    return Fail(fmt::format("listen tcp {}: socket: {}", addr, reasonText(ec)));
  }
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) {
    auto failure = reasonText(ec);
    acceptor.close(ec);
    return Fail(fmt::format("listen tcp {}: bind: {}", addr, failure));
  }
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    auto failure = reasonText(ec);
    acceptor.close(ec);
    return Fail(fmt::format("listen tcp {}: listen: {}", addr, failure));
  }
  port_ = acceptor.local_endpoint(ec).port();
  closed_ = false;
  return {};
}

Status HttpServer::ListenAndServe(std::string_view host, int64_t port) {
  if (auto st = Listen(host, port); !st) return st;
  return Serve();
}

void HttpServer::connDone() {
  std::lock_guard lock(doneMu_);
  active_.fetch_sub(1);
  doneCv_.notify_all();
}

Status HttpServer::Serve() {
  auto& acceptor = impl_->acceptor;
  if (!acceptor.is_open()) return Fail("http: Server closed");
  const std::string refusal =
      detail::CannedReply(503, "application/json",
                          detail::ErrorBody(503, "too many concurrent connections", "ServerBusy"));
  auto backoff = std::chrono::milliseconds(0);
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket(impl_->io);
    acceptor.accept(socket, ec);
    if (closed_) return Fail("http: Server closed");
    if (ec) {
      if (temporaryAcceptError(ec)) {
        // Out of descriptors or a transient kernel condition: wait a little and go on.
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                       : std::min(backoff * 2, std::chrono::milliseconds(1000));
        std::this_thread::sleep_for(backoff);
        continue;
      }
      return Fail(fmt::format("accept tcp {}: {}", impl_->address, reasonText(ec)));
    }
    backoff = std::chrono::milliseconds(0);
    if (active_.load() >= options_.maxConnections) {
      // Over the cap: answer without ever blocking, then let the monitor drain and close it.
      int fd = socket.release(ec);
      if (ec) continue;
      (void)::send(fd, refusal.data(), refusal.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      ::shutdown(fd, SHUT_WR);
      impl_->monitor.Linger(fd, std::chrono::seconds(1));
      continue;
    }
    active_.fetch_add(1);
    try {
      // Detached: a connection ends on its own (end of input, error or deadline); Close() and
      // the destructor wait for the count of running connections to drop to zero.
      std::thread([this, s = std::move(socket)]() mutable {
        // Nothing a client sends may end the process: an exception that escapes the connection
        // ends that connection only.
        try {
          detail::ServeConnection(detail::ConnEnv{handler_, options_, impl_->monitor},
                                  std::move(s));
        } catch (const std::exception& e) {
          log::Printf("http: connection ended by {}", e.what());
        } catch (...) {
          log::Printf("http: connection ended by an unknown exception");
        }
        connDone();
      }).detach();
    } catch (const std::system_error&) {
      connDone();  // the socket closes with the lambda that was never started
    }
  }
}

void HttpServer::Close() {
  if (closed_.exchange(true)) {
    // Already closing or closed: still wait for the connections.
  } else {
    std::lock_guard lock(impl_->mu);
    if (impl_->acceptor.is_open()) {
      // Wakes a blocked accept(); the serving thread then sees closed_ and returns.
      ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
    }
  }
  impl_->monitor.ShutdownAll();
  std::unique_lock lock(doneMu_);
  doneCv_.wait(lock, [this] { return active_.load() == 0; });
}

}  // namespace tw::gateway
