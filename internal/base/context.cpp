/*
 * Carries cancellation from a parent context to its children. Each derived context registers a
 * callback on its parent, so ending one runs end() down the tree. Deadlines travel differently:
 * they are copied down at construction and compared with the clock, so a passing deadline runs no
 * callbacks.
 */
#include "internal/base/context.h"

namespace tw {

Context::Context(Token, ContextPtr parent, std::optional<Clock::time_point> deadline)
    : parent_(std::move(parent)), deadline_(deadline) {
  // Keeps the earlier of the two deadlines: with a parent at 20ms and a child asking for 1h, the
  // child stores 20ms.
  if (parent_ && parent_->deadline_ && (!deadline_ || *parent_->deadline_ < *deadline_)) {
    deadline_ = parent_->deadline_;
  }
}

// reset() takes the parent's lock, so a callback using the raw child pointer finishes before
// members are destroyed.
Context::~Context() { parentReg_.reset(); }

ContextPtr Context::Background() {
  return std::make_shared<Context>(Token{}, nullptr, std::nullopt);
}

ContextPtr Context::WithCancel(const ContextPtr& parent) {
  return WithDeadline(parent, Clock::time_point::max());
}

ContextPtr Context::WithDeadline(const ContextPtr& parent, Clock::time_point deadline) {
  std::optional<Clock::time_point> d;
  // The maximum time point stands for no deadline of its own; the constructor may still inherit
  // the parent's.
  if (deadline != Clock::time_point::max()) d = deadline;
  auto ctx = std::make_shared<Context>(Token{}, parent, d);
  if (parent) {
    // The parent outlives this registration: the child holds a reference to it and drops the
    // registration in its destructor, before the reference.
    Context* child = ctx.get();
    ctx->parentReg_ = parent->OnDone([child, p = parent.get()] { child->end(p->Err()); });
  }
  return ctx;
}

ContextEnd Context::Err() const {
  // The stored reason is read before the clock, so a context cancelled early still reports
  // kCancelled after its deadline.
  ContextEnd e = ended_.load(std::memory_order_acquire);
  if (e != ContextEnd::kNone) return e;
  if (deadline_ && Clock::now() >= *deadline_) return ContextEnd::kDeadlineExceeded;
  return ContextEnd::kNone;
}

std::string Context::ErrText() const {
  switch (Err()) {
    case ContextEnd::kCancelled:
      return "context canceled";
    case ContextEnd::kDeadlineExceeded:
      return "context deadline exceeded";
    case ContextEnd::kNone:
      break;
  }
  return "";
}

void Context::end(ContextEnd why) {
  if (why == ContextEnd::kNone) why = ContextEnd::kCancelled;
  std::lock_guard lock(mu_);
  ContextEnd expected = ContextEnd::kNone;
  // Set under `mu_` so that a waiter cannot miss the wake-up between testing the condition and
  // going to sleep. Only the first caller passes the exchange and runs the callbacks.
  if (!ended_.compare_exchange_strong(expected, why, std::memory_order_acq_rel)) return;
  for (auto& fn : callbacks_) fn();
  cv_.notify_all();
}

bool Context::WaitFor(Clock::duration timeout) const {
  auto until = Clock::now() + timeout;
  if (deadline_ && *deadline_ < until) until = *deadline_;
  std::unique_lock lock(mu_);
  cv_.wait_until(lock, until, [&] { return ended_.load() != ContextEnd::kNone; });
  return Done();
}

void Context::Wait() const {
  std::unique_lock lock(mu_);
  if (deadline_) {
    cv_.wait_until(lock, *deadline_, [&] { return ended_.load() != ContextEnd::kNone; });
  } else {
    cv_.wait(lock, [&] { return ended_.load() != ContextEnd::kNone; });
  }
}

Context::Registration Context::OnDone(std::function<void()> fn) {
  std::unique_lock lock(mu_);
  // Tested under the same lock as end(), so `fn` is either run here or put on the list before
  // end() walks it.
  if (ended_.load() != ContextEnd::kNone) {
    fn();
    return {};
  }
  callbacks_.push_back(std::move(fn));
  return Registration(shared_from_this(), std::prev(callbacks_.end()));
}

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    reset();
    ctx_ = std::move(o.ctx_);
    it_ = o.it_;
  }
  return *this;
}

void Context::Registration::reset() {
  if (!ctx_) return;
  {
    std::lock_guard lock(ctx_->mu_);
    ctx_->callbacks_.erase(it_);
  }
  // Done after the lock is released, since this may be the last reference and would destroy the
  // mutex.
  ctx_.reset();
}

}  // namespace tw
