#pragma once
// GPUScheduler: concurrency slots and the simulated GPU residency of models.
//
// Concurrency: two counting semaphores, 8 slots for high-priority requests (priority >= 5) and
// 16 for all others. A release gives back a high-priority slot when any is taken, otherwise a
// normal one: it does not know which semaphore its caller took from, so the split between the
// two can drift while both are busy, and is back in balance whenever all slots are free. The
// total number of taken slots always equals the number of callers between acquire and release.
//
// Residency is bookkeeping only: at most `maxHotModels` models are resident; making another one
// resident when the set is full evicts the least recently used unpinned model. Pinned models
// are never evicted (UnloadModel removes them by hand).
//
// Log lines (process logger): "[SCHEDULER] Model '<name>' resident in VRAM (<mb> MB, Pinned:
// <true|false>)", "[SCHEDULER] LRU Evicting model '<name>' from VRAM", "[SCHEDULER] Model
// '<name>' manually unloaded from VRAM".
//
// Thread-safe. Slot operations never take the residency lock.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "pkg/types/records.h"

namespace tw::scheduler {

inline constexpr int kHighPrioritySlots = 8;
inline constexpr int kNormalPrioritySlots = 16;
inline constexpr int64_t kHighPriorityThreshold = 5;
inline constexpr int64_t kDefaultMaxHotModels = 3;

// A counting semaphore whose wait ends on the caller's cancellation or deadline.
class ContextSemaphore {
 public:
  explicit ContextSemaphore(int capacity) : capacity_(capacity) {}
  ContextSemaphore(const ContextSemaphore&) = delete;
  ContextSemaphore& operator=(const ContextSemaphore&) = delete;

  // Takes a slot, waiting while none is free. Fails with the context's error ("context
  // canceled" / "context deadline exceeded") when `ctx` ends first; no slot is then taken.
  Status Acquire(const ContextPtr& ctx);
  // Gives back one slot if any is taken; returns whether one was. Never blocks for long.
  bool TryRelease();
  int Taken() const;
  int Capacity() const { return capacity_; }

 private:
  const int capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int taken_ = 0;
};

class GPUScheduler {
 public:
  // The source of LoadedAt and LastAccessAt; called under the scheduler's lock.
  using Clock = std::function<types::Timestamp()>;

  // `maxHotModels` <= 0 becomes 3.
  explicit GPUScheduler(int64_t maxHotModels, Clock clock = types::Timestamp::Now);
  GPUScheduler(const GPUScheduler&) = delete;
  GPUScheduler& operator=(const GPUScheduler&) = delete;

  // Takes a slot of the high-priority semaphore for priority >= 5, else of the normal one;
  // waits until one frees or `ctx` ends (context's error, no slot taken).
  Status AcquireConcurrencySlot(const ContextPtr& ctx, int64_t priority);

  // Gives back one slot: of the high-priority semaphore if any is taken there, else of the
  // normal one if any is taken, else nothing. `priority` does not choose the semaphore (it is
  // accepted so call sites can pass what they acquired with). Never blocks.
  void ReleaseConcurrencySlot(int64_t priority = 0);

  // Makes the manifest's model resident: refreshes LastAccessAt and Pinned of a resident one;
  // otherwise evicts the least recently used unpinned model when the set is full and inserts
  // it. Fails with "all loaded models in VRAM are pinned or active; cannot allocate capacity
  // for <name>" when the set is full of pinned models (nothing changes).
  Status EnsureModelLoaded(const types::ModelManifest& manifest);

  // Copies of the resident models, in unspecified order.
  std::vector<types::LoadedModel> GetLoadedModels() const;

  // Removes a resident model, pinned or not. "model <name> is not currently loaded in VRAM"
  // when it is not resident.
  Status UnloadModel(std::string_view name);
  // Takes a deleted entry off the resident list, if it is on it (pinned or not), telling the
  // unload observer.
  void ForgetModel(std::string_view name);

  // Called with the name of every model that stops being resident (evicted or unloaded), under
  // the scheduler's lock: it must not call back into the scheduler. Set before serving.
  void SetUnloadObserver(std::function<void(const std::string& name)> observer) {
    onUnload_ = std::move(observer);
  }

  int64_t MaxHotModels() const { return maxHotModels_; }
  // Taken slots of each semaphore (for status figures and tests).
  int HighPrioritySlotsTaken() const { return highPriSem_.Taken(); }
  int NormalPrioritySlotsTaken() const { return normPriSem_.Taken(); }

 private:
  struct Resident {
    types::LoadedModel model;
    uint64_t accessSeq = 0;  // strictly increasing per use; orders LRU eviction
  };

  // Evicts the least recently used unpinned model; false when there is none. Caller holds mu_.
  bool evictLRUModelUnlocked();

  std::unordered_map<std::string, Resident> loadedModels_;  // guarded by mu_
  const int64_t maxHotModels_;
  const Clock clock_;
  ContextSemaphore highPriSem_{kHighPrioritySlots};
  ContextSemaphore normPriSem_{kNormalPrioritySlots};
  mutable std::mutex mu_;
  uint64_t accessCounter_ = 0;  // guarded by mu_
  std::function<void(const std::string&)> onUnload_;
};

}  // namespace tw::scheduler
