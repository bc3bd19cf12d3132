#pragma once
// Context: the request's cancellation signal with an optional deadline.
//
// A Context is shared (std::shared_ptr) from the HTTP request down through the engine, the
// scheduler's wait and the drivers' upstream exchanges. A derived context ends when its parent
// ends, when it is cancelled, or when its own deadline passes, whichever comes first.
//
// Waiting together with another event: register a callback with OnDone() (it runs once, when the
// context is cancelled), and bound the wait by Deadline(). Callbacks run under the context's
// internal lock and must be short (typically: lock the waiter's mutex and notify its condition
// variable); the Registration destructor guarantees the callback is no longer running.
//
// Thread safety: every method of a Context may be called from any number of threads at once.
// The parent and the deadline are fixed at creation and the end reason is an atomic set once, so
// Deadline, Err, Done and ErrText take no lock and never block. `mu_` guards the callback list
// and is the mutex of the condition variable that Wait and WaitFor sleep on; Cancel, OnDone and
// Registration::reset take it. Cancelling a parent ends its children from a callback, so a
// parent's `mu_` is always taken before its child's. Since callbacks run under `mu_`, a callback
// must not cancel its own context, call OnDone on it or reset its own Registration: each would
// wait for `mu_` forever. One Registration object is not to be used from two threads at once.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

namespace tw {

class Context;
using ContextPtr = std::shared_ptr<Context>;
using Clock = std::chrono::steady_clock;

enum class ContextEnd {
  kNone,              // still running
  kCancelled,         // Cancel() was called, here or on an ancestor
  kDeadlineExceeded,  // the deadline passed
};

class Context : public std::enable_shared_from_this<Context> {
 public:
  class Registration;

  // A context that never ends by itself (it can still be cancelled).
  static ContextPtr Background();
  // A child that can be cancelled on its own.
  static ContextPtr WithCancel(const ContextPtr& parent);
  // A child that also ends at `deadline` (or earlier, at the parent's deadline).
  static ContextPtr WithDeadline(const ContextPtr& parent, Clock::time_point deadline);
  static ContextPtr WithTimeout(const ContextPtr& parent, Clock::duration timeout) {
    return WithDeadline(parent, Clock::now() + timeout);
  }

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Ends the context (and all its descendants) with kCancelled; later calls do nothing.
  void Cancel() { end(ContextEnd::kCancelled); }

  // The effective deadline, if any (the earliest of this context's and its ancestors').
  std::optional<Clock::time_point> Deadline() const { return deadline_; }

  // True once cancelled or past the deadline. Never blocks.
  bool Done() const { return Err() != ContextEnd::kNone; }

  // Why the context ended, or kNone.
  ContextEnd Err() const;

  // "context canceled" / "context deadline exceeded" / "".
  std::string ErrText() const;

  // Blocks until the context ends or `timeout` passes; returns true when it ended.
  bool WaitFor(Clock::duration timeout) const;
  // Blocks until the context ends (forever for a Background context that is never cancelled).
  void Wait() const;

  // Runs `fn` once when the context is cancelled (not when the deadline passes: bound such
  // waits by Deadline()). If it is already cancelled, `fn` runs at once, before this returns.
  // The callback stays registered while the returned Registration lives.
  [[nodiscard]] Registration OnDone(std::function<void()> fn);

  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& o) noexcept : ctx_(std::move(o.ctx_)), it_(o.it_) {}
    Registration& operator=(Registration&& o) noexcept;
    ~Registration() { reset(); }
    void reset();

   private:
    friend class Context;
    using Iter = std::list<std::function<void()>>::iterator;
    Registration(ContextPtr ctx, Iter it) : ctx_(std::move(ctx)), it_(it) {}
    ContextPtr ctx_;
    Iter it_{};
  };

 private:
  struct Token {};

 public:
  Context(Token, ContextPtr parent, std::optional<Clock::time_point> deadline);

 private:
  void end(ContextEnd why);

  ContextPtr parent_;
  std::optional<Clock::time_point> deadline_;
  std::atomic<ContextEnd> ended_{ContextEnd::kNone};
  mutable std::mutex mu_;  // guards callbacks_; callbacks run under it
  mutable std::condition_variable cv_;
  std::list<std::function<void()>> callbacks_;
  Registration parentReg_;
};

}  // namespace tw
