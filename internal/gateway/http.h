#pragma once
// The gateway's HTTP vocabulary: the request a handler receives and the response value it
// returns.
//
// A handler is a function `Response(Request&)`. It runs on a connection's I/O thread, so it must
// only compute; whatever can block (a GPU slot wait, an upstream exchange, a download, a catalogue
// write) it hands back as `Deferred` work, which the connection runs on the worker pool and whose
// result is sent in its place. Typical shapes:
//
//   return JsonReply(200, body);                                  // one reply
//   return Deferred{Lane::kInference, [=] { return ...; }};        // computed on the pool
//   return Stream{.fields = ..., .body = std::make_unique<...>()}; // chunked, piece by piece
//
// `Request::ctx` is cancelled when the client goes away (end of input or a failed write), when the
// write deadline passes, and when the reply has been sent; work started for the request watches
// it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace tw::gateway {

namespace http = boost::beast::http;

// Where a request body goes when it is not kept in memory (an upload of a model file). The
// connection hands it the body piece by piece, in order, each call on the worker pool (a write
// may block on the disk), and never two at once.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // An error stops the upload: the connection answers 500 with the error's text and closes.
  virtual Status Write(std::string_view piece) = 0;
};

// An upload: the body's own size bound (instead of the server's body limit), and its sink.
struct Upload {
  uint64_t maxBytes = 0;
  std::shared_ptr<BodySink> sink;
};

struct Request;
// Decides, from a request whose header has arrived (its `body` empty, not yet read), whether the
// body goes to a sink; nothing keeps it in memory under the server's body limit as usual.
using UploadRouter = std::function<std::optional<Upload>(const Request& head)>;

// One request, read whole (body included, at most the body limit) before the handler runs; an
// upload's body went to its sink instead (`upload` set, `body` empty).
struct Request {
  std::string method;  // "GET", "POST", ... as sent
  std::string target;  // the raw request target ("/v1/pull?x=1")
  std::string path;    // percent-decoded path without the query, dot segments resolved
  std::string query;   // raw query text after '?', without it ("x=1"); "" when none
  http::fields headers;
  std::string body;
  std::string peer;       // the client's address and port: "127.0.0.1:54321", "[::1]:54321"
  unsigned version = 11;  // 10 for HTTP/1.0, 11 for HTTP/1.1
  ContextPtr ctx = Context::Background();
  // The connection's executor (its I/O thread's io_context): where stream sources wait.
  boost::asio::any_io_executor executor;
  std::shared_ptr<BodySink> upload;  // the sink an upload's body went to, else nullptr

  // First value of a header (name matched ignoring case), or "".
  std::string_view Header(std::string_view name) const;
  // First value of the query parameter `key`, percent-decoded ('+' is a space); "" when absent.
  std::string Query(std::string_view key) const;
};

// A reply sent in one piece, framed with Content-Length.
struct Reply {
  unsigned status = 200;
  http::fields fields;
  std::string body;
};

// The head of a reply whose status and fields are only known once work on the pool has begun
// (a forwarded exchange).
struct Head {
  unsigned status = 200;
  http::fields fields;
};

// The body of a streamed reply, pulled by the connection one piece at a time on its own executor
// (never two calls at once). A source that waits (a pacing timer, a producer on the pool) does so
// asynchronously, so a stream holds no thread.
class BodySource {
 public:
  virtual ~BodySource() = default;

  // For a stream built without a head: the head, awaited once before anything is written;
  // nothing means the source ended before it had one (the connection then closes).
  virtual boost::asio::awaitable<std::optional<Head>> TakeHead() { co_return std::nullopt; }

  // The next piece of the body (written and flushed as one chunk), or nothing at the end.
  virtual boost::asio::awaitable<std::optional<std::string>> Next() = 0;

  // Called once when the connection stops pulling before the end (client gone, write failed,
  // deadline passed, server stopping): producers stop and release what they hold.
  virtual void Abandon() {}

  // Whether Next would return without waiting (a piece at hand, or the end). The connection then
  // sends the head together with the first piece. False when the source cannot tell.
  virtual bool Ready() const { return false; }
  // Whether the source has ended: Next would return nothing. The connection then sends the end
  // of the body together with the last piece. False when the source cannot tell.
  virtual bool Ended() const { return false; }
};

// A reply streamed piece by piece (chunked on HTTP/1.1), each piece flushed as it comes.
struct Stream {
  // The head is sent before the first piece; without one (`head` empty) the source gives it.
  std::optional<Head> head = Head{};
  std::unique_ptr<BodySource> body{};
  // A length the body is known to have: sent as Content-Length instead of chunked framing, and
  // the connection is closed when the source ends short of it.
  std::optional<uint64_t> contentLength{};
};

// The worker-pool lane that runs deferred work. Inference work (which may wait for a GPU slot for
// up to two minutes) has its own lane, so it can never hold up the other blocking routes.
enum class Lane { kInference, kGeneral };

struct Deferred;
using Response = std::variant<Reply, Stream, Deferred>;

// Work that may block, run on the worker pool; its result (a Reply or a Stream, never another
// Deferred) is sent as the response.
struct Deferred {
  Lane lane = Lane::kGeneral;
  std::function<Response()> work;
};

using Handler = std::function<Response(Request&)>;

// A reply with "Content-Type: application/json".
Reply JsonReply(unsigned status, std::string body);
// A reply with "Content-Type: text/plain; charset=utf-8".
Reply TextReply(unsigned status, std::string body);

// Percent-decodes `in` into `out`; with `plusIsSpace`, '+' becomes ' '. False on a malformed
// escape (out is then unspecified).
bool PercentDecode(std::string_view in, std::string& out, bool plusIsSpace);

// First value of `key` in a raw query string ("a=1&b=2"), decoded; "" when absent or malformed.
std::string QueryValue(std::string_view query, std::string_view key);

// `path` with "." and ".." segments resolved and repeated slashes collapsed; a trailing slash is
// kept; never empty ("/" at least). A handler never sees a dot segment or an empty segment.
// These are URL path rules and differ on purpose from files::CleanPath (file-system paths), which
// keeps a relative path relative and drops the trailing slash.
std::string CleanPath(std::string_view path);
// Whether `path` is already clean: CleanPath(path) == path.
bool IsCleanPath(std::string_view path);

}  // namespace tw::gateway
