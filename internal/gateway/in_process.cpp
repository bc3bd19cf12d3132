#include "internal/gateway/in_process.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/string.hpp>

namespace tw::gateway {

namespace asio = boost::asio;

std::string_view RecordedHeaders::Get(std::string_view name) const {
  auto it = fields.find(name);
  return it == fields.end() ? std::string_view{} : std::string_view(it->value());
}

bool RecordedHeaders::Has(std::string_view name) const { return fields.find(name) != fields.end(); }

class Recording {
 public:
  static void Head(ResponseRecorder& w, unsigned status, http::fields fields) {
    w.status_ = static_cast<int>(status);
    w.headers_.fields = std::move(fields);
  }
  // False when the write fails (the client has gone).
  static bool Piece(ResponseRecorder& w, std::string piece) {
    if (w.okWrites_ >= 0 && static_cast<int>(w.pieces_.size()) >= w.okWrites_) return false;
    w.body_ += piece;
    w.pieces_.push_back(std::move(piece));
    return true;
  }
  static void Body(ResponseRecorder& w, std::string body) { w.body_ = std::move(body); }
};

namespace {

asio::awaitable<void> pump(Stream stream, ResponseRecorder& w, Request& r) {
  std::optional<Head> head = std::move(stream.head);
  if (!head) head = co_await stream.body->TakeHead();
  if (!head) co_return;
  Recording::Head(w, head->status, std::move(head->fields));
  for (;;) {
    auto piece = co_await stream.body->Next();
    if (!piece) break;
    if (piece->empty()) continue;
    if (!Recording::Piece(w, std::move(*piece))) {
      r.ctx->Cancel();
      stream.body->Abandon();
      break;
    }
  }
}

}  // namespace

void ServeInProcess(const Handler& handler, ResponseRecorder& w, Request& r) {
  asio::io_context ioc;
  r.executor = ioc.get_executor();
  Response response = handler(r);
  while (auto* deferred = std::get_if<Deferred>(&response)) {
    Response next = deferred->work();
    response = std::move(next);
  }
  if (auto* reply = std::get_if<Reply>(&response)) {
    Recording::Head(w, reply->status, std::move(reply->fields));
    Recording::Body(w, std::move(reply->body));
    return;
  }
  asio::co_spawn(ioc, pump(std::move(std::get<Stream>(response)), w, r), asio::detached);
  ioc.run();
}

void ServeInProcess(const Router& router, ResponseRecorder& w, Request& r) {
  ServeInProcess([&router](Request& req) { return router.Dispatch(req); }, w, r);
}

ResponseRecorder PostInProcess(const Router& router, std::string path, std::string body) {
  Request r;
  r.method = "POST";
  r.path = r.target = std::move(path);
  r.peer = "127.0.0.1:40000";
  r.body = std::move(body);
  ResponseRecorder w;
  ServeInProcess(router, w, r);
  return w;
}

}  // namespace tw::gateway
