#include "fuzz/loopback_upstream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace tw::fuzz {
namespace {

// Per-read wait: the client under test sends its request at once, so a silent peer is a peer
// that has given up.
constexpr int kReadWaitMs = 2000;
constexpr size_t kMaxRequestBytes = 1 << 20;

bool readSome(int fd, std::string& buf) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, kReadWaitMs) <= 0) return false;
  char chunk[8192];
  ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  buf.append(chunk, static_cast<size_t>(n));
  return buf.size() <= kMaxRequestBytes;
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The value of header `name` in the request head `head` (case-insensitive name), or "".
std::string_view headerValue(std::string_view head, std::string_view name) {
  size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos && pos + 2 < head.size()) {
    size_t start = pos + 2;
    size_t end = head.find("\r\n", start);
    std::string_view line = head.substr(start, end == std::string_view::npos ? end : end - start);
    if (line.size() > name.size() && line[name.size()] == ':' &&
        ::strncasecmp(line.data(), name.data(), name.size()) == 0) {
      std::string_view v = line.substr(name.size() + 1);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      return v;
    }
    pos = end;
  }
  return {};
}

}  // namespace

LoopbackUpstream::LoopbackUpstream() {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 16) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("loopback upstream");
    std::abort();
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

LoopbackUpstream::~LoopbackUpstream() {
  stopping_ = true;
  ::shutdown(listenFd_, SHUT_RDWR);
  thread_.join();
  ::close(listenFd_);
}

std::string LoopbackUpstream::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

void LoopbackUpstream::SetReply(std::string raw) {
  std::lock_guard lock(mu_);
  reply_ = std::move(raw);
}

std::string LoopbackUpstream::OkReply(std::string_view body, std::string_view contentType) {
  std::string out = "HTTP/1.1 200 OK\r\nContent-Type: ";
  out.append(contentType);
  out += "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  out.append(body);
  return out;
}

void LoopbackUpstream::serve() {
  while (!stopping_) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    answer(fd);
    ::close(fd);
  }
}

void LoopbackUpstream::answer(int fd) {
  std::string req;
  size_t headEnd;
  while ((headEnd = req.find("\r\n\r\n")) == std::string::npos) {
    if (!readSome(fd, req)) return;
  }
  const std::string_view head(req.data(), headEnd + 2);
  if (!headerValue(head, "Expect").empty() && !writeAll(fd, "HTTP/1.1 100 Continue\r\n\r\n")) {
    return;
  }
  const size_t bodyLen =
      std::strtoull(std::string(headerValue(head, "Content-Length")).c_str(), nullptr, 10);
  while (req.size() - (headEnd + 4) < bodyLen) {
    if (!readSome(fd, req)) return;
  }
  std::string reply;
  {
    std::lock_guard lock(mu_);
    reply = reply_;
  }
  if (writeAll(fd, reply)) ::shutdown(fd, SHUT_WR);
  // Wait for the client to close its end, so the reply is never cut by a reset.
  char sink[4096];
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, kReadWaitMs) > 0 && ::recv(fd, sink, sizeof sink, 0) > 0) {
  }
}

}  // namespace tw::fuzz
