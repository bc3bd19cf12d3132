// Load client for tw-server's event streams and for idle keep-alive connections.
//
//   stream_load [--port P] [--conns N] [--timeout-ms T] [--max-seconds S] [--body JSON]
//     Opens N connections at once; each POSTs one streamed chat and reads the event stream
//     until "data: [DONE]". A stream's time runs from the moment its request is written.
//     Prints completed, timeouts, errors and p50/p99/max of the completed streams.
//
//   stream_load --idle [--port P] [--conns N] [--hold-seconds H]
//     Opens N keep-alive connections; each sends GET /health and reads the reply, then holds the
//     socket open. Prints "ready ..." once every connection has its reply (or failed), holds for
//     H seconds, then prints how many were still open.
//
// Everything runs on one thread so that the client takes as little of the machine as it can;
// the whole run is bounded by --max-seconds (streams) or by the hold time plus a setup bound.
#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

struct Options {
  std::string host = "127.0.0.1";
  unsigned short port = 18434;
  int conns = 1000;
  int timeoutMs = 5000;
  int maxSeconds = 30;
  int holdSeconds = 30;
  int connectWindow = 512;  // connects in flight at once, so the listen backlog never overflows
  bool idle = false;
  std::string path = "/v1/chat/completions";
  std::string body = R"({"model":"tarnwick-llama3","prompt":"hello there","stream":true})";
};

struct Tally {
  std::vector<double> doneMs;  // completion time of each finished stream
  int timeouts = 0;
  int errors = 0;
  std::map<std::string, int> errorKinds;
  std::map<unsigned, int> statuses;
  int held = 0;     // idle mode: connections with their reply, still open
  int dropped = 0;  // idle mode: closed by the server while held
  int settled = 0;  // connections past their setup (reply, failure or timeout)
};

// Admits at most `window` connects at a time; the rest wait their turn.
class ConnectGate {
 public:
  explicit ConnectGate(asio::any_io_executor ex, int window) : timer_(ex), free_(window) {
    timer_.expires_at(Clock::time_point::max());
  }
  asio::awaitable<void> Enter() {
    while (free_ == 0) {
      boost::system::error_code ec;
      co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    --free_;
  }
  void Leave() {
    ++free_;
    timer_.cancel_one();
  }

 private:
  asio::steady_timer timer_;
  int free_;
};

void Fail(Tally& t, std::string kind) {
  ++t.errors;
  ++t.errorKinds[std::move(kind)];
}

bool IsTimeout(const boost::system::error_code& ec) {
  return ec == beast::error::timeout || ec == asio::error::operation_aborted;
}

asio::awaitable<bool> Connect(beast::tcp_stream& stream, const tcp::endpoint& ep, ConnectGate& gate,
                              Tally& t) {
  co_await gate.Enter();
  boost::system::error_code ec;
  co_await stream.async_connect(ep, asio::redirect_error(asio::use_awaitable, ec));
  gate.Leave();
  if (ec) {
    if (IsTimeout(ec))
      ++t.timeouts;
    else
      Fail(t, "connect: " + ec.message());
    co_return false;
  }
  co_return true;
}

asio::awaitable<void> OneStream(const Options& o, tcp::endpoint ep, ConnectGate& gate, Tally& t) {
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  stream.expires_after(std::chrono::milliseconds(o.timeoutMs));
  if (!co_await Connect(stream, ep, gate, t)) co_return;

  http::request<http::string_body> req{http::verb::post, o.path, 11};
  req.set(http::field::host, o.host);
  req.set(http::field::content_type, "application/json");
  req.body() = o.body;
  req.prepare_payload();

  const auto sent = Clock::now();
  stream.expires_at(sent + std::chrono::milliseconds(o.timeoutMs));
  boost::system::error_code ec;
  co_await http::async_write(stream, req, asio::redirect_error(asio::use_awaitable, ec));

  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  parser.body_limit(16 * 1024 * 1024);
  size_t scanned = 0;
  bool sawDone = false;
  while (!ec && !sawDone && !parser.is_done()) {
    co_await http::async_read_some(stream, buf, parser,
                                   asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    if (!parser.is_header_done()) continue;
    if (scanned == 0 && parser.get().result_int() != 200) break;
    const std::string& body = parser.get().body();
    const size_t from = scanned >= 16 ? scanned - 16 : 0;  // the marker may straddle two reads
    sawDone = body.find("data: [DONE]", from) != std::string::npos;
    scanned = std::max<size_t>(body.size(), 1);
  }
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
  if (parser.is_header_done()) ++t.statuses[parser.get().result_int()];
  if (sawDone) {
    t.doneMs.push_back(ms);
  } else if (ec && IsTimeout(ec)) {
    ++t.timeouts;
  } else if (ec) {
    Fail(t, "read: " + ec.message());
  } else {
    Fail(t, parser.is_header_done() ? "status " + std::to_string(parser.get().result_int())
                                    : "no reply");
  }
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
}

asio::awaitable<void> OneIdle(const Options& o, tcp::endpoint ep, ConnectGate& gate, Tally& t) {
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  stream.expires_after(std::chrono::milliseconds(o.timeoutMs));
  if (!co_await Connect(stream, ep, gate, t)) {
    ++t.settled;
    co_return;
  }
  http::request<http::empty_body> req{http::verb::get, "/health", 11};
  req.set(http::field::host, o.host);
  boost::system::error_code ec;
  co_await http::async_write(stream, req, asio::redirect_error(asio::use_awaitable, ec));
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  if (!ec)
    co_await http::async_read(stream, buf, res, asio::redirect_error(asio::use_awaitable, ec));
  ++t.settled;
  if (ec) {
    if (IsTimeout(ec))
      ++t.timeouts;
    else
      Fail(t, "health: " + ec.message());
    co_return;
  }
  ++t.statuses[res.result_int()];
  if (res.result_int() != 200 || !res.keep_alive()) {
    Fail(t, "health status " + std::to_string(res.result_int()));
    co_return;
  }
  ++t.held;
  // Hold the socket: a read that completes means the server closed it (or sent something).
  stream.expires_never();
  char byte;
  co_await stream.async_read_some(asio::buffer(&byte, 1),
                                  asio::redirect_error(asio::use_awaitable, ec));
  if (!IsTimeout(ec)) {
    --t.held;
    ++t.dropped;
  }
}

// p-th quantile of sorted values.
double Percentile(const std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  return v[i];
}

bool ParseArgs(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    auto value = [&](const char* name) -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", name);
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--idle")
      o.idle = true;
    else if (a == "--host")
      o.host = value("--host");
    else if (a == "--port")
      o.port = static_cast<unsigned short>(std::atoi(value("--port")));
    else if (a == "--conns")
      o.conns = std::atoi(value("--conns"));
    else if (a == "--timeout-ms")
      o.timeoutMs = std::atoi(value("--timeout-ms"));
    else if (a == "--max-seconds")
      o.maxSeconds = std::atoi(value("--max-seconds"));
    else if (a == "--hold-seconds")
      o.holdSeconds = std::atoi(value("--hold-seconds"));
    else if (a == "--connect-window")
      o.connectWindow = std::atoi(value("--connect-window"));
    else if (a == "--path")
      o.path = value("--path");
    else if (a == "--body")
      o.body = value("--body");
    else {
      std::fprintf(stderr, "unknown argument %s\n", argv[i]);
      return false;
    }
  }
  return o.conns > 0 && o.timeoutMs > 0 && o.maxSeconds > 0 && o.holdSeconds >= 0 &&
         o.connectWindow > 0;
}

void PrintErrors(const Tally& t) {
  for (const auto& [status, n] : t.statuses) std::printf(" status_%u=%d", status, n);
  for (const auto& [kind, n] : t.errorKinds) std::printf(" [%s]=%d", kind.c_str(), n);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseArgs(argc, argv, o)) return 2;
  asio::io_context io(1);
  const tcp::endpoint ep(asio::ip::make_address(o.host), o.port);
  ConnectGate gate(io.get_executor(), o.connectWindow);
  Tally t;
  const auto start = Clock::now();

  // The whole run is bounded whatever the server does.
  const auto bound =
      o.idle ? std::chrono::milliseconds(o.timeoutMs) * 3 + std::chrono::seconds(o.holdSeconds) + 5s
             : std::chrono::milliseconds(std::chrono::seconds(o.maxSeconds));
  asio::steady_timer stopAll(io, bound);
  stopAll.async_wait([&](boost::system::error_code ec) {
    if (!ec) io.stop();
  });

  if (!o.idle) {
    int left = o.conns;
    for (int i = 0; i < o.conns; ++i)
      asio::co_spawn(io, OneStream(o, ep, gate, t), [&](std::exception_ptr) {
        if (--left == 0) stopAll.cancel();
      });
    io.run();
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const int completed = static_cast<int>(t.doneMs.size());
    const int unfinished = o.conns - completed - t.timeouts - t.errors;
    std::vector<double> v = t.doneMs;
    std::sort(v.begin(), v.end());
    std::printf(
        "streams=%d completed=%d timeouts=%d errors=%d unfinished=%d p50_ms=%.1f "
        "p99_ms=%.1f max_ms=%.1f wall_s=%.2f",
        o.conns, completed, t.timeouts, t.errors, unfinished, Percentile(v, 0.50),
        Percentile(v, 0.99), v.empty() ? 0.0 : v.back(), wall);
    PrintErrors(t);
    std::printf("\n");
    return 0;
  }

  // Idle mode: the hold starts once every connection has settled, and ends at a fixed time.
  for (int i = 0; i < o.conns; ++i) asio::co_spawn(io, OneIdle(o, ep, gate, t), asio::detached);
  asio::steady_timer poll(io);
  std::function<void(boost::system::error_code)> check = [&](boost::system::error_code ec) {
    if (ec) return;
    if (t.settled < o.conns) {
      poll.expires_after(20ms);
      poll.async_wait(check);
      return;
    }
    std::printf("ready conns=%d held=%d timeouts=%d errors=%d setup_s=%.2f", o.conns, t.held,
                t.timeouts, t.errors, std::chrono::duration<double>(Clock::now() - start).count());
    PrintErrors(t);
    std::printf("\n");
    std::fflush(stdout);
    poll.expires_after(std::chrono::seconds(o.holdSeconds));
    poll.async_wait([&](boost::system::error_code) { io.stop(); });
  };
  poll.expires_after(20ms);
  poll.async_wait(check);
  io.run();
  std::printf("end held=%d dropped=%d\n", t.held, t.dropped);
  return 0;
}
