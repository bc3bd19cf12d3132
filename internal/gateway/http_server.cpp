#include "internal/gateway/http_server.h"

#include <fmt/format.h>
#include <sys/resource.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_cat.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cctype>
#include <charconv>
#include <ctime>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/base/logger.h"
#include "internal/gateway/errors.h"
#include "internal/gateway/streams.h"
#include "internal/gateway/worker_pool.h"

namespace tw::gateway {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

// Reads of a request header and of the linger are small: most requests fit, and a connection
// that waits for its next request (idle keep-alive, or new and not yet sent to) holds only that
// much. A body still to come is read in pieces of up to what is left of it, at most 64 KiB.
constexpr size_t kReadSize = 2 * 1024;
constexpr size_t kBodyReadSize = 64 * 1024;
// Reads of the hang-up watcher, which mostly sees nothing or the end of input.
constexpr size_t kWatchReadSize = 512;
// After an error reply that closes the connection, what the client still sends is read and
// dropped for at most this long, so the reply is read instead of being lost to a reset.
constexpr auto kLinger = std::chrono::seconds(2);
// Descriptors kept free for everything that is not a client connection (catalogue, audit file,
// upstream exchanges, nvidia-smi pipes).
constexpr uint64_t kReservedDescriptors = 128;

std::string peerText(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

// The Date field's text, formatted at most once a second per thread.
std::string_view dateText() {
  thread_local std::time_t last = 0;
  thread_local char buf[64];
  thread_local size_t len = 0;
  const std::time_t now = std::time(nullptr);
  if (now != last) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    len = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    last = now;
  }
  return {buf, len};
}

// True when the path holds an escaped slash or backslash (%2F, %5C in either case). Decoded, it
// would read as a separator inside one segment, and dot segments hidden beside it could climb
// into a neighbouring name ("a%2F%2E%2E%2Fvictim"), so such a target is refused, not guessed at.
bool hasEscapedSeparator(std::string_view path) {
  for (size_t i = 0; i + 2 < path.size(); ++i) {
    if (path[i] != '%') continue;
    const char hi = path[i + 1];
    const char lo = static_cast<char>(path[i + 2] | 0x20);
    if ((hi == '2' && lo == 'f') || (hi == '5' && lo == 'c')) return true;
  }
  return false;
}

// Splits the request target into the cleaned, decoded path and the raw query; false when the
// target is not usable.
bool splitTarget(std::string_view target, Request& req) {
  if (target.starts_with("http://") || target.starts_with("https://")) {
    const size_t authority = target.find("//") + 2;
    const size_t slash = target.find_first_of("/?", authority);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    if (target.starts_with('?')) return false;
  }
  if (target.empty() || target[0] != '/') return false;
  const size_t q = target.find('?');
  req.query.assign(q == std::string_view::npos ? std::string_view{} : target.substr(q + 1));
  if (hasEscapedSeparator(target.substr(0, q))) return false;
  if (!PercentDecode(target.substr(0, q), req.path, false)) return false;
  if (!IsCleanPath(req.path)) req.path = CleanPath(req.path);
  return true;
}

// An upload's body is handed to its sink in pieces of about this size.
constexpr size_t kUploadPiece = size_t{1} << 20;

// The body type of an upload: the bytes received since the last hand-over to the sink. Unlike
// a string body it never reserves the declared length, so a large upload holds one piece.
struct UploadBody {
  using value_type = std::string;
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<std::uint64_t>&, error_code& ec) { ec = {}; }
    template <class Buffers>
    std::size_t put(const Buffers& buffers, error_code& ec) {
      const size_t n = asio::buffer_size(buffers);
      const size_t at = body_.size();
      body_.resize(at + n);
      asio::buffer_copy(asio::buffer(body_.data() + at, n), buffers);
      ec = {};
      return n;
    }
    void finish(error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

// Whether `target` names exactly `path` (before any query).
bool TargetIs(std::string_view target, std::string_view path) {
  return target.starts_with(path) && (target.size() == path.size() || target[path.size()] == '?');
}

// A response head is written as Beast's serializer writes it: the status line with the standard
// reason phrase, each field as "Name: value", a blank line. Built directly, without a serializer.
void appendStatusLine(std::string& out, unsigned version, unsigned status) {
  out.append(version < 11 ? "HTTP/1.0 " : "HTTP/1.1 ");
  char digits[8];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, status).ptr);
  out.push_back(' ');
  out.append(http::obsolete_reason(static_cast<http::status>(status)));
  out.append("\r\n");
}

void appendField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).append(": ").append(value).append("\r\n");
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

class Conn;

// Connections waiting for their next request, oldest first: a list threaded through the
// connections themselves, so marking one idle or busy allocates nothing. It holds no ownership:
// a connection leaves it (in HttpServer::Impl::release) before its session ends.
class IdleList {
 public:
  bool empty() const { return head_ == nullptr; }
  size_t size() const { return size_; }
  Conn* front() const { return head_; }
  static Conn* next(const Conn& c);
  void pushBack(Conn& c);
  void erase(Conn& c);

 private:
  Conn* head_ = nullptr;
  Conn* tail_ = nullptr;
  size_t size_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Shared state of the server: options, handler, pools, the connection table.

struct HttpServer::Impl {
  Impl(Handler h, ServerOptions o, WorkerPools& p)
      : handler(std::move(h)), opts(withThreads(o)), pools(p), iocs(contexts(opts.ioThreads)) {}
  ~Impl() {
    // Sessions still referenced by the table go first, while their io_context is whole.
    all.clear();
  }

  Handler handler;
  ServerOptions opts;
  WorkerPools& pools;
  // Set before serving (SetUploads), read only afterwards.
  std::string uploadPath;
  UploadRouter uploads;
  // Cancelled by Stop: ends every request's context.
  ContextPtr root = Context::WithCancel(Context::Background());

  // The connection table.
  std::mutex mu;
  size_t open = 0;
  std::unordered_map<std::string, size_t> perClient;
  IdleList idle;
  std::vector<std::weak_ptr<Conn>> all;  // for Stop; pruned as it grows
  // Set once, under `mu`; read without it where a late view is harmless.
  std::atomic<bool> stopping{false};

  // One io_context per I/O thread, each run by its thread alone. A connection lives on one of them
  // (given out in turn at accept), so its session needs no strand. The first also runs the accept
  // loop and Stop, which therefore never use the acceptor at the same time.
  std::vector<std::unique_ptr<asio::io_context>> iocs;
  size_t nextIoc = 0;  // the accept loop's turn
  static ServerOptions withThreads(ServerOptions o) {
    if (o.ioThreads == 0) o.ioThreads = std::max(1u, std::thread::hardware_concurrency());
    return o;
  }
  static std::vector<std::unique_ptr<asio::io_context>> contexts(unsigned n) {
    // Each is run by one thread alone (the hint lets Asio keep what that thread posts to itself
    // in a private queue); work posted from other threads is taken all the same.
    std::vector<std::unique_ptr<asio::io_context>> out;
    for (unsigned i = 0; i < n; ++i) out.push_back(std::make_unique<asio::io_context>(1));
    return out;
  }
  asio::io_context& home() { return *iocs.front(); }
  void stopAll() {
    for (auto& c : iocs) c->stop();
  }
  tcp::acceptor acceptor{home()};
  asio::steady_timer graceTimer{home()};
  uint16_t port = 0;
  std::atomic<bool> stopped{false};
  error_code acceptError;

  asio::awaitable<void> acceptLoop();
  // Makes room for one more connection from `address`; false when it must be refused.
  bool admit(const std::string& address);
  void release(Conn& c);
  void markIdle(Conn& c);
  bool markBusy(Conn& c);
  void closeIdleLocked(Conn& c);
  void uncountLocked(Conn& c);
  bool Stopping();
  void finishStop();
};

// ---------------------------------------------------------------------------------------------
// One connection.

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  // `address` is the text of `remote`'s address (the per-client count's key).
  Conn(HttpServer::Impl* srv, tcp::socket socket, const tcp::endpoint& remote, std::string address)
      : srv_(srv),
        socket_(std::move(socket)),
        deadlineTimer_(socket_.get_executor()),
        address_(std::move(address)),
        peer_(peerText(remote)),
        watchDone_(Signal::Create(socket_.get_executor())),
        connCtx_(Context::WithCancel(srv->root)) {
    error_code ec;
    socket_.set_option(tcp::no_delay(true), ec);
    socket_.non_blocking(true, ec);  // writeAll's first attempt must never block
  }

  // The session. `self`, a parameter and so held by the coroutine from its creation, keeps the
  // connection alive until the session ends, however late the coroutine first runs.
  asio::awaitable<void> Run(std::shared_ptr<Conn> self);

  // Closes the socket (on the connection's thread); the session then ends.
  void Close() {
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
      error_code ec;
      self->socket_.close(ec);
    });
  }

  // Ends the stream being written, if any (its source sees the request's context end).
  void EndStream() {
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
      if (self->streamCtx_) self->streamCtx_->Cancel();
    });
  }

  const std::string& Address() const { return address_; }
  asio::any_io_executor Executor() { return socket_.get_executor(); }

  // Guarded by the table's mutex.
  bool idle = false;
  bool evicted = false;
  bool counted = true;  // holds a place under the caps (given up when evicted)
  Conn* idlePrev = nullptr;
  Conn* idleNext = nullptr;

 private:
  using Parser = http::request_parser<http::string_body>;
  using UploadParser = http::request_parser<UploadBody>;

  asio::awaitable<void> serve();
  // Reads into `p` until `done()`. With `sliding`, the read deadline moves on with each read.
  template <class P, class Done>
  asio::awaitable<error_code> feed(P& p, Done done, bool& sawBytes, bool sliding = false);
  // Reads an upload's body, handing it to the sink piece by piece. An error of the sink is put
  // in `sinkError`, and ends the read with operation_aborted.
  asio::awaitable<error_code> readUpload(UploadParser& p, BodySink& sink, bool& sawBytes,
                                         std::optional<Status>& sinkError);
  // The refusal for a body that could not be read (nothing for a timeout, a reset or an abort).
  asio::awaitable<void> refuseBody(error_code ec);
  asio::awaitable<void> refuse(const Reply& reply);
  asio::awaitable<bool> send(Response response, const Request& req, bool keepAlive);
  asio::awaitable<bool> sendReply(Reply reply, const Request& req, bool keepAlive);
  asio::awaitable<bool> sendStream(Stream stream, const Request& req, bool keepAlive);
  // The head's bytes, as Beast's serializer writes them.
  static std::string renderHead(const http::response<http::empty_body>& res);
  // Writes, in one gather write: `head` (may be empty), then `piece` (as a chunk when `chunked`
  // and non-empty), then with `chunked` and `last` (or `chunked` and an empty piece) the end of
  // the body. The error of the write.
  asio::awaitable<error_code> writeParts(std::string_view head, std::string_view piece,
                                         bool chunked, bool last);
  // Writes `buffers` whole before the reply's deadline. What the socket takes at once is written
  // without an asynchronous operation (most replies and pieces fit its send buffer); the rest
  // waits for the socket asynchronously.
  template <class Buffers>
  asio::awaitable<error_code> writeAll(const Buffers& buffers);
  asio::awaitable<Response> runDeferred(Deferred d);
  void setDeadline(Clock::time_point at);
  void onDeadlineTimer(const error_code& ec);
  void startWatch(const ContextPtr& ctx);
  asio::awaitable<void> watch(std::shared_ptr<Conn> self, ContextPtr ctx);
  asio::awaitable<void> stopWatch();
  void prepareHead(http::fields& f, bool keepAlive, unsigned version);

  HttpServer::Impl* srv_;  // outlives every session: it owns the io_context they run on
  tcp::socket socket_;
  // The connection's one deadline (read or write, see http_server.h). One timer serves it and is
  // re-armed only when it fires before the deadline (which has moved on) or the deadline moves
  // earlier, so a request costs no timer operation. At the deadline the socket is closed: reads
  // and writes in progress end, and `timedOut_` says why.
  asio::steady_timer deadlineTimer_;
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point armedAt_ = Clock::time_point::max();  // when the pending wait ends; max: none
  bool timedOut_ = false;
  beast::flat_buffer buffer_;
  std::string headBuffer_;  // a reply's head, while it is written
  std::string address_;
  std::string peer_;
  // The hang-up watcher: a read that runs while a reply is produced and written.
  bool watching_ = false;
  bool watchStopping_ = false;
  std::shared_ptr<Signal> watchDone_;
  BodySource* source_ = nullptr;  // the stream being written, for the watcher to abandon
  ContextPtr streamCtx_;          // its request's context, for Stop to end it
  // The parent of this connection's request contexts, itself a child of the server's root: a
  // request registers with its own connection's context, not with one shared by every thread.
  ContextPtr connCtx_;
};

asio::awaitable<void> Conn::Run(std::shared_ptr<Conn> /*self*/) {
  try {
    co_await serve();
  } catch (const std::exception& e) {
    log::Linef("http: connection {} ended by {}", peer_, e.what());
  } catch (...) {
    log::Linef("http: connection {} ended by an unknown exception", peer_);
  }
  error_code ec;
  socket_.shutdown(tcp::socket::shutdown_both, ec);
  socket_.close(ec);
  deadlineTimer_.cancel();  // its pending wait holds this session
  srv_->release(*this);
}

void Conn::setDeadline(Clock::time_point at) {
  deadline_ = at;
  if (armedAt_ <= at) return;  // the pending wait ends no later, and re-arms for the rest
  armedAt_ = at;
  deadlineTimer_.expires_at(at);  // a pending wait ends with operation_aborted
  deadlineTimer_.async_wait(
      [self = shared_from_this()](const error_code& ec) { self->onDeadlineTimer(ec); });
}

void Conn::onDeadlineTimer(const error_code& ec) {
  if (ec) return;  // re-armed, or the session is over
  armedAt_ = Clock::time_point::max();
  if (!socket_.is_open()) return;
  if (Clock::now() < deadline_) {
    setDeadline(deadline_);  // the deadline moved on while this wait ran
    return;
  }
  timedOut_ = true;
  error_code ignored;
  socket_.close(ignored);
}

template <class P, class Done>
asio::awaitable<error_code> Conn::feed(P& p, Done done, bool& sawBytes, bool sliding) {
  for (;;) {
    if (done()) co_return error_code{};
    if (buffer_.size() > 0) {
      error_code ec;
      size_t used = 0;
      try {
        used = p.put(buffer_.data(), ec);
      } catch (const std::length_error&) {
        // Beast's fields refuse a single name or value over 16 bits of length by throwing;
        // that is a header over the limits.
        co_return error_code(http::error::header_limit);
      }
      buffer_.consume(used);
      if (ec && ec != http::error::need_more) co_return ec;
      if (!ec && used > 0) continue;
    }
    // A body of known length is read in pieces of at most what is left of it.
    size_t want = kReadSize;
    if (p.is_header_done()) {
      want = kBodyReadSize;
      if (const auto left = p.content_length_remaining()) {
        want = static_cast<size_t>(std::clamp<uint64_t>(*left, kReadSize, kBodyReadSize));
      }
    }
    auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(want),
                                                    asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) {
      if (!p.got_some()) co_return error_code(http::error::end_of_stream);
      error_code eofErr;
      p.put_eof(eofErr);
      co_return eofErr ? eofErr : error_code(http::error::partial_message);
    }
    if (ec) co_return timedOut_ ? error_code(beast::error::timeout) : ec;
    buffer_.commit(n);
    if (sliding) setDeadline(Clock::now() + srv_->opts.readTimeout);
    if (!sawBytes && n > 0) {
      sawBytes = true;
      if (!srv_->markBusy(*this)) co_return error_code(asio::error::operation_aborted);
    }
  }
}

asio::awaitable<void> Conn::serve() {
  const ServerOptions& opts = srv_->opts;
  for (;;) {
    srv_->markIdle(*this);
    Parser parser;
    parser.header_limit(static_cast<std::uint32_t>(
        std::min<size_t>(opts.maxHeaderBytes, std::numeric_limits<std::uint32_t>::max())));
    // With uploads the limit depends on the request, so it is set once the header is read.
    const bool uploadsOn = srv_->uploads && !srv_->uploadPath.empty();
    if (uploadsOn) {
      parser.body_limit(boost::none);
    } else {
      parser.body_limit(opts.maxBodyBytes);
    }
    setDeadline(Clock::now() + opts.readTimeout);

    bool sawBytes = buffer_.size() > 0;  // a pipelined request already waiting
    if (sawBytes && !srv_->markBusy(*this)) co_return;
    error_code ec = co_await feed(
        parser, [&] { return parser.is_header_done(); }, sawBytes);
    if (ec) {
      if (ec == http::error::header_limit) {
        co_await refuse(
            writeAPIError(ApiError::kHeadersTooLarge, "request header fields too large"));
      } else if (ec == http::error::body_limit) {
        // A declared length over the limit is refused as soon as the header has arrived.
        co_await refuse(writeAPIError(ApiError::kPayloadTooLarge, "request body too large"));
      } else if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
                 ec != http::error::end_of_stream && ec != http::error::partial_message) {
        co_await refuse(writeAPIError(ApiError::kBadRequest, "malformed request: " + ec.message()));
      }
      co_return;  // end of input, timeout, eviction or a reset
    }
    const auto headersEnd = Clock::now();

    std::optional<Upload> upload;
    uint64_t bodyLimit = opts.maxBodyBytes;
    if (uploadsOn) {
      const auto& h = parser.get();
      if (h.method() == http::verb::post && TargetIs(h.target(), srv_->uploadPath)) {
        Request head;
        head.method = std::string(h.method_string());
        head.target = std::string(h.target());
        head.headers = h.base();
        head.peer = peer_;
        head.version = h.version();
        head.executor = socket_.get_executor();
        if (splitTarget(head.target, head)) upload = srv_->uploads(head);
        if (upload && !upload->sink) upload.reset();
        if (upload) bodyLimit = upload->maxBytes;
      }
      // As the parser would have refused it with the limit set from the start.
      if (auto len = parser.content_length(); len && *len > bodyLimit) {
        upload.reset();  // an upload refused leaves no file behind
        co_await refuse(writeAPIError(ApiError::kPayloadTooLarge, "request body too large"));
        co_return;
      }
      parser.body_limit(bodyLimit);
    }

    // What Beast accepts but this server must not: anything but one final "chunked" coding (a
    // body the parser would not frame as the client meant), both framings at once, and an
    // HTTP/1.1 request that does not name exactly one host.
    {
      const auto& h = parser.get();
      const size_t codings = h.count(http::field::transfer_encoding);
      if (codings > 0) {
        if (codings > 1 || !beast::iequals(trimmed(h[http::field::transfer_encoding]), "chunked")) {
          upload.reset();  // an upload refused leaves no file behind
          co_await refuse(
              writeAPIError(ApiError::kNotImplemented, "unsupported transfer encoding"));
          co_return;
        }
        if (h.count(http::field::content_length) > 0) {
          upload.reset();  // an upload refused leaves no file behind
          co_await refuse(writeAPIError(ApiError::kBadRequest,
                                        "both Content-Length and Transfer-Encoding are set"));
          co_return;
        }
      }
      if (h.version() == 11 && h.count(http::field::host) != 1) {
        upload.reset();  // an upload refused leaves no file behind
        co_await refuse(writeAPIError(ApiError::kBadRequest, "missing or repeated Host header"));
        co_return;
      }
      if (auto len = parser.content_length(); len && *len > bodyLimit) {
        upload.reset();  // an upload refused leaves no file behind
        co_await refuse(writeAPIError(ApiError::kPayloadTooLarge, "request body too large"));
        co_return;
      }
      if (!parser.is_done() && h.version() == 11 &&
          beast::iequals(h[http::field::expect], "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [wec, wn] = co_await asio::async_write(socket_, asio::buffer(kContinue),
                                                    asio::as_tuple(asio::use_awaitable));
        if (wec) co_return;
      }
    }

    auto ctx = Context::WithCancel(connCtx_);
    Request req;
    bool keepAlive = false;
    if (upload) {
      UploadParser up(std::move(parser));
      up.body_limit(bodyLimit);
      std::optional<Status> sinkError;
      ec = co_await readUpload(up, *upload->sink, sawBytes, sinkError);
      if (sinkError) {
        upload.reset();  // an upload refused leaves no file behind
        co_await refuse(writeAPIError(500, sinkError->error().message(), "InternalError"));
        co_return;
      }
      if (ec) {
        upload.reset();  // an upload refused leaves no file behind
        co_await refuseBody(ec);
        co_return;
      }
      auto msg = up.release();
      keepAlive = msg.keep_alive();
      req.method = std::string(msg.method_string());
      req.target = std::string(msg.target());
      req.headers = std::move(msg.base());
      req.peer = peer_;
      req.version = msg.version();
      req.ctx = ctx;
      req.executor = socket_.get_executor();
      req.upload = std::move(upload->sink);
    } else {
      ec = co_await feed(
          parser, [&] { return parser.is_done(); }, sawBytes);
      if (ec) {
        co_await refuseBody(ec);
        co_return;
      }
      auto msg = parser.release();
      keepAlive = msg.keep_alive();
      req.method = std::string(msg.method_string());
      req.target = std::string(msg.target());
      req.headers = std::move(msg.base());
      req.body = std::move(msg.body());
      req.peer = peer_;
      req.version = msg.version();
      req.ctx = ctx;
      req.executor = socket_.get_executor();
    }
    if (!splitTarget(req.target, req)) {
      co_await refuse(writeAPIError(ApiError::kBadRequest, "malformed request target"));
      co_return;
    }

    // The reply must be written by the write deadline, counted from the end of the header.
    setDeadline(headersEnd + opts.writeTimeout);
    Response response;
    try {
      response = srv_->handler(req);
    } catch (const std::exception& e) {
      response = writeAPIError(500, e.what(), "InferenceError");
    }
    // A plain reply, the common case, goes straight out.
    const bool reusable =
        std::holds_alternative<Reply>(response)
            ? co_await sendReply(std::move(std::get<Reply>(response)), req, keepAlive)
            : co_await send(std::move(response), req, keepAlive);
    ctx->Cancel();
    co_await stopWatch();
    if (!reusable) co_return;
    // Seen late, the next markIdle (under the lock) closes the connection instead.
    if (srv_->stopping.load()) co_return;
  }
}

void Conn::prepareHead(http::fields& f, bool keepAlive, unsigned version) {
  if (f.find(http::field::date) == f.end()) f.set(http::field::date, dateText());
  if (!keepAlive) {
    f.set(http::field::connection, "close");
  } else if (version < 11) {
    f.set(http::field::connection, "keep-alive");
  }
}

asio::awaitable<bool> Conn::send(Response response, const Request& req, bool keepAlive) {
  if (auto* deferred = std::get_if<Deferred>(&response)) {
    startWatch(req.ctx);
    // The work is bounded by its own limits (a generation by its timeout); the write deadline
    // starts when the reply is ready.
    setDeadline(Clock::time_point::max());
    response = co_await runDeferred(std::move(*deferred));
    setDeadline(Clock::now() + srv_->opts.writeTimeout);
    if (std::holds_alternative<Deferred>(response)) {
      response = writeAPIError(500, "deferred work returned deferred work", "InferenceError");
    }
  }
  if (auto* reply = std::get_if<Reply>(&response)) {
    co_return co_await sendReply(std::move(*reply), req, keepAlive);
  }
  co_return co_await sendStream(std::move(std::get<Stream>(response)), req, keepAlive);
}

bool HttpServer::Impl::Stopping() { return stopping.load(); }

asio::awaitable<bool> Conn::sendReply(Reply reply, const Request& req, bool keepAlive) {
  if (srv_->Stopping()) keepAlive = false;  // the last reply on this connection says so
  const http::fields& fields = reply.fields;
  // A handler's own "Connection: close" ends the connection after the reply.
  if (beast::iequals(fields[http::field::connection], "close")) keepAlive = false;
  const unsigned s = reply.status;
  const bool bodyAllowed = !((s >= 100 && s < 200) || s == 204 || s == 304);
  // The handler's fields in their order, then the connection's own, each of which replaces any of
  // the same name: Date (when the handler gave none), Connection (when the reply closes the
  // connection or answers HTTP/1.0) and Content-Length (when a body is allowed).
  const std::string_view connection = !keepAlive ? "close" : req.version < 11 ? "keep-alive" : "";
  std::string& head = headBuffer_;  // its capacity is kept from one reply to the next
  head.clear();
  appendStatusLine(head, req.version, s);
  for (const auto& f : fields) {
    if ((!connection.empty() && f.name() == http::field::connection) ||
        (bodyAllowed && f.name() == http::field::content_length)) {
      continue;
    }
    appendField(head, f.name_string(), f.value());
  }
  if (fields.find(http::field::date) == fields.end()) appendField(head, "Date", dateText());
  if (!connection.empty()) appendField(head, "Connection", connection);
  if (bodyAllowed) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, reply.body.size()).ptr;
    appendField(head, "Content-Length", std::string_view(digits, end));
  }
  head.append("\r\n");
  const bool withBody = bodyAllowed && req.method != "HEAD";
  const error_code ec = co_await writeAll(beast::buffers_cat(
      asio::buffer(head), asio::buffer(withBody ? std::string_view(reply.body) : "")));
  co_return !ec && keepAlive;
}

asio::awaitable<bool> Conn::sendStream(Stream stream, const Request& req, bool keepAlive) {
  if (!stream.body) co_return false;
  if (srv_->Stopping()) keepAlive = false;
  startWatch(req.ctx);
  source_ = stream.body.get();
  streamCtx_ = req.ctx;
  struct ClearSource {
    Conn* c;
    ~ClearSource() {
      c->source_ = nullptr;
      c->streamCtx_ = nullptr;
    }
  } clear{this};
  {
    std::lock_guard lock(srv_->mu);
    if (srv_->stopping) req.ctx->Cancel();  // a stream that begins while stopping ends at once
  }

  std::optional<Head> head = std::move(stream.head);
  if (!head) head = co_await stream.body->TakeHead();
  if (!head) {
    stream.body->Abandon();
    co_return false;
  }
  // A head given by the source may declare the body's length.
  if (!stream.contentLength) {
    const std::string_view declared = head->fields[http::field::content_length];
    uint64_t n = 0;
    if (!declared.empty() &&
        std::from_chars(declared.data(), declared.data() + declared.size(), n).ptr ==
            declared.data() + declared.size()) {
      stream.contentLength = n;
    }
  }
  const bool isHead = req.method == "HEAD";
  const bool http10 = req.version < 11;
  const bool chunked = !stream.contentLength && !http10 && !isHead;
  // Without chunked framing or a declared length, only the close marks the end.
  if (!stream.contentLength && !chunked) keepAlive = false;

  // The head's fields are needed only for its text, and a stream may last long: they go at once.
  std::string headText;
  {
    http::response<http::empty_body> res;
    static_cast<http::fields&>(res) = std::move(head->fields);
    res.result(head->status);
    head.reset();
    res.version(http10 ? 10 : 11);
    if (stream.contentLength) {
      res.content_length(*stream.contentLength);
    } else if (chunked) {
      res.chunked(true);
    }
    prepareHead(res, keepAlive, req.version);
    headText = renderHead(res);
  }
  if (isHead) {
    stream.body->Abandon();
    co_return !co_await writeParts(headText, {}, false, false) && keepAlive;
  }
  // Pieces go out as they come, each in one write. Two writes are saved where the source can
  // tell: the head goes with a first piece that is already at hand, and the end of a chunked
  // body with the last piece.
  bool headSent = false;
  if (!stream.body->Ready()) {
    if (co_await writeParts(headText, {}, false, false)) {
      stream.body->Abandon();
      co_return false;
    }
    headSent = true;
    std::string().swap(headText);
    setDeadline(Clock::now() + srv_->opts.writeTimeout);
  }
  bool endSent = false;
  uint64_t sent = 0;
  for (;;) {
    auto piece = co_await stream.body->Next();
    if (!piece) break;
    if (piece->empty()) continue;  // an empty chunk would read as the end of the body
    const bool last = chunked && stream.body->Ended();
    if (co_await writeParts(headSent ? std::string_view{} : headText, *piece, chunked, last)) {
      req.ctx->Cancel();  // the client is gone or the deadline passed
      stream.body->Abandon();
      co_return false;
    }
    if (!headSent) std::string().swap(headText);
    headSent = true;
    sent += piece->size();
    // Each write has the whole write timeout: a stream may last as long as its source, but a
    // client that takes nothing (and a source that sends nothing) for that long is cut off.
    setDeadline(Clock::now() + srv_->opts.writeTimeout);
    if (last) {
      endSent = true;
      break;
    }
  }
  if (!headSent || (chunked && !endSent)) {
    if (co_await writeParts(headSent ? std::string_view{} : headText, {}, chunked && !endSent,
                            true)) {
      co_return false;
    }
  }
  // A body that ended short of its declared length can only be marked by closing.
  if (stream.contentLength && sent != *stream.contentLength) co_return false;
  co_return keepAlive;
}

std::string Conn::renderHead(const http::response<http::empty_body>& res) {
  std::string out;
  appendStatusLine(out, res.version(), res.result_int());
  for (const auto& f : res) appendField(out, f.name_string(), f.value());
  out.append("\r\n");
  return out;
}

asio::awaitable<error_code> Conn::writeParts(std::string_view head, std::string_view piece,
                                             bool chunked, bool last) {
  const asio::const_buffer h = asio::buffer(head);
  const asio::const_buffer p = asio::buffer(piece);
  if (!chunked) co_return co_await writeAll(beast::buffers_cat(h, p));
  if (piece.empty()) co_return co_await writeAll(beast::buffers_cat(h, http::make_chunk_last()));
  if (last) {
    co_return co_await writeAll(
        beast::buffers_cat(h, http::make_chunk(p), http::make_chunk_last()));
  }
  co_return co_await writeAll(beast::buffers_cat(h, http::make_chunk(p)));
}

template <class Buffers>
asio::awaitable<error_code> Conn::writeAll(const Buffers& buffers) {
  // Past the deadline nothing more is written, as the asynchronous write would refuse too.
  if (Clock::now() >= deadline_) co_return error_code(beast::error::timeout);
  error_code ec;
  const size_t n = socket_.write_some(buffers, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    ec = {};
  } else if (ec) {
    co_return ec;
  }
  if (n == beast::buffer_bytes(buffers)) co_return ec;
  beast::buffers_suffix<Buffers> rest(buffers);
  rest.consume(n);
  auto [wec, wn] = co_await asio::async_write(socket_, rest, asio::as_tuple(asio::use_awaitable));
  co_return wec;
}

asio::awaitable<Response> Conn::runDeferred(Deferred d) {
  struct Outcome {
    std::optional<Response> response;  // written by the worker before `ready` is set
    std::atomic<bool> ready{false};
  };
  auto outcome = std::make_shared<Outcome>();
  auto done = Signal::Create(socket_.get_executor());
  // The result reaches this thread through the Signal's post, which orders it after the write.
  // The work keeps only the notifier: it may end after this session and its event loop.
  srv_->pools.Post(d.lane, [work = std::move(d.work), outcome, done = done->GetNotifier()] {
    try {
      outcome->response = work();
    } catch (const std::exception& e) {
      outcome->response = writeAPIError(500, e.what(), "InferenceError");
    } catch (...) {
      outcome->response = writeAPIError(500, "unknown failure", "InferenceError");
    }
    outcome->ready.store(true, std::memory_order_release);
    done->Notify();
  });
  while (!outcome->ready.load(std::memory_order_acquire)) co_await done->Wait();
  co_return std::move(*outcome->response);
}

void Conn::startWatch(const ContextPtr& ctx) {
  if (watching_) return;
  watching_ = true;
  watchStopping_ = false;
  // A long stream or a slow reply holds no request-sized buffer while it waits.
  if (buffer_.size() == 0) buffer_.shrink_to_fit();
  asio::co_spawn(socket_.get_executor(), watch(shared_from_this(), ctx), asio::detached);
}

asio::awaitable<void> Conn::watch(std::shared_ptr<Conn> /*self*/, ContextPtr ctx) {
  // Whatever arrives meanwhile (a pipelined request) stays in the buffer for the next read; the
  // watch ends when that holds a whole header block's worth.
  while (!watchStopping_ && buffer_.size() < srv_->opts.maxHeaderBytes) {
    auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(kWatchReadSize),
                                                    asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (!watchStopping_) {
        ctx->Cancel();  // end of input, reset or the deadline: nobody will read the reply
        if (source_ != nullptr) source_->Abandon();
      }
      break;
    }
    buffer_.commit(n);
  }
  watching_ = false;
  watchDone_->Notify();
}

asio::awaitable<void> Conn::stopWatch() {
  if (!watching_) co_return;
  watchStopping_ = true;
  error_code ec;
  socket_.cancel(ec);
  while (watching_) co_await watchDone_->Wait();
}

asio::awaitable<void> Conn::refuseBody(error_code ec) {
  if (ec == http::error::body_limit) {
    co_await refuse(writeAPIError(ApiError::kPayloadTooLarge, "request body too large"));
  } else if (ec == http::error::header_limit) {
    co_await refuse(writeAPIError(ApiError::kHeadersTooLarge, "request header fields too large"));
  } else if (ec != beast::error::timeout && ec != asio::error::operation_aborted &&
             ec != asio::error::connection_reset) {
    // The body could not be read: a malformed chunk, or input that ended short of its length.
    co_await refuse(writeAPIError(ApiError::kInvalidPayload, ec.message()));
  }
}

asio::awaitable<error_code> Conn::readUpload(UploadParser& p, BodySink& sink, bool& sawBytes,
                                             std::optional<Status>& sinkError) {
  for (;;) {
    const error_code ec = co_await feed(
        p, [&] { return p.is_done() || p.get().body().size() >= kUploadPiece; }, sawBytes,
        /*sliding=*/true);
    if (ec) co_return ec;
    std::string& held = p.get().body();
    if (!held.empty()) {
      // The write runs on the pool; the piece and the status travel with it, so the work owns
      // what it touches even if this session ends first.
      auto piece = std::make_shared<std::string>(std::move(held));
      held.clear();
      auto status = std::make_shared<Status>();
      // Named, not a temporary inside the co_await: GCC mishandles the lifetime of such
      // temporaries in coroutines.
      Deferred write{Lane::kGeneral, [&sink, piece, status]() -> Response {
                       *status = sink.Write(*piece);
                       return Reply{};
                     }};
      co_await runDeferred(std::move(write));
      if (!*status) {
        sinkError = std::move(*status);
        co_return error_code(asio::error::operation_aborted);
      }
    }
    if (p.is_done()) co_return error_code{};
  }
}

asio::awaitable<void> Conn::refuse(const Reply& reply) {
  co_await stopWatch();
  http::response<http::string_body> res(static_cast<http::status>(reply.status), 11);
  for (const auto& f : reply.fields) res.set(f.name_string(), f.value());
  res.body() = reply.body;
  res.content_length(reply.body.size());
  prepareHead(res, false, 11);
  setDeadline(Clock::now() + srv_->opts.writeTimeout);
  auto [ec, n] = co_await http::async_write(socket_, res, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  error_code sec;
  socket_.shutdown(tcp::socket::shutdown_send, sec);
  setDeadline(Clock::now() + kLinger);
  for (;;) {
    auto [rec, rn] = co_await socket_.async_read_some(buffer_.prepare(kReadSize),
                                                      asio::as_tuple(asio::use_awaitable));
    if (rec) break;
    buffer_.consume(buffer_.size());
  }
}

// ---------------------------------------------------------------------------------------------
// The connection table.

Conn* IdleList::next(const Conn& c) { return c.idleNext; }

void IdleList::pushBack(Conn& c) {
  c.idlePrev = tail_;
  c.idleNext = nullptr;
  (tail_ != nullptr ? tail_->idleNext : head_) = &c;
  tail_ = &c;
  ++size_;
}

void IdleList::erase(Conn& c) {
  (c.idlePrev != nullptr ? c.idlePrev->idleNext : head_) = c.idleNext;
  (c.idleNext != nullptr ? c.idleNext->idlePrev : tail_) = c.idlePrev;
  c.idlePrev = c.idleNext = nullptr;
  --size_;
}

bool HttpServer::Impl::admit(const std::string& address) {
  std::lock_guard lock(mu);
  if (stopping) return false;
  // The per-client cap first: a client at its own cap gives up its own oldest idle connection.
  if (perClient[address] >= opts.maxConnectionsPerClient) {
    Conn* own = idle.front();
    while (own != nullptr && own->Address() != address) own = IdleList::next(*own);
    if (own == nullptr) return false;
    closeIdleLocked(*own);
  }
  if (open >= opts.maxConnections) {
    if (idle.empty()) return false;
    closeIdleLocked(*idle.front());
  }
  ++open;
  ++perClient[address];
  return true;
}

void HttpServer::Impl::closeIdleLocked(Conn& c) {
  idle.erase(c);
  c.idle = false;
  c.evicted = true;
  uncountLocked(c);
  // Its socket closes on its own thread a moment later: the caps may be passed by the few
  // connections closing at that moment, which the reserve of descriptors allows for.
  c.Close();
}

void HttpServer::Impl::uncountLocked(Conn& c) {
  if (!c.counted) return;
  c.counted = false;
  --open;
  if (auto it = perClient.find(c.Address()); it != perClient.end() && --it->second == 0) {
    perClient.erase(it);
  }
}

void HttpServer::Impl::markIdle(Conn& c) {
  std::lock_guard lock(mu);
  if (c.idle || c.evicted) return;
  if (stopping) {
    c.evicted = true;
    c.Close();
    return;
  }
  c.idle = true;
  idle.pushBack(c);
}

bool HttpServer::Impl::markBusy(Conn& c) {
  std::lock_guard lock(mu);
  if (c.evicted) return false;
  if (c.idle) {
    idle.erase(c);
    c.idle = false;
  }
  return true;
}

void HttpServer::Impl::release(Conn& c) {
  bool last = false;
  {
    std::lock_guard lock(mu);
    if (c.idle) {
      idle.erase(c);
      c.idle = false;
    }
    uncountLocked(c);
    last = stopping && open == 0;
  }
  if (last) stopAll();
}

asio::awaitable<void> HttpServer::Impl::acceptLoop() {
  tcp::endpoint remote;  // filled by the accept itself: no lookup of the peer afterwards
  for (;;) {
    const asio::any_io_executor owner = iocs[nextIoc++ % iocs.size()]->get_executor();
    auto [ec, socket] =
        co_await acceptor.async_accept(owner, remote, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (stopped.load() || ec == asio::error::operation_aborted) co_return;
      if (ec == asio::error::no_descriptors || ec.value() == ENFILE) {
        // Out of descriptors despite the cap (something else holds them): wait for some to be
        // released rather than spin.
        asio::steady_timer pause(home(), std::chrono::milliseconds(50));
        (void)co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      if (ec == asio::error::connection_aborted) continue;
      acceptError = ec;
      co_return;
    }
    error_code rec;
    std::string address = remote.address().to_string();
    if (!admit(address)) {
      // Refused without ever blocking: the reply fits the socket buffer of a new connection.
      const Reply busy = writeAPIError(ApiError::kServerBusy, "too many concurrent connections");
      std::string bytes = fmt::format(
          "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n"
          "Content-Length: {}\r\nConnection: close\r\nDate: {}\r\n\r\n{}",
          busy.body.size(), dateText(), busy.body);
      socket.non_blocking(true, rec);
      (void)socket.write_some(asio::buffer(bytes), rec);
      socket.shutdown(tcp::socket::shutdown_both, rec);
      continue;
    }
    auto conn = std::make_shared<Conn>(this, std::move(socket), remote, std::move(address));
    {
      std::lock_guard lock(mu);
      if (all.size() > 2 * open + 64) {
        std::erase_if(all, [](const std::weak_ptr<Conn>& w) { return w.expired(); });
      }
      all.push_back(conn);
    }
    asio::co_spawn(conn->Executor(), conn->Run(conn), asio::detached);
  }
}

void HttpServer::Impl::finishStop() {
  root->Cancel();
  std::vector<std::shared_ptr<Conn>> left;
  {
    std::lock_guard lock(mu);
    for (auto& w : all) {
      if (auto c = w.lock()) left.push_back(std::move(c));
    }
  }
  for (auto& c : left) c->Close();
  stopAll();
}

// ---------------------------------------------------------------------------------------------

uint64_t RaiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  return lim.rlim_cur == RLIM_INFINITY ? uint64_t{1} << 20 : static_cast<uint64_t>(lim.rlim_cur);
}

HttpServer::HttpServer(Handler handler, WorkerPools& pools, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(handler), options, pools)) {}

HttpServer::~HttpServer() {
  Stop();
  impl_->root->Cancel();
}

const ServerOptions& HttpServer::options() const { return impl_->opts; }

void HttpServer::SetUploads(std::string path, UploadRouter router) {
  impl_->uploadPath = std::move(path);
  impl_->uploads = std::move(router);
}

uint16_t HttpServer::Port() const { return impl_->port; }

size_t HttpServer::ActiveConnections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->open;
}

size_t HttpServer::IdleConnections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->idle.size();
}

Status HttpServer::Listen(std::string_view host, int64_t port) {
  const std::string address = fmt::format("{}:{}", host, port);
  auto fail = [&](std::string_view step, const error_code& ec) {
    std::string reason = ec.message();  // "address already in use", as the system's text reads
    if (!reason.empty())
      reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    return Fail(fmt::format("listen tcp {}: {}: {}", address, step, reason));
  };
  error_code ec;
  asio::ip::address ip;
  if (host.empty()) {
    ip = asio::ip::address_v4::any();
  } else {
    ip = asio::ip::make_address(std::string(host), ec);
    if (ec) {
      tcp::resolver resolver(impl_->home());
      auto results = resolver.resolve(std::string(host), "", ec);
      if (ec || results.empty()) return fail("lookup", ec ? ec : asio::error::host_not_found);
      ip = results.begin()->endpoint().address();
    }
  }
  if (port < 0 || port > 65535) return fail("address", asio::error::invalid_argument);
  const tcp::endpoint ep(ip, static_cast<uint16_t>(port));
  auto& acc = impl_->acceptor;
  acc.open(ep.protocol(), ec);
  if (ec) return fail("socket", ec);
  acc.set_option(tcp::acceptor::reuse_address(true), ec);
  acc.bind(ep, ec);
  if (ec) {
    acc.close();
    return fail("bind", ec);
  }
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    acc.close();
    return fail("listen", ec);
  }
  impl_->port = acc.local_endpoint(ec).port();

  // Keep the connection cap below what the process can open, so the 503 stays reachable.
  const uint64_t fds = RaiseOpenFileLimit();
  const uint64_t usable = fds > 2 * kReservedDescriptors ? fds - kReservedDescriptors : fds / 2;
  auto& opts = impl_->opts;
  opts.maxConnections = std::min<uint64_t>(opts.maxConnections, usable);
  opts.maxConnectionsPerClient = std::min(opts.maxConnectionsPerClient, opts.maxConnections);
  return {};
}

Status HttpServer::Serve() {
  Impl* impl = impl_.get();
  if (impl->stopped.load() || !impl->acceptor.is_open()) return Fail("http: Server closed");
  asio::co_spawn(impl->home(), impl->acceptLoop(), asio::detached);
  auto runLoop = [impl](asio::io_context& ioc) {
    // Without connections an io_context has no work; it runs until Stop all the same.
    auto guard = asio::make_work_guard(ioc);
    for (;;) {
      try {
        ioc.run();
        return;
      } catch (const std::exception& e) {
        log::Linef("http: I/O thread caught {}", e.what());
      }
    }
  };
  std::vector<std::jthread> extra;
  for (size_t i = 1; i < impl->iocs.size(); ++i) {
    extra.emplace_back([&runLoop, &ioc = *impl->iocs[i]] { runLoop(ioc); });
  }
  runLoop(impl->home());
  for (auto& t : extra) t.join();
  if (impl->stopped.load()) return Fail("http: Server closed");
  if (impl->acceptError) {
    return Fail(fmt::format("accept tcp: {}", impl->acceptError.message()));
  }
  return Fail("http: Server closed");
}

void HttpServer::Stop(std::chrono::milliseconds grace) {
  Impl* impl = impl_.get();
  if (impl->stopped.exchange(true)) return;
  asio::post(impl->home(), [impl, grace] {
    error_code ec;
    impl->acceptor.close(ec);
    std::vector<std::shared_ptr<Conn>> busy;
    bool none = false;
    {
      std::lock_guard lock(impl->mu);
      impl->stopping = true;
      while (!impl->idle.empty()) impl->closeIdleLocked(*impl->idle.front());
      none = impl->open == 0;
      for (auto& w : impl->all) {
        if (auto c = w.lock()) busy.push_back(std::move(c));
      }
    }
    // Streams end now (their sources watch the request contexts); other requests in flight
    // finish within the grace period, after which finishStop cancels and closes the rest.
    for (auto& c : busy) c->EndStream();
    if (none) {
      impl->stopAll();
      return;
    }
    impl->graceTimer.expires_after(grace);
    impl->graceTimer.async_wait([impl](const error_code&) { impl->finishStop(); });
  });
}

}  // namespace tw::gateway
