#include "internal/gateway/streams.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tw::gateway {

namespace asio = boost::asio;

std::shared_ptr<Signal> Signal::Create(asio::any_io_executor executor) {
  auto signal = std::shared_ptr<Signal>(new Signal(executor));
  std::weak_ptr<Signal> weak = signal;
  signal->notifier_->wake_ = [executor, weak] {
    asio::post(executor, [weak] {
      if (auto s = weak.lock()) {
        s->pending_ = true;
        s->timer_.cancel();
      }
    });
  };
  return signal;
}

Signal::Signal(asio::any_io_executor executor)
    : timer_(std::move(executor), asio::steady_timer::time_point::max()) {}

Signal::~Signal() {
  std::function<void()> wake;
  {
    std::lock_guard lock(notifier_->mu_);
    wake.swap(notifier_->wake_);
  }
  // `wake` (and its copy of the executor) goes here, while the event loop still exists.
}

void Signal::Notifier::Notify() {
  std::lock_guard lock(mu_);
  if (wake_) wake_();
}

asio::awaitable<void> Signal::Wait() {
  if (!pending_) {
    // Ends when Notify cancels the wait (or the timer is cancelled for any other reason).
    (void)co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  pending_ = false;
}

PipeSource::PipeSource(std::shared_ptr<PieceQueue> queue, asio::any_io_executor executor)
    : reader_(std::move(queue), Signal::Create(std::move(executor))) {}

PipeSource::~PipeSource() { reader_.Close(); }

asio::awaitable<std::optional<Head>> PipeSource::TakeHead() {
  auto piece = co_await reader_.Receive();
  if (!piece) co_return std::nullopt;
  if (auto* head = std::get_if<Head>(&*piece)) co_return std::move(*head);
  co_return std::nullopt;  // a producer that sent a body piece before its head
}

asio::awaitable<std::optional<std::string>> PipeSource::Next() {
  for (;;) {
    auto piece = co_await reader_.Receive();
    if (!piece) co_return std::nullopt;
    if (auto* data = std::get_if<std::string>(&*piece)) co_return std::move(*data);
    // A second head has nowhere to go; it is dropped.
  }
}

void PipeSource::Abandon() { reader_.Close(); }

void SendReply(PieceQueue& q, Reply reply) {
  reply.fields.set(http::field::content_length, std::to_string(reply.body.size()));
  if (q.Send(Piece{Head{reply.status, std::move(reply.fields)}}))
    q.Send(Piece{std::move(reply.body)});
}

asio::awaitable<void> Pause(std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace tw::gateway
