#include "internal/gateway/worker_pool.h"

#include <exception>

#include "internal/base/logger.h"

namespace tw::gateway {

WorkerPool::WorkerPool(unsigned maxThreads) : maxThreads_(maxThreads == 0 ? 1 : maxThreads) {}

WorkerPool::~WorkerPool() {
  Stop();
  Join();
}

void WorkerPool::Post(std::function<void()> work) {
  std::unique_lock lock(mu_);
  if (stopped_) return;  // dropped (destroyed outside the lock, on return)
  queue_.push_back(std::move(work));
  // Each queued item needs a free thread; start one when the free ones are too few.
  if (queue_.size() > idle_ && threads_.size() < maxThreads_) {
    threads_.emplace_back([this] { run(); });
  } else {
    lock.unlock();
    ready_.notify_one();
  }
}

void WorkerPool::Stop() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    dropped.swap(queue_);
  }
  ready_.notify_all();
}

void WorkerPool::Join() {
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

size_t WorkerPool::Threads() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

size_t WorkerPool::IdleThreads() const {
  std::lock_guard lock(mu_);
  return idle_;
}

void WorkerPool::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    ready_.wait(lock, [&] { return stopped_ || !queue_.empty(); });
    --idle_;
    if (stopped_) return;
    std::function<void()> work = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    // Deferred work reports its own failures; anything that still escapes must not end the
    // thread (a lane that loses threads loses its no-deadlock bound).
    try {
      work();
    } catch (const std::exception& e) {
      log::Linef("worker pool: work ended by {}", e.what());
    } catch (...) {
      log::Linef("worker pool: work ended by an unknown exception");
    }
    work = nullptr;  // its captures go before the lock is taken again
    lock.lock();
  }
}

}  // namespace tw::gateway
