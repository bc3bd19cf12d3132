#include "internal/scheduler/gpu_scheduler.h"

#include <fmt/format.h>

#include "internal/base/logger.h"

namespace tw::scheduler {

Status ContextSemaphore::Acquire(const ContextPtr& ctx) {
  {
    std::lock_guard lock(mu_);
    if (taken_ < capacity_) {
      ++taken_;
      return {};
    }
  }
  // The cancellation callback takes mu_, so it is registered (and, by the destruction order of
  // `reg` and `lock` below, unregistered) while mu_ is not held: the context runs callbacks
  // under its own lock, and that lock is always taken before mu_, never after.
  Context::Registration reg = ctx->OnDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  const auto deadline = ctx->Deadline();
  std::unique_lock lock(mu_);
  for (;;) {
    if (taken_ < capacity_) {
      ++taken_;
      return {};
    }
    if (ctx->Done()) return Fail(ctx->ErrText());
    if (deadline) {
      if (cv_.wait_until(lock, *deadline) == std::cv_status::timeout && taken_ >= capacity_) {
        // The context reports the deadline from now on.
        return Fail(ctx->Done() ? ctx->ErrText() : std::string("context deadline exceeded"));
      }
    } else {
      cv_.wait(lock);
    }
  }
}

bool ContextSemaphore::TryRelease() {
  {
    std::lock_guard lock(mu_);
    if (taken_ == 0) return false;
    --taken_;
  }
  cv_.notify_all();
  return true;
}

int ContextSemaphore::Taken() const {
  std::lock_guard lock(mu_);
  return taken_;
}

GPUScheduler::GPUScheduler(int64_t maxHotModels, Clock clock)
    : maxHotModels_(maxHotModels > 0 ? maxHotModels : kDefaultMaxHotModels),
      clock_(std::move(clock)) {}

Status GPUScheduler::AcquireConcurrencySlot(const ContextPtr& ctx, int64_t priority) {
  if (priority >= kHighPriorityThreshold) return highPriSem_.Acquire(ctx);
  return normPriSem_.Acquire(ctx);
}

void GPUScheduler::ReleaseConcurrencySlot(int64_t /*priority*/) {
  if (highPriSem_.TryRelease()) return;
  normPriSem_.TryRelease();
}

Status GPUScheduler::EnsureModelLoaded(const types::ModelManifest& manifest) {
  std::lock_guard lock(mu_);
  const types::Timestamp now = clock_();
  if (auto it = loadedModels_.find(manifest.Name); it != loadedModels_.end()) {
    it->second.model.LastAccessAt = now;
    it->second.model.Pinned = manifest.Pinned;
    it->second.accessSeq = ++accessCounter_;
    return {};
  }
  if (static_cast<int64_t>(loadedModels_.size()) >= maxHotModels_ && !evictLRUModelUnlocked()) {
    return Fail(fmt::format(
        "all loaded models in VRAM are pinned or active; cannot allocate capacity for {}",
        manifest.Name));
  }
  Resident r;
  r.model.Name = manifest.Name;
  r.model.VRAMUsageMB = manifest.VRAMRequiredMB;
  r.model.LoadedAt = now;
  r.model.LastAccessAt = now;
  r.model.Priority = 1;
  r.model.Pinned = manifest.Pinned;
  r.accessSeq = ++accessCounter_;
  loadedModels_.emplace(manifest.Name, std::move(r));
  log::Linef("[SCHEDULER] Model '{}' resident in VRAM ({} MB, Pinned: {})", manifest.Name,
             manifest.VRAMRequiredMB, manifest.Pinned ? "true" : "false");
  return {};
}

bool GPUScheduler::evictLRUModelUnlocked() {
  // Recency follows the order of uses (a counter), which agrees with LastAccessAt while the wall
  // clock runs forward and stays right when it is stepped back or two uses share a reading.
  auto victim = loadedModels_.end();
  for (auto it = loadedModels_.begin(); it != loadedModels_.end(); ++it) {
    if (it->second.model.Pinned) continue;
    if (victim == loadedModels_.end() || it->second.accessSeq < victim->second.accessSeq) {
      victim = it;
    }
  }
  if (victim == loadedModels_.end()) return false;
  log::Linef("[SCHEDULER] LRU Evicting model '{}' from VRAM", victim->first);
  const std::string name = victim->first;
  loadedModels_.erase(victim);
  if (onUnload_) onUnload_(name);
  return true;
}

std::vector<types::LoadedModel> GPUScheduler::GetLoadedModels() const {
  std::lock_guard lock(mu_);
  std::vector<types::LoadedModel> out;
  out.reserve(loadedModels_.size());
  for (const auto& [name, r] : loadedModels_) out.push_back(r.model);
  return out;
}

Status GPUScheduler::UnloadModel(std::string_view name) {
  std::lock_guard lock(mu_);
  auto it = loadedModels_.find(std::string(name));
  if (it == loadedModels_.end()) {
    return Fail(fmt::format("model {} is not currently loaded in VRAM", name));
  }
  loadedModels_.erase(it);
  log::Linef("[SCHEDULER] Model '{}' manually unloaded from VRAM", name);
  if (onUnload_) onUnload_(std::string(name));
  return {};
}

void GPUScheduler::ForgetModel(std::string_view name) {
  std::lock_guard lock(mu_);
  auto it = loadedModels_.find(std::string(name));
  if (it == loadedModels_.end()) return;
  loadedModels_.erase(it);
  log::Linef("[SCHEDULER] Model '{}' deleted; no longer resident", name);
  if (onUnload_) onUnload_(std::string(name));
}

}  // namespace tw::scheduler
