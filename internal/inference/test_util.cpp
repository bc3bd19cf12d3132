/*
 * Gives driver tests a queue drainer, a small scripted HTTP server and an address that refuses
 * connections. The server runs one background thread that accepts a connection, parses the
 * request, records it and writes the configured reply. The recorded requests and the reply are
 * shared with the test thread under mu_, while the stop flag is atomic so the accept loop can read
 * it without the lock.
 */
#include "internal/inference/test_util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <string_view>

namespace tw::inference::testing {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  // The size check comes first because std::equal reads as many characters from b as a has. The
  // casts matter because std::tolower is undefined for negative char values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Binding to port 0 lets the kernel pick a free port, which getsockname then reads back into addr.
// On failure it returns -1 and leaves *port unchanged; on success the caller owns the descriptor.
int listenLocal(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

// Waits up to 2 s for `fd` to become readable.
bool readable(int fd) {
  // A peer that has closed also counts as readable; the recv that follows then returns 0. A
  // timeout or a poll error gives false.
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 2000) > 0;
}

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may accept only part of the data, so the loop continues with the remainder.
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE
    // that would end the test process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

Drained DrainStream(types::ChunkQueue& q, std::chrono::milliseconds limit) {
  Drained out;
  // One context covers the whole drain, so `limit` bounds the total time and does not restart with
  // each chunk.
  ContextPtr ctx = Context::WithTimeout(Context::Background(), limit);
  while (auto chunk = q.Receive(ctx)) out.chunks.push_back(std::move(*chunk));
  // The loop ends on closure and on timeout alike, so the queue is asked which of them happened.
  out.closed = q.Drained();
  return out;
}

std::string RecordedRequest::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return "";
}

bool RecordedRequest::HasHeader(const std::string& name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return iequals(h.first, name); });
}

FakeUpstream::FakeUpstream() {
  listenFd_ = listenLocal(&port_);
  // The thread starts only once the socket and port are set, since serve reads listenFd_ without a
  // lock. If listening failed, no thread runs and port_ stays 0.
  if (listenFd_ >= 0) thread_ = std::thread([this] { serve(); });
}

FakeUpstream::~FakeUpstream() {
  {
    // Setting the flag under the mutex keeps a delayed reply from checking it just before the
    // change and then missing the notification.
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  stopCv_.notify_all();
  // The join must precede closing the socket, because serve polls listenFd_ until it ends.
  if (thread_.joinable()) thread_.join();
  if (listenFd_ >= 0) ::close(listenFd_);
}

std::string FakeUpstream::BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeUpstream::SetReply(CannedReply reply) {
  std::lock_guard lock(mu_);
  reply_ = std::move(reply);
}

std::vector<RecordedRequest> FakeUpstream::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void FakeUpstream::serve() {
  while (!stop_) {
    pollfd p{listenFd_, POLLIN, 0};
    // The 50 ms limit makes the loop look at stop_ regularly even when no client connects.
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept(listenFd_, nullptr, nullptr);
    if (fd < 0) continue;
    handle(fd);
    ::close(fd);
  }
}

void FakeUpstream::handle(int fd) {
  std::string data;
  size_t headerEnd = std::string::npos;
  char buf[4096];
  // The header block may arrive in several pieces, so the search is repeated after each read. A
  // client that stalls, closes early or sends more than 1 MiB without a blank line is dropped and
  // not recorded.
  while ((headerEnd = data.find("\r\n\r\n")) == std::string::npos) {
    if (data.size() > (1 << 20) || !readable(fd)) return;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    data.append(buf, static_cast<size_t>(n));
  }

  RecordedRequest req;
  std::string_view head(data.data(), headerEnd);
  size_t lineEnd = head.find("\r\n");
  std::string_view first = head.substr(0, lineEnd);
  size_t sp1 = first.find(' ');
  size_t sp2 = first.find(' ', sp1 + 1);
  req.method = std::string(first.substr(0, sp1));
  // For "POST /v1/completions HTTP/1.1", sp1 is 4 and sp2 is 20, so the target is the 15
  // characters from position 5.
  req.target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
  size_t contentLength = 0;
  while (lineEnd != std::string_view::npos) {
    size_t start = lineEnd + 2;
    // head excludes the closing blank line, so the last header has no line break after it; find
    // then gives npos, and the loop stops once that line is handled.
    lineEnd = head.find("\r\n", start);
    std::string_view line = head.substr(
        start, lineEnd == std::string_view::npos ? std::string_view::npos : lineEnd - start);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    req.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    if (iequals(line.substr(0, colon), "Content-Length")) {
      contentLength = std::stoul(std::string(value));
    }
  }
  // Reads may run past the headers, so the body starts with whatever already arrived, and only the
  // remainder up to Content-Length is read below.
  req.body = data.substr(headerEnd + 4);
  while (req.body.size() < contentLength) {
    if (!readable(fd)) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    req.body.append(buf, static_cast<size_t>(n));
  }

  CannedReply reply;
  {
    std::unique_lock lock(mu_);
    // Recorded before the delay, so a test can see the request while its reply is still pending.
    // The wait releases mu_, and the reply is already copied, so SetReply during the wait affects
    // later requests only.
    requests_.push_back(req);
    reply = reply_;
    if (reply.delay.count() > 0)
      stopCv_.wait_for(lock, reply.delay, [this] { return stop_.load(); });
  }
  if (!reply.raw.empty()) {
    writeAll(fd, reply.raw);
    return;
  }
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " Canned\r\n" +
                    "Content-Type: application/json\r\n" +
                    "Content-Length: " + std::to_string(reply.body.size()) + "\r\n" +
                    "Connection: close\r\n\r\n" + reply.body;
  writeAll(fd, out);
}

// Takes a port from the kernel and closes the socket at once, leaving an address with no listener.
std::string UnreachableURL() {
  int port = 0;
  int fd = listenLocal(&port);
  if (fd >= 0) ::close(fd);
  return "http://127.0.0.1:" + std::to_string(port);
}

}  // namespace tw::inference::testing
