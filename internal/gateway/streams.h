#pragma once
// Building blocks for stream bodies (see BodySource in http.h).
//
// Signal wakes one coroutine from any thread. QueueReader awaits a BoundedQueue that producers
// on the worker pool fill (they block while it is full, which is the stream's back-pressure);
// the connection's coroutine never blocks on it. Pacer waits on a timer on the connection's
// executor.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "internal/base/bounded_queue.h"
#include "internal/gateway/http.h"

namespace tw::gateway {

// One waiter, any number of notifiers. Created and waited on from the waiter's executor (one
// thread); Notifier()'s Notify may be called from any thread. A notification that arrives while
// nobody waits is kept for the next Wait. Notifiers hold no I/O object: once the Signal is gone
// (its destructor runs on the waiter's executor, or while the event loop is destroyed) they do
// nothing, so a producer on a worker may safely outlive the connection and its event loop.
class Signal : public std::enable_shared_from_this<Signal> {
 public:
  class Notifier {
   public:
    void Notify();

   private:
    friend class Signal;
    std::mutex mu_;
    std::function<void()> wake_;  // empty once the Signal is gone
  };

  static std::shared_ptr<Signal> Create(boost::asio::any_io_executor executor);
  ~Signal();

  // The handle producers keep.
  const std::shared_ptr<Notifier>& GetNotifier() const { return notifier_; }
  void Notify() { notifier_->Notify(); }
  boost::asio::awaitable<void> Wait();

 private:
  explicit Signal(boost::asio::any_io_executor executor);
  boost::asio::steady_timer timer_;
  bool pending_ = false;  // touched only on the executor
  std::shared_ptr<Notifier> notifier_ = std::make_shared<Notifier>();
};

// Awaits values of a BoundedQueue filled by other threads. Installs the queue's ready hook.
template <class T>
class QueueReader {
 public:
  QueueReader(std::shared_ptr<BoundedQueue<T>> queue, std::shared_ptr<Signal> signal)
      : queue_(std::move(queue)), signal_(std::move(signal)) {
    queue_->SetReadyHook([n = signal_->GetNotifier()] { n->Notify(); });
  }
  QueueReader(const QueueReader&) = delete;
  QueueReader& operator=(const QueueReader&) = delete;

  // The next value in order; nothing once the queue is closed and drained.
  boost::asio::awaitable<std::optional<T>> Receive() {
    for (;;) {
      if (auto v = queue_->TryReceive()) co_return v;
      if (queue_->Closed()) {
        // Values may have been queued between the two checks; Close comes after the last one.
        if (auto v = queue_->TryReceive()) co_return v;
        co_return std::nullopt;
      }
      co_await signal_->Wait();
    }
  }

  // Stops producers: their Send fails from now on.
  void Close() { queue_->Close(); }

  const std::shared_ptr<BoundedQueue<T>>& Queue() const { return queue_; }

 private:
  std::shared_ptr<BoundedQueue<T>> queue_;
  std::shared_ptr<Signal> signal_;
};

// What a producer on the pool sends into a piped stream: the head first (when the stream has
// none yet), then body pieces.
using Piece = std::variant<Head, std::string>;
using PieceQueue = BoundedQueue<Piece>;

// A BodySource fed through a PieceQueue by a producer on the pool. Abandon closes the queue, so
// the producer's next Send fails and it stops.
class PipeSource final : public BodySource {
 public:
  PipeSource(std::shared_ptr<PieceQueue> queue, boost::asio::any_io_executor executor);
  ~PipeSource() override;

  boost::asio::awaitable<std::optional<Head>> TakeHead() override;
  boost::asio::awaitable<std::optional<std::string>> Next() override;
  void Abandon() override;

 private:
  QueueReader<Piece> reader_;
};

// Sends a whole reply through the pipe: its head, with the body's length, then its body. For a
// producer whose only piece is one reply built away from the connection.
void SendReply(PieceQueue& q, Reply reply);

// A waiting room of 64 pieces, as every stream of the server has.
inline constexpr size_t kStreamQueueCapacity = 64;

// Waits `d` on the current coroutine's executor (returns at once for d <= 0).
boost::asio::awaitable<void> Pause(std::chrono::nanoseconds d);

}  // namespace tw::gateway
