// The floor for streamed chats on this machine: a minimal asynchronous Beast server that answers
// every request with the event stream a default chat gets (the same head, twelve events of the
// same sizes, the ten words 15 ms apart), and nothing else: no parsing of the body, no routing,
// no middleware. run.sh measures it in the same round as tw-server, so CPU per stream and
// latency can be given as ratios to it. With --reply health (or chat) it answers every request
// with the fixed reply a /health (or a chat answered from the response cache) gets instead, the
// same head and a body of the same size: the floor of that exchange for this design.
//
//   stream_reference --port P [--threads N] [--reply health|chat]
//
// Runs until killed. One io_context on N threads (default 2), one coroutine and one timer per
// connection.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

constexpr std::string_view kHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
    "Connection: keep-alive\r\nAccess-Control-Allow-Origin: *\r\n"
    "Access-Control-Allow-Methods: GET, POST, OPTIONS, DELETE\r\n"
    "Access-Control-Allow-Headers: Content-Type, Authorization, X-Tarnwick-Key, X-Tarnwick-Org\r\n"
    "Transfer-Encoding: chunked\r\nDate: Tue, 15 Dec 2026 00:00:00 GMT\r\n\r\n";

std::vector<std::string> events() {
  static constexpr std::string_view kWords[] = {
      "Tarnwick", " Engine", " llama.cpp", " driver",   " processed",
      " your",    " query",  " with",      " hardware", " acceleration."};
  std::vector<std::string> out;
  for (auto w : kWords) {
    out.push_back(
        "data: {\"id\":\"chatcmpl-tw-1797372067405209710\",\"model\":\"tarnwick-llama3\","
        "\"delta\":{\"role\":\"assistant\",\"content\":\"" +
        std::string(w) + "\"},\"done\":false}\n\n");
  }
  out.push_back(
      "data: {\"id\":\"chatcmpl-tw-1797372067405209710\",\"model\":\"tarnwick-llama3\","
      "\"delta\":{\"role\":\"\",\"content\":\"\"},\"done\":true,\"tokens_per_sec\":63."
      "1930652031355}"
      "\n\n");
  out.push_back("data: [DONE]\n\n");
  return out;
}

constexpr std::string_view kHealthReply =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nDate: Tue, 15 Dec 2026 00:00:00 GMT\r\n"
    "Content-Length: 102\r\n\r\n{\"engine\":\"tarnwick-engine\",\"gpus_available\":1,"
    "\"models_resident\":0,\"status\":\"ok\",\"uptime_seconds\":12}\n";

constexpr std::string_view kChatReply =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nAccess-Control-Allow-Origin: *\r\n"
    "Access-Control-Allow-Methods: GET, POST, OPTIONS, DELETE\r\n"
    "Access-Control-Allow-Headers: Content-Type, Authorization, X-Tarnwick-Key, X-Tarnwick-Org\r\n"
    "Date: Tue, 15 Dec 2026 00:00:00 GMT\r\nContent-Length: 423\r\n\r\n"
    "{\"id\":\"chatcmpl-tw-1797408572064735943\",\"object\":\"chat.completion\",\"created\":"
    "1797408572,\"model\":\"tarnwick-llama3\",\"choice\":{\"role\":\"assistant\",\"content\":"
    "\"Tarnwick Engine llama.cpp driver processed your query with hardware acceleration.\"},"
    "\"done\":true,\"total_duration_ns\":73260,\"routing_reason\":\"Explicit model requested: "
    "tarnwick-llama3 (KV Cache Hit)\",\"usage\":{\"prompt_tokens\":12,\"completion_tokens\":20,"
    "\"total_tokens\":32}}\n";

std::string_view gReply;  // --reply: the fixed reply, or empty for the stream

asio::awaitable<void> session(tcp::socket socket) {
  static const std::vector<std::string> kEvents = events();
  beast::flat_buffer buffer;
  asio::steady_timer timer(socket.get_executor());
  for (;;) {
    http::request<http::string_body> req;
    auto [rec, rn] =
        co_await http::async_read(socket, buffer, req, asio::as_tuple(asio::use_awaitable));
    if (rec) co_return;
    if (!gReply.empty()) {
      auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(gReply),
                                                  asio::as_tuple(asio::use_awaitable));
      if (wec) co_return;
      continue;
    }
    for (size_t i = 0; i < kEvents.size(); ++i) {
      if (i > 0 && i <= 10) {
        timer.expires_after(std::chrono::milliseconds(15));
        (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      const std::string_view head = i == 0 ? kHead : std::string_view{};
      const bool last = i + 1 == kEvents.size();
      auto chunk = http::make_chunk(asio::buffer(kEvents[i]));
      auto [wec, wn] =
          last ? co_await asio::async_write(
                     socket, beast::buffers_cat(asio::buffer(head), chunk, http::make_chunk_last()),
                     asio::as_tuple(asio::use_awaitable))
               : co_await asio::async_write(socket, beast::buffers_cat(asio::buffer(head), chunk),
                                            asio::as_tuple(asio::use_awaitable));
      if (wec) co_return;
    }
  }
}

asio::awaitable<void> listen(tcp::acceptor& acceptor, asio::io_context& ioc) {
  for (;;) {
    auto [ec, socket] =
        co_await acceptor.async_accept(asio::make_strand(ioc), asio::as_tuple(asio::use_awaitable));
    if (ec) continue;
    socket.set_option(tcp::no_delay(true));
    asio::co_spawn(socket.get_executor(), session(std::move(socket)), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  unsigned short port = 0;
  unsigned threads = 2;
  bool badReply = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "--reply" && i + 1 < argc) {
      const std::string_view which = argv[++i];
      gReply = which == "health" ? kHealthReply : which == "chat" ? kChatReply : "";
      badReply = gReply.empty();
    }
    if (flag == "--port" && i + 1 < argc) port = static_cast<unsigned short>(std::atoi(argv[++i]));
    if (flag == "--threads" && i + 1 < argc) threads = static_cast<unsigned>(std::atoi(argv[++i]));
  }
  if (port == 0 || threads == 0 || badReply) {
    std::fprintf(stderr, "usage: stream_reference --port P [--threads N] [--reply health|chat]\n");
    return 2;
  }
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  asio::co_spawn(ioc, listen(acceptor, ioc), asio::detached);
  std::printf("listening on %u\n", port);
  std::fflush(stdout);
  std::vector<std::thread> extra;
  for (unsigned i = 1; i < threads; ++i) extra.emplace_back([&] { ioc.run(); });
  ioc.run();
  for (auto& t : extra) t.join();
}
