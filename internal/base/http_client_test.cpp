/*
 * Runs Do against a real socket on the loopback address, so a case decides exactly which bytes the
 * client reads. A one-connection server thread sends a canned reply, then either ends its side of
 * the stream or stays silent. One table checks that garbled status lines fail while readable ones
 * pass through; the other checks which time-out text an exchange ends with. Each case builds its
 * own server, whose destructor waits for the thread before the next case starts.
 */
#include "internal/base/http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace tw::http {
namespace {

// Answers one connection on 127.0.0.1 with `reply`, byte for byte, once the request head has
// arrived, then closes it; with `holdOpen` it instead keeps the connection open, sending nothing
// more, until the client closes it.
class OneShotServer {
 public:
  explicit OneShotServer(std::string reply, bool holdOpen = false) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so bind picks a free one and getsockname reads it back. Because listen
    // runs before the constructor returns, a client may connect at once, even if the thread has
    // not reached accept yet.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, reply = std::move(reply), holdOpen] {
      pollfd p{fd_, POLLIN, 0};
      // The wait is bounded so that the join in the destructor returns even when no client ever
      // connects.
      if (::poll(&p, 1, 5000) <= 0) return;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      pollfd q{c, POLLIN, 0};
      // The request head may arrive in several pieces, so the blank line that ends it is searched
      // for in everything received so far.
      while (req.find("\r\n\r\n") == std::string::npos && ::poll(&q, 1, 5000) > 0) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      (void)!::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      // Closing only the sending side marks the end of a body without Content-Length, as in the
      // 404 case, while the client can still close first.
      if (!holdOpen) ::shutdown(c, SHUT_WR);
      while (::poll(&q, 1, 5000) > 0 && ::recv(c, buf, sizeof buf, 0) > 0) {
      }
      ::close(c);
    });
  }
  ~OneShotServer() {
    // The thread polls and accepts on fd_, so it must have ended before the descriptor is closed.
    thread_.join();
    ::close(fd_);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/x"; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

TEST(HttpClientTest, AReplyWithoutAReadableStatusLineFails) {
  struct Case {
    std::string reply;
    long status;  // 0: the exchange must fail as malformed
    std::string body;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 200, "ok"},
      {"HTTP/1.0 404 Not Found\r\n\r\ngone", 404, "gone"},
      {"HTTP/200Mm.\n\r", 0, ""},
      {"HTTP/200Mm.\n\rbody", 0, ""},
  };
  for (const auto& c : cases) {
    OneShotServer server(c.reply);
    Request req;
    req.url = server.URL();
    req.timeout = std::chrono::seconds(10);
    bool headSeen = false;
    // The assignment also yields true, which lets the exchange go on after the head.
    req.on_head = [&](const Response&) { return headSeen = true; };
    auto resp = Do(req);
    if (c.status == 0) {
      ASSERT_FALSE(resp.has_value()) << c.reply << " gave status " << resp->status;
      EXPECT_EQ(resp.error().message(), "Get \"" + server.URL() + "\": malformed HTTP response");
      EXPECT_FALSE(headSeen) << c.reply;
    } else {
      ASSERT_TRUE(resp.has_value()) << c.reply << ": " << resp.error().message();
      EXPECT_EQ(resp->status, c.status);
      EXPECT_EQ(resp->body, c.body);
      EXPECT_TRUE(headSeen);
    }
  }
}

TEST(HttpClientTest, ATimeOutSaysWhetherTheHeadersHadArrived) {
  struct Case {
    std::string reply;  // sent, after which the server falls silent
    std::string detail;
  } cases[] = {
      {"", "timed out waiting for the reply's headers"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", "timed out reading the reply"},
  };
  for (const auto& c : cases) {
    OneShotServer server(c.reply, /*holdOpen=*/true);
    Request req;
    req.url = server.URL();
    // Far shorter than the server's 5000 ms waits, so the client gives up first. With an empty
    // reply no head is ever delivered; with 3 of 10 declared bytes, the body callback has
    // delivered it, which selects the other text.
    req.timeout = std::chrono::milliseconds(300);
    auto resp = Do(req);
    ASSERT_FALSE(resp.has_value()) << c.reply;
    EXPECT_EQ(resp.error().message(), "Get \"" + server.URL() + "\": " + c.detail);
  }
}

}  // namespace
}  // namespace tw::http
