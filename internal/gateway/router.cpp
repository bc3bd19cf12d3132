/*
 * Picks a handler by path and lays extra header fields over whatever kind of response comes back.
 * Dispatch scans the exact patterns first, then the prefixes in the order Handle keeps them.
 * SetFields covers a head that exists now, one a source gives later and one that deferred work has
 * yet to produce.
 */
#include "internal/gateway/router.h"

#include <algorithm>
#include <memory>
#include <utility>

namespace tw::gateway {
namespace {

// set() replaces a field of the same name, so a value in `extra` wins over the handler's own.
void setAll(http::fields& fields, const http::fields& extra) {
  for (const auto& f : extra) fields.set(f.name_string(), f.value());
}

// Passes a source through, setting `extra` on the head it gives.
class HeadDecorator final : public BodySource {
 public:
  HeadDecorator(std::unique_ptr<BodySource> inner, http::fields extra)
      : inner_(std::move(inner)), extra_(std::move(extra)) {}

  boost::asio::awaitable<std::optional<Head>> TakeHead() override {
    auto head = co_await inner_->TakeHead();
    if (head) setAll(head->fields, extra_);
    co_return head;
  }
  boost::asio::awaitable<std::optional<std::string>> Next() override {
    co_return co_await inner_->Next();
  }
  void Abandon() override { inner_->Abandon(); }

 private:
  std::unique_ptr<BodySource> inner_;
  http::fields extra_;
};

}  // namespace

void Router::Handle(std::string_view pattern, Handler handler) {
  const bool subtree = pattern.ends_with('/');
  auto& list = subtree ? prefix_ : exact_;
  for (auto& e : list) {
    if (e.pattern == pattern) {
      e.handler = std::move(handler);
      return;
    }
  }
  list.push_back(Entry{std::string(pattern), std::move(handler)});
  // Longest first lets Match stop at its first hit: "/v1/models/x" meets "/v1/models/" before "/".
  std::stable_sort(prefix_.begin(), prefix_.end(), [](const Entry& a, const Entry& b) {
    return a.pattern.size() > b.pattern.size();
  });
}

// The pointer leads into the table's vectors, so a later Handle may invalidate it.
const Handler* Router::Match(std::string_view path) const {
  for (const auto& e : exact_) {
    if (e.pattern == path) return &e.handler;
  }
  for (const auto& e : prefix_) {
    if (path.starts_with(e.pattern)) return &e.handler;
  }
  return nullptr;
}

Response Router::Dispatch(Request& r) const {
  if (const Handler* h = Match(r.path)) return (*h)(r);
  return NotFound();
}

Reply NotFound() { return TextReply(404, "404 page not found\n"); }

void SetFields(Response& response, const http::fields& extra) {
  if (auto* reply = std::get_if<Reply>(&response)) {
    setAll(reply->fields, extra);
  } else if (auto* stream = std::get_if<Stream>(&response)) {
    if (stream->head) {
      setAll(stream->head->fields, extra);
    } else {
      stream->body = std::make_unique<HeadDecorator>(std::move(stream->body), extra);
    }
  } else if (auto* deferred = std::get_if<Deferred>(&response)) {
    // The closure keeps its own copy of `extra`, because it runs after this call has returned. The
    // work may yield a reply or a stream, hence the recursive call.
    deferred->work = [work = std::move(deferred->work), extra]() {
      Response inner = work();
      SetFields(inner, extra);
      return inner;
    };
  }
}

}  // namespace tw::gateway
