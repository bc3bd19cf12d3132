#pragma once
// DownloadLimiter: bounds the number of model downloads that run at the same time.
//
// The pull endpoint asks before it starts a download and holds the slot until the download has
// ended. A pull that finds every slot taken waits its turn in a bounded queue (first come, first
// served); only when the queue is full too is it refused (503, with RefusalMessage()).
//
//   auto slot = store.Downloads().TryAcquire();
//   if (!slot) { reply 503 with store.Downloads().RefusalMessage(); return; }
//   store.DownloadModel(...);   // the slot is released when `slot` goes out of scope
//
//   auto ticket = store.Downloads().Enqueue([](std::optional<Slot> slot) { ... });
//   // `run` gets a slot now or when one is released, or nothing when withdrawn.
//
// Thread-safe.

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace tw::storage {

class DownloadLimiter {
 public:
  // The pulls that may wait for a slot when all are taken.
  static constexpr int64_t kDefaultMaxQueued = 8;

  // At most `maxConcurrent` slots at once; 0 or less refuses every download. At most `maxQueued`
  // waiters.
  explicit DownloadLimiter(int64_t maxConcurrent, int64_t maxQueued = kDefaultMaxQueued)
      : max_(maxConcurrent), maxQueued_(maxQueued) {}
  DownloadLimiter(const DownloadLimiter&) = delete;
  DownloadLimiter& operator=(const DownloadLimiter&) = delete;

  // A held slot; released by its destructor. Movable, not copyable.
  class Slot {
   public:
    Slot(Slot&& other) noexcept : owner_(other.owner_) { other.owner_ = nullptr; }
    Slot& operator=(Slot&& other) noexcept {
      if (this != &other) {
        release();
        owner_ = other.owner_;
        other.owner_ = nullptr;
      }
      return *this;
    }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { release(); }

   private:
    friend class DownloadLimiter;
    explicit Slot(DownloadLimiter* owner) : owner_(owner) {}
    void release() {
      if (owner_ != nullptr) owner_->release();
      owner_ = nullptr;
    }
    DownloadLimiter* owner_;
  };

  // A slot when fewer than the maximum are held; otherwise nothing (no waiting).
  std::optional<Slot> TryAcquire();

  // Called with a slot when the waiter's turn comes, or with nothing when it is withdrawn.
  using Run = std::function<void(std::optional<Slot>)>;

  struct Ticket {
    uint64_t id = 0;        // for Withdraw; 0 when refused
    int64_t position = -1;  // 0: `run` already ran with a slot; n >= 1: n-th in the queue;
                            // -1: refused (no slots at all, or the queue is full)
  };

  // Runs `run` with a slot at once (on this thread, before returning) when one is free and no
  // pull waits; otherwise queues it, and `run` later gets its slot on the thread that released
  // one. Refused (`run` is not called) when there are no slots at all or the queue is full.
  // `queued` (optional) is called with the position when `run` is queued, before any release
  // can hand it a slot; it runs under the limiter's lock and must neither block nor call it.
  Ticket Enqueue(Run run, const std::function<void(int64_t position)>& queued = {});

  // Takes a waiting `run` out of the queue and calls it with nothing (on this thread). False
  // when it is not waiting (it already has its slot, or was withdrawn).
  bool Withdraw(uint64_t id);

  // "too many model downloads in progress (at most <max> at a time); try again later"
  std::string RefusalMessage() const;

  int64_t InUse() const;
  int64_t Queued() const;
  int64_t Max() const { return max_; }

 private:
  struct Waiter {
    uint64_t id;
    Run run;
  };
  void release();

  const int64_t max_;
  const int64_t maxQueued_;
  mutable std::mutex mu_;
  int64_t inUse_ = 0;           // guarded by mu_
  std::deque<Waiter> waiters_;  // guarded by mu_
  uint64_t nextId_ = 1;         // guarded by mu_
};

}  // namespace tw::storage
