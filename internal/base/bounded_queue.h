#pragma once
// BoundedQueue<T>: a closable bounded queue for one stream of values between threads.
//
// Contract:
//  - Send waits while the queue is full; it gives up (returns false) when the queue is closed or
//    the given context ends, so a producer never outlives a consumer that went away.
//  - Receive returns values in order; after Close it still drains what is queued, and only then
//    returns std::nullopt. It also returns std::nullopt when the given context ends.
//  - Exactly one party closes a queue; closing twice is harmless.
//  - A consumer that must not block (an event loop) uses TryReceive and a ready hook: the hook
//    runs, outside the queue's lock, after every value queued and after Close. It may be set
//    while producers already run: a value queued before it is found by the next TryReceive.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "internal/base/context.h"

namespace tw {

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity = 64) : capacity_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Returns false when the value was not queued (closed, or `ctx` ended first).
  bool Send(T value, const ContextPtr& ctx = nullptr) {
    Context::Registration reg;
    if (ctx) reg = ctx->OnDone([this] { wake(); });
    std::unique_lock lock(mu_);
    while (!closed_ && items_.size() >= capacity_) {
      if (ctx && ctx->Done()) return false;
      waitLocked(lock, notFull_, ctx);
    }
    if (closed_ || (ctx && ctx->Done())) return false;
    items_.push_back(std::move(value));
    notEmpty_.notify_one();
    const Hook ready = onReady_;
    lock.unlock();
    if (ready) (*ready)();
    return true;
  }

  // The next value without waiting; std::nullopt when none is queued (then Drained() tells
  // whether one can still come).
  std::optional<T> TryReceive() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    notFull_.notify_one();
    return v;
  }

  // Sets the hook run after each Send that queued a value and after Close; it may run on any
  // producer's thread, and on the closing one.
  void SetReadyHook(std::function<void()> hook) {
    Hook h = hook ? std::make_shared<const std::function<void()>>(std::move(hook)) : nullptr;
    std::lock_guard lock(mu_);
    onReady_ = std::move(h);
  }

  // The next value; std::nullopt once closed and drained, or when `ctx` ends first.
  std::optional<T> Receive(const ContextPtr& ctx = nullptr) {
    Context::Registration reg;
    if (ctx) reg = ctx->OnDone([this] { wake(); });
    std::unique_lock lock(mu_);
    while (items_.empty() && !closed_) {
      if (ctx && ctx->Done()) return std::nullopt;
      waitLocked(lock, notEmpty_, ctx);
    }
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    notFull_.notify_one();
    return v;
  }

  void Close() {
    Hook ready;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      notEmpty_.notify_all();
      notFull_.notify_all();
      ready = onReady_;
    }
    if (ready) (*ready)();
  }

  // True once Close was called and everything queued was received.
  bool Drained() const {
    std::lock_guard lock(mu_);
    return closed_ && items_.empty();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  // Shared so that a producer can run the hook outside the lock while another thread replaces it.
  using Hook = std::shared_ptr<const std::function<void()>>;

  void wake() {
    std::lock_guard lock(mu_);
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

  void waitLocked(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                  const ContextPtr& ctx) {
    if (ctx && ctx->Deadline()) {
      cv.wait_until(lock, *ctx->Deadline());
    } else {
      cv.wait(lock);
    }
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;
  std::deque<T> items_;
  bool closed_ = false;
  Hook onReady_;  // guarded by mu_
};

}  // namespace tw
