#pragma once
// DownloadLimiter: bounds the number of model downloads that run at the same time.
//
// The pull endpoint asks before it starts a download and holds the slot until the download has
// ended; without a slot it refuses the request (503, with RefusalMessage()).
//
//   auto slot = store.Downloads().TryAcquire();
//   if (!slot) { reply 503 with store.Downloads().RefusalMessage(); return; }
//   store.DownloadModel(...);   // the slot is released when `slot` goes out of scope
//
// Thread-safe.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace tw::storage {

class DownloadLimiter {
 public:
  // At most `maxConcurrent` slots at once; 0 or less refuses every download.
  explicit DownloadLimiter(int64_t maxConcurrent) : max_(maxConcurrent) {}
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

  // "too many model downloads in progress (at most <max> at a time); try again later"
  std::string RefusalMessage() const;

  int64_t InUse() const;
  int64_t Max() const { return max_; }

 private:
  void release();

  const int64_t max_;
  mutable std::mutex mu_;
  int64_t inUse_ = 0;  // guarded by mu_
};

}  // namespace tw::storage
