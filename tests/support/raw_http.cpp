/*
 * Talks HTTP over a non-blocking loopback socket, with poll doing the waiting. Received bytes pass
 * through buffer_: fill appends what has arrived, and the readers cut their part off the front, so
 * bytes beyond one reply remain for the next call. Public reads fix a deadline on entry and hand
 * it down, which makes the many small reads of one reply share a single limit. Once the peer has
 * closed, eof_ stays set and fill keeps answering 0, while bytes buffered earlier can still be
 * read.
 */
#include "tests/support/raw_http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace tw::testing {

namespace {

using Clock = std::chrono::steady_clock;

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts matter because tolower is undefined for negative values, which a plain char above
    // 127 can be.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Never negative, since poll would then wait without limit. Less than a millisecond left counts as
// 0.
int msLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

std::string RawResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return {};
}

bool RawResponse::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return true;
  }
  return false;
}

Result<std::unique_ptr<RawConn>> RawConn::Dial(uint16_t port, std::chrono::milliseconds timeout) {
  // Non-blocking from the start, so that connect can return at once and poll can apply the time
  // limit.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(std::string("socket: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (rc != 0 && errno != EINPROGRESS) {
    std::string err = std::strerror(errno);
    ::close(fd);
    return Fail("connect: " + err);
  }
  if (rc != 0) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) {
      ::close(fd);
      return Fail("connect: timed out");
    }
    // The socket also becomes writable when the connection fails, so the real outcome has to be
    // fetched from SO_ERROR.
    int soerr = 0;
    socklen_t len = sizeof soerr;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
    if (soerr != 0) {
      ::close(fd);
      return Fail(std::string("connect: ") + std::strerror(soerr));
    }
  }
  // Small writes leave at once instead of being held back while earlier data is unacknowledged,
  // which matters when a request is sent in pieces.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return std::unique_ptr<RawConn>(new RawConn(fd));
}

RawConn::~RawConn() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawConn::Send(std::string_view bytes) {
  const auto deadline = Clock::now() + 10s;
  while (!bytes.empty()) {
    // Without MSG_NOSIGNAL, writing to a closed connection would raise SIGPIPE and by default end
    // the whole test process. A short send only advances the view, and the loop sends the rest.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      pollfd p{fd_, POLLOUT, 0};
      // When poll times out it returns 0 and the loop tries once more; the deadline check in the
      // next round then ends it.
      if (Clock::now() >= deadline || ::poll(&p, 1, msLeft(deadline)) < 0) return false;
      if (p.revents & (POLLERR | POLLHUP)) return false;
      continue;
    }
    return false;
  }
  return true;
}

void RawConn::CloseWrite() { ::shutdown(fd_, SHUT_WR); }

// Receives first and looks at the deadline only when nothing is there, so data that has already
// arrived is delivered even after the time is up.
int RawConn::fill(Clock::time_point deadline) {
  if (eof_) return 0;
  for (;;) {
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) {
      buffer_.append(buf, static_cast<size_t>(n));
      return static_cast<int>(n);
    }
    if (n == 0) {
      eof_ = true;
      return 0;
    }
    // A reset counts as a close, so the callers see one kind of ending.
    if (errno == ECONNRESET) {
      eof_ = true;
      return 0;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
    pollfd p{fd_, POLLIN, 0};
    int left = msLeft(deadline);
    if (left == 0) return -1;
    if (::poll(&p, 1, left) <= 0) return -1;
  }
}

Result<std::string> RawConn::readLine(Clock::time_point deadline) {
  for (;;) {
    // With "A: 1\r\n\r\n" buffered, the first call returns "A: 1" and the next returns an empty
    // line, which is how the header loop finds its end. An incomplete line stays in the buffer.
    size_t pos = buffer_.find("\r\n");
    if (pos != std::string::npos) {
      std::string line = buffer_.substr(0, pos);
      buffer_.erase(0, pos + 2);
      return line;
    }
    int n = fill(deadline);
    if (n == 0) return Fail("connection closed");
    if (n < 0) return Fail("timed out");
  }
}

Result<std::string> RawConn::readExact(size_t want, Clock::time_point deadline) {
  while (buffer_.size() < want) {
    int n = fill(deadline);
    if (n == 0) return Fail("connection closed");
    if (n < 0) return Fail("timed out");
  }
  std::string out = buffer_.substr(0, want);
  buffer_.erase(0, want);
  return out;
}

Result<RawResponse> RawConn::ReadResponse(std::chrono::milliseconds timeout, bool headOnly) {
  const auto deadline = Clock::now() + timeout;
  RawResponse r;
  for (;;) {
    auto line = readLine(deadline);
    if (!line) return Fail(line.error());
    r.statusLine = *line;
    // "HTTP/1.1 200" is 12 characters long, so this length guarantees that the three status
    // characters at positions 9 to 11 exist.
    if (r.statusLine.size() < 12 || !r.statusLine.starts_with("HTTP/1.")) {
      return Fail("bad status line: " + r.statusLine);
    }
    r.status = std::stoi(r.statusLine.substr(9, 3));
    // Drops the headers of an interim reply, which would otherwise mix with those of the final
    // one.
    r.headers.clear();
    for (;;) {
      auto h = readLine(deadline);
      if (!h) return Fail(h.error());
      if (h->empty()) break;
      size_t colon = h->find(':');
      if (colon == std::string::npos) return Fail("bad header line: " + *h);
      size_t vstart = h->find_first_not_of(' ', colon + 1);
      r.headers.emplace_back(h->substr(0, colon),
                             vstart == std::string::npos ? "" : h->substr(vstart));
    }
    if (r.status >= 100 && r.status < 200) continue;  // interim reply
    break;
  }
  // These replies have no body even if they carry a Content-Length, so trying to read one would
  // wait for bytes that never come.
  if (headOnly || r.status == 204 || r.status == 304) return r;
  if (iequals(r.Header("Transfer-Encoding"), "chunked")) {
    r.chunked = true;
    for (;;) {
      auto sizeLine = readLine(deadline);
      if (!sizeLine) return Fail(sizeLine.error());
      // Chunk sizes are hexadecimal: "1a" means 26 bytes. Parsing stops at the first other
      // character, so an extension after ";" is ignored.
      size_t size = std::stoul(*sizeLine, nullptr, 16);
      if (size == 0) {
        // Without trailer fields this is the blank line that closes the body. Left in the buffer,
        // it would be taken for the next reply's status line.
        auto end = readLine(deadline);
        if (!end) return Fail(end.error());
        return r;
      }
      auto data = readExact(size, deadline);
      if (!data) return Fail(data.error());
      r.chunks.push_back(*data);
      r.body += *data;
      // Takes the line break after the payload off the buffer, so that the next size line starts
      // at the front.
      auto crlf = readLine(deadline);
      if (!crlf) return Fail(crlf.error());
    }
  }
  if (r.HasHeader("Content-Length")) {
    auto data = readExact(std::stoul(r.Header("Content-Length")), deadline);
    if (!data) return Fail(data.error());
    r.body = *data;
    return r;
  }
  // With neither framing the body lasts until the peer closes. Only the time left of this call's
  // limit is passed on.
  r.body = ReadUntilClose(std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::milliseconds(msLeft(deadline))));
  return r;
}

std::string RawConn::ReadUntilClose(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (fill(deadline) > 0) {
  }
  std::string out = std::move(buffer_);
  buffer_.clear();
  return out;
}

std::string RawConn::ReadUntil(std::string_view text, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  size_t at;
  while ((at = buffer_.find(text)) == std::string::npos && fill(deadline) > 0) {
  }
  // With "abcdef" buffered and text "cd", at is 2 and end is 4: "abcd" is returned and "ef" stays.
  const size_t end = at == std::string::npos ? buffer_.size() : at + text.size();
  std::string out = buffer_.substr(0, end);
  buffer_.erase(0, end);
  return out;
}

bool RawConn::WaitClosed(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int n = fill(deadline);
    if (n == 0) return true;
    if (n < 0) return false;
    // Whatever arrives while waiting is thrown away, so read any reply that matters beforehand.
    buffer_.clear();
  }
}

std::string UnusedURL() { return "http://127.0.0.1:" + std::to_string(FreePort()); }

uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname then reads back. A failure on the
  // way leaves the result at 0.
  addr.sin_port = 0;
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port = ntohs(addr.sin_port);
    }
  }
  ::close(fd);
  return port;
}

}  // namespace tw::testing
