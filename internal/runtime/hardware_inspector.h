#pragma once
// HardwareInspector: the status snapshot of the machine and of this process.
//
// GPUs come from running `nvidia-smi` (found on the PATH of the process environment, run
// directly without a shell) and parsing its CSV output; when that yields nothing, the list holds
// the fixed unified-memory entry alone, so a status always lists at least one GPU.
//
// The status endpoints need no key, so a snapshot must not cost a process each: all snapshots
// of one inspector share one probe. Callers that arrive while a probe runs wait for it and take
// its result; its GPU list is reused for snapshots up to `snapshotMaxAge` after it finished.
// Everything else in a snapshot (uptime, heap, the caller's counters) is measured per call. The
// tool gets `probeTimeout`; after it, the tool is killed and the fallback entry stands in.
//
// Used by both programs (the server's status endpoints and the client's offline figures), so it
// depends on nothing but the shared records and the base error type.
//
// Thread-safe: snapshots may be taken from any number of threads at once.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "pkg/types/records.h"

namespace tw::runtime {

inline constexpr std::string_view kStatusVersion = "1.0.0-tarnwick";
inline constexpr int64_t kTotalRAMMB = 32768;

struct InspectorOptions {
  // The clock of uptime and snapshot age; steady_clock::now when empty (tests inject one).
  std::function<std::chrono::steady_clock::time_point()> clock{};
  std::chrono::milliseconds snapshotMaxAge{1000};
  std::chrono::milliseconds probeTimeout{5000};
};

class HardwareInspector {
 public:
  explicit HardwareInspector(InspectorOptions options = {});
  HardwareInspector(const HardwareInspector&) = delete;
  HardwareInspector& operator=(const HardwareInspector&) = delete;

  // A snapshot. Never fails. Version "1.0.0-tarnwick", TotalRAMMB 32768 and QueueDepth 0 are
  // fixed; UptimeSeconds counts whole seconds since construction; UsedRAMMB is the heap this
  // process has allocated, in whole MiB (see HeapAllocatedBytes); the other three fields are
  // copied from the arguments. GPUs come from the shared probe (see above).
  types::SystemStatus GetSystemStatus(const std::vector<types::LoadedModel>& activeModels,
                                      int64_t activeRequests, int64_t totalInferences) const;

  // The snapshot GetSystemStatus would give, but only when it needs no probe: the shared GPU
  // list is at most `snapshotMaxAge` old and no probe is running. Never waits, so an event loop
  // may call it; nothing means the caller must take GetSystemStatus where blocking is allowed.
  std::optional<types::SystemStatus> TryGetSystemStatus(
      const std::vector<types::LoadedModel>& activeModels, int64_t activeRequests,
      int64_t totalInferences) const;

  // The shared GPU list under the same condition as TryGetSystemStatus, else nothing. Never
  // waits.
  std::optional<std::vector<types::GPUStats>> CachedGPUs() const;
  // The size of that list under the same condition, without copying it.
  std::optional<size_t> CachedGPUCount() const;

  // Whole seconds since construction, as in a snapshot.
  int64_t UptimeSeconds() const;

  // The NVIDIA GPUs when the probe finds any, in the tool's output order; otherwise the
  // unified-memory fallback entry alone. Runs the tool on every call (no sharing).
  std::vector<types::GPUStats> detectGPUs() const;

  // Runs `nvidia-smi --query-gpu=... --format=csv,noheader,nounits` and parses its output. Fails
  // when the tool cannot be started, exits with a non-zero status or outlives `probeTimeout`
  // (then it is killed with its process group); an output without usable lines gives an empty
  // list and no error.
  Result<std::vector<types::GPUStats>> probeNvidiaSMI() const;

  // Free GPU memory in MB summed over the detected GPUs (the fallback entry counts 12288).
  int64_t AvailableVRAM() const;

  // For callers that must not block (an event loop), in place of a snapshot that would probe.
  // Never waits.
  //  - kFresh: the shared list is fresh (take the snapshot at once); nothing is kept.
  //  - kWaiting: a probe runs; `then` is kept and called once that probe has ended and its list
  //    is shared, on the thread that ran it (one where blocking is allowed), without the lock
  //    held.
  //  - kClaimed: no probe runs and the list is stale. The caller now owns the next probe and
  //    must run it with RunClaimedProbe where blocking is allowed; until then, callers that
  //    arrive wait for it as for any probe in flight. Nothing is kept.
  // `then` must not throw.
  enum class ProbeState { kFresh, kWaiting, kClaimed };
  ProbeState AfterProbe(std::function<void()> then) const;
  // Runs the probe that AfterProbe's kClaimed handed to the caller, shares its list, wakes the
  // waiters and calls the kept callbacks.
  void RunClaimedProbe() const;

  // How many snapshot callers are blocked waiting for the probe in flight (observable for
  // tests; AfterProbe's callers are not counted).
  size_t WaitingForProbe() const;

 private:
  // Whether the shared GPU list may be reused: a probe has finished, none is running, and the
  // last one is at most `snapshotMaxAge` old. Called with `mu_` held.
  bool freshLocked() const;
  // The GPU list of the shared probe: joins the one in flight, reuses a fresh one, or runs one.
  std::vector<types::GPUStats> sharedGPUs() const;
  // Runs the tool for a probe whose `probing_` the caller has set, then shares the result.
  std::vector<types::GPUStats> runProbe() const;
  types::SystemStatus compose(std::vector<types::GPUStats> gpus,
                              const std::vector<types::LoadedModel>& activeModels,
                              int64_t activeRequests, int64_t totalInferences) const;

  InspectorOptions options_;
  std::chrono::steady_clock::time_point startTime_;

  mutable std::mutex mu_;  // guards the members below; never held while the tool runs
  mutable std::condition_variable probeDone_;
  mutable bool probing_ = false;
  mutable uint64_t generation_ = 0;  // probes finished
  mutable size_t waiting_ = 0;
  mutable std::vector<std::function<void()>> afterProbe_;  // for the probe in flight
  mutable std::chrono::steady_clock::time_point probedAt_;
  mutable std::vector<types::GPUStats> gpus_;
};

// A new inspector whose uptime counts from now.
std::unique_ptr<HardwareInspector> NewHardwareInspector(InspectorOptions options = {});

// The unified-memory entry reported when no NVIDIA GPU is found.
types::GPUStats UnifiedMemoryFallbackGPU();

// Parses `nvidia-smi` CSV output (fields: index, name, memory.total, memory.used, memory.free,
// utilization.gpu, temperature.gpu): one GPU per line with at least seven comma-separated fields
// (later fields ignored), each field trimmed; a field that is not a number becomes 0; the name
// gets " / CUDA" appended; backend "cuda". Lines with fewer fields are skipped.
std::vector<types::GPUStats> ParseNvidiaSMIOutput(std::string_view output);

// Bytes of heap memory this process currently has allocated (live allocations, from the
// allocator's own statistics: ordinary arena chunks plus separately mapped large blocks).
uint64_t HeapAllocatedBytes();

}  // namespace tw::runtime
