/*
 * Serves HTTP on the loopback address with one accept thread and one thread per connection. Each
 * connection loops: it parses a request, records it and copies the current handler under one lock,
 * runs the handler against a writer, then reuses or shuts down the socket. The writer buffers the
 * body and settles the framing at the first flush or, without one, at the end. The ready-made
 * handlers are closures over that writer interface. The request's context ties a client hangup, a
 * failed send and the fake's destruction to a handler that is waiting.
 */
#include "tests/support/fake_upstream.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <ctime>
#include <list>

#include "internal/base/ascii.h"

namespace tw::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// ---------------------------------------------------------------------------------------------
// Vocabulary.

std::string_view Headers::Get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (ascii::EqualsIgnoreCase(f.first, name)) return f.second;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  for (const auto& f : fields_) {
    if (ascii::EqualsIgnoreCase(f.first, name)) return true;
  }
  return false;
}

// Removes every field of that name first, so duplicates collapse into one, which moves to the end
// of the list.
void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return ascii::EqualsIgnoreCase(f.first, name); });
}

namespace {

// Decodes into `out`, which holds only a partial result when a malformed escape makes this return
// false. "%2F" becomes 2 * 16 + 15 = 47, a slash. '+' turns into a space only on request, since
// that rule belongs to queries and not to paths.
bool percentDecode(std::string_view in, std::string& out, bool plusIsSpace) {
  auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%') {
      // Both digits must lie inside the input: in "a%4" the escape starts at index 1 and 1 + 2
      // reaches the size 3, so it is rejected.
      if (i + 2 >= in.size() || hex(in[i + 1]) < 0 || hex(in[i + 2]) < 0) return false;
      out.push_back(static_cast<char>(hex(in[i + 1]) * 16 + hex(in[i + 2])));
      i += 2;
    } else {
      out.push_back(plusIsSpace && in[i] == '+' ? ' ' : in[i]);
    }
  }
  return true;
}

}  // namespace

// Walks the pairs from left to right and skips those that do not decode, so "a=%zz&a=b" yields "b"
// for "a". A key without '=' has the value "". Unlike header names, keys are matched with regard
// to case.
std::string Request::Query(std::string_view key) const {
  std::string_view q = query;
  std::string k;
  std::string v;
  while (!q.empty()) {
    const size_t amp = q.find('&');
    const std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    const size_t eq = pair.find('=');
    if (!percentDecode(pair.substr(0, eq), k, true) || k != key) continue;
    if (percentDecode(eq == std::string_view::npos ? "" : pair.substr(eq + 1), v, true)) return v;
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// The server: one thread per connection, replies written by hand so that a handler controls
// exactly when bytes leave (pieces and pauses), as a real upstream's would.

namespace {

std::string_view reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// Builds the reply in body_ and sends it in one of three ways. Without a Flush, Finish sends head
// and body together with a computed Content-Length. After a Flush, the body goes out in chunks, or
// unframed under the length the handler declared. After WriteRaw, only raw bytes go out. The first
// status set wins, and 200 is assumed if there is none. It refers to the socket without owning it.
class ConnWriter final : public ResponseWriter {
 public:
  ConnWriter(tcp::socket& s, ContextPtr ctx, bool head)
      : s_(s), ctx_(std::move(ctx)), head_(head) {}

  Headers& Header() override { return headers_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  // Only buffers, so true does not mean that the data has left; a broken connection shows at the
  // next send.
  bool Write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    if (failed_ || raw_) return false;
    body_.append(data);
    return true;
  }
  bool Flush() override {
    if (status_ == 0) status_ = 200;
    if (failed_ || raw_) return false;
    std::string out;
    if (!headSent_) {
      // The framing is fixed here once, because the head leaves with this flush. Header fields
      // changed later have no effect.
      declared_ = headers_.Has("Content-Length");
      if (declared_) declaredLength_ = std::stoull(std::string(headers_.Get("Content-Length")));
      chunked_ = !declared_;
      out = head(false);
    }
    appendBody(out);
    return send(out);
  }
  bool WriteRaw(std::string_view bytes) override {
    if (failed_) return false;
    // Set before sending, so that Write and Flush refuse from now on and Finish neither adds
    // framing nor allows reuse.
    raw_ = true;
    return send(bytes);
  }
  // Completes the reply; true when the connection may be reused.
  bool Finish() {
    if (raw_) return false;  // whatever the raw bytes framed, only the close ends it
    if (status_ == 0) status_ = 200;
    if (failed_) return false;
    std::string out;
    // The head must be built before appendBody, which clears the body whose size the head states.
    if (!headSent_) out = head(true);
    appendBody(out);
    if (chunked_) out.append("0\r\n\r\n");
    // A body short of the length the handler declared is marked only by closing.
    const bool short_ = declared_ && sent_ != declaredLength_;
    return send(out) && !close_ && !short_;
  }

 private:
  std::string head(bool final) {
    headSent_ = true;
    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status_, reason(status_));
    for (const auto& [name, value] : headers_.Fields()) {
      if (ascii::EqualsIgnoreCase(name, "Connection") && ascii::EqualsIgnoreCase(value, "close"))
        close_ = true;
      // In a final head the length is counted from the complete body, so the handler's own value
      // is left out rather than sent twice.
      if (final && ascii::EqualsIgnoreCase(name, "Content-Length")) continue;
      out.append(name).append(": ").append(value).append("\r\n");
    }
    if (final && status_ != 204 && status_ != 304) {
      out.append(fmt::format("Content-Length: {}\r\n", head_ ? 0 : body_.size()));
    } else if (chunked_) {
      out.append("Transfer-Encoding: chunked\r\n");
    }
    out.append("\r\n");
    return out;
  }
  void appendBody(std::string& out) {
    // An empty flush must not produce a chunk: a chunk of size zero marks the end of the body.
    if (body_.empty() || head_) {
      body_.clear();
      return;
    }
    // Chunk sizes are hexadecimal: 26 bytes are announced as "1a".
    if (chunked_) out.append(fmt::format("{:x}\r\n", body_.size()));
    out.append(body_);
    sent_ += body_.size();
    if (chunked_) out.append("\r\n");
    body_.clear();
  }
  bool send(std::string_view bytes) {
    boost::system::error_code ec;
    asio::write(s_, asio::buffer(bytes), ec);
    if (ec) {
      // The failure is permanent, so later writes return false at once. Cancelling the context
      // also wakes a handler that is pausing between pieces.
      failed_ = true;
      ctx_->Cancel();
    }
    return !failed_;
  }

  tcp::socket& s_;
  ContextPtr ctx_;
  bool head_;
  Headers headers_;
  std::string body_;
  int status_ = 0;
  bool headSent_ = false;
  bool chunked_ = false;
  bool declared_ = false;
  uint64_t declaredLength_ = 0;
  uint64_t sent_ = 0;
  bool failed_ = false;
  bool close_ = false;
  bool raw_ = false;
};

// Cancels `ctx` when the peer of `fd` hangs up, until stopped.
class HangupWatch {
 public:
  // Polls in steps of 10 ms so that a stop request is noticed soon. Only the hangup is asked for,
  // so a further request waiting on the socket does not wake it. A client that closes just its
  // sending side counts as gone as well. The jthread's destructor requests the stop and joins.
  HangupWatch(int fd, ContextPtr ctx)
      : thread_([this, fd, ctx = std::move(ctx)](std::stop_token st) {
          while (!st.stop_requested()) {
            pollfd p{fd, POLLRDHUP, 0};
            if (::poll(&p, 1, 10) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) {
              ctx->Cancel();
              return;
            }
          }
        }) {}

 private:
  std::jthread thread_;
};

}  // namespace

struct FakeUpstream::Impl {
  // Declared first, so it is destroyed after the acceptor and the sockets built on it. It is never
  // run, as all socket calls here block.
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::atomic<bool> stopping{false};
  struct Conn {
    std::unique_ptr<tcp::socket> socket;
    std::thread thread;
    std::atomic<bool> done{false};  // set by the thread as its last step
  };
  std::mutex connMu;
  // Each connection's socket lives here until its thread has been joined, so the destructor can
  // shut it down whether or not the thread has finished with it. The accept loop joins and drops
  // finished connections, so a long test does not pile up ended threads.
  std::list<Conn> conns;
  std::thread acceptThread;

  // The caller must hold connMu. Joining is brief, since `done` is the last thing a connection's
  // thread sets.
  void reapFinishedLocked() {
    for (auto it = conns.begin(); it != conns.end();) {
      if (it->done.load()) {
        it->thread.join();
        it = conns.erase(it);
      } else {
        ++it;
      }
    }
  }
};

FakeUpstream::FakeUpstream(Handler handler) : handler_(std::move(handler)), impl_(new Impl) {
  boost::system::error_code ec;
  const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol(), ec);
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  impl_->acceptor.bind(ep, ec);
  impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    ADD_FAILURE() << "FakeUpstream: " << ec.message();
    return;
  }
  // Port 0 was bound, so the real number is known only now.
  port_ = impl_->acceptor.local_endpoint(ec).port();
  impl_->acceptThread = std::thread([this] {
    for (;;) {
      boost::system::error_code aec;
      auto socket = std::make_unique<tcp::socket>(impl_->ioc);
      impl_->acceptor.accept(*socket, aec);
      // Tested before the error, because the destructor's wake-up call arrives as an ordinary
      // successful accept.
      if (impl_->stopping.load()) return;
      if (aec) continue;
      // Held until the thread has been stored, so nobody else holding the lock sees a half-built
      // entry.
      std::lock_guard lock(impl_->connMu);
      impl_->reapFinishedLocked();
      auto& conn = impl_->conns.emplace_back();
      conn.socket = std::move(socket);
      conn.thread = std::thread([this, &conn] {
        serveConnection(*conn.socket);
        conn.done = true;
      });
    }
  });
}

void FakeUpstream::serveConnection(tcp::socket& socket) {
  // Lives across requests, because one read may already take in the start of the next request. The
  // parser below serves a single message and is made anew each time.
  beast::flat_buffer buffer;
  for (;;) {
    bhttp::request_parser<bhttp::string_body> parser;
    // Raises the parser's limit to 1 GiB, so that large test bodies are not refused.
    parser.body_limit(uint64_t{1} << 30);
    boost::system::error_code ec;
    try {
      bhttp::read(socket, buffer, parser, ec);
    } catch (const std::exception&) {
      return;
    }
    if (ec || impl_->stopping.load()) return;
    auto& msg = parser.get();
    Request r;
    r.method.assign(msg.method_string());
    r.target.assign(msg.target());
    const size_t q = r.target.find('?');
    // "/a%20b?x=1" gives the path "/a b" and the query "x=1". If an escape is malformed, the path
    // falls back to the whole raw target.
    if (!percentDecode(std::string_view(r.target).substr(0, q), r.path, false)) r.path = r.target;
    if (q != std::string::npos) r.query = r.target.substr(q + 1);
    for (const auto& f : msg) r.headers.Add(f.name_string(), f.value());
    r.body = std::move(msg.body());
    r.peer = fmt::format("127.0.0.1:{}", socket.remote_endpoint(ec).port());
    auto ctx = Context::WithCancel(Context::Background());
    r.ctx = ctx;
    Handler h;
    {
      // Recording and choosing the handler form one step, so SetHandler affects only requests
      // recorded after it. The handler runs on the copy without the lock and may therefore call
      // SetHandler or Requests itself.
      std::lock_guard lock(mu_);
      requests_.push_back(RecordedRequest{r.method, r.target, r.path, r.query, r.headers, r.body});
      h = handler_;
    }
    // Waiters wake before the handler runs, so a satisfied WaitForRequests does not mean that the
    // reply has been sent.
    cv_.notify_all();
    ConnWriter w(socket, ctx, r.method == "HEAD");
    bool reusable = false;
    {
      // The end of this block stops and joins the watcher before the socket is read again or shut
      // down.
      HangupWatch watch(socket.native_handle(), ctx);
      if (h) {
        h(w, r);
      } else {
        w.WriteHeader(200);
        w.Write("ok");
      }
      reusable = w.Finish();
    }
    ctx->Cancel();
    if (!reusable || !msg.keep_alive()) {
      // The socket object stays in the connection list after this thread ends, so returning alone
      // would not close it. This shutdown is what tells the client that the reply is over.
      socket.shutdown(tcp::socket::shutdown_send, ec);
      return;
    }
  }
}

FakeUpstream::~FakeUpstream() {
  // Must come before the wake-up connection, or the accept loop would serve it and block again.
  impl_->stopping = true;
  boost::system::error_code ec;
  // Wakes the blocking accept.
  {
    tcp::socket poke(impl_->ioc);
    poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
  }
  // Once this thread is joined, no connection can be added while the list is walked below.
  if (impl_->acceptThread.joinable()) impl_->acceptThread.join();
  std::lock_guard lock(impl_->connMu);
  for (auto& conn : impl_->conns) {
    // Ends a blocked read, and the hangup watcher sees it too and cancels r.ctx, so a handler
    // waiting there returns. Joining first could block for as long as the client stays connected.
    conn.socket->shutdown(tcp::socket::shutdown_both, ec);
    if (conn.thread.joinable()) conn.thread.join();
  }
}

std::string FakeUpstream::URL() const { return fmt::format("http://127.0.0.1:{}", port_); }

void FakeUpstream::SetHandler(Handler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

std::vector<RecordedRequest> FakeUpstream::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

size_t FakeUpstream::RequestCount() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

bool FakeUpstream::WaitForRequests(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // Counts all requests since construction, so ones that arrived before the call are included and
  // may satisfy it at once.
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

FakeUpstream::Handler FakeUpstream::Reply(int status, std::string body, std::string contentType) {
  // Captures copies, since the handler outlives this call and may run on several connection
  // threads.
  return [=](ResponseWriter& w, Request&) {
    if (!contentType.empty()) w.Header().Set("Content-Type", contentType);
    w.WriteHeader(status);
    w.Write(body);
  };
}

FakeUpstream::Handler FakeUpstream::Stream(int status, std::vector<std::string> pieces,
                                           std::chrono::milliseconds delay,
                                           std::string contentType) {
  return [=](ResponseWriter& w, Request& r) {
    if (!contentType.empty()) w.Header().Set("Content-Type", contentType);
    w.WriteHeader(status);
    for (size_t i = 0; i < pieces.size(); ++i) {
      // WaitFor returns true when the context is cancelled, false when the delay has simply
      // passed. Three pieces 50 ms apart leave at about 0, 50 and 100 ms.
      if (i > 0 && r.ctx->WaitFor(delay)) return;  // the client went away
      if (!w.Write(pieces[i]) || !w.Flush()) return;
    }
  };
}

FakeUpstream::Handler FakeUpstream::Raw(std::string bytes) {
  return [bytes = std::move(bytes)](ResponseWriter& w, Request&) { w.WriteRaw(bytes); };
}

FakeUpstream::Handler FakeUpstream::Delayed(std::chrono::milliseconds delay, Handler then) {
  return [delay, then = std::move(then)](ResponseWriter& w, Request& r) {
    if (r.ctx->WaitFor(delay)) return;  // the client went away or the fake is stopping
    then(w, r);
  };
}

namespace {

// Sends a reply without Content-Length as raw bytes, because the writer would otherwise use
// chunked coding. Its listed fields go out unchanged.
void sendCanned(const CannedReply& reply, ResponseWriter& w, Request& r) {
  auto pause = [&](size_t i) {
    return i > 0 && reply.pause.count() > 0 && r.ctx->WaitFor(reply.pause);
  };
  if (!reply.contentLength) {
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, reason(reply.status));
    for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
    head += "Connection: close\r\n\r\n";
    if (!w.WriteRaw(head)) return;
    for (size_t i = 0; i < reply.pieces.size(); ++i) {
      if (pause(i) || !w.WriteRaw(reply.pieces[i])) return;
    }
    return;
  }
  size_t total = 0;
  for (const auto& piece : reply.pieces) total += piece.size();
  for (const auto& [name, value] : reply.headers) w.Header().Add(name, value);
  // Set after the listed fields, so it replaces any length among them, and before the first Flush,
  // which reads it to choose the framing. Pieces of 2 and 3 bytes declare 5. If a pause is cut
  // short, Finish finds too few bytes sent and the connection is closed.
  w.Header().Set("Content-Length", std::to_string(total));
  w.WriteHeader(reply.status);
  for (size_t i = 0; i < reply.pieces.size(); ++i) {
    if (pause(i) || !w.Write(reply.pieces[i]) || !w.Flush()) return;
  }
}

}  // namespace

FakeUpstream::Handler FakeUpstream::Answer(CannedReply reply) {
  return [reply = std::move(reply)](ResponseWriter& w, Request& r) { sendCanned(reply, w, r); };
}

// `choose` runs for each request on that connection's thread, so state it shares between
// connections needs its own locking.
FakeUpstream::Handler FakeUpstream::Answer(std::function<CannedReply(const Request&)> choose) {
  return
      [choose = std::move(choose)](ResponseWriter& w, Request& r) { sendCanned(choose(r), w, r); };
}

CannedReply JsonReply(int status, std::string body) {
  return CannedReply{.status = status,
                     .headers = {{"Content-Type", "application/json"}},
                     .pieces = {std::move(body)}};
}

}  // namespace tw::testing
