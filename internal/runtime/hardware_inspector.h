#pragma once
// HardwareInspector: the status snapshot of the machine and of this process.
//
// GPUs come from running `nvidia-smi` (found on the PATH of the process environment, run
// directly without a shell) and parsing its CSV output; when that yields nothing, the list holds
// the fixed unified-memory entry alone, so a status always lists at least one GPU. Nothing is
// cached: every snapshot runs the tool again, synchronously, on the calling thread.
//
// Used by both programs (the server's status endpoints and the client's offline figures), so it
// depends on nothing but the shared records and the base error type.
//
// Thread-safe: snapshots may be taken from any number of threads at once.

#include <chrono>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "pkg/types/records.h"

namespace tw::runtime {

inline constexpr std::string_view kStatusVersion = "1.0.0-tarnwick";
inline constexpr int64_t kTotalRAMMB = 32768;

class HardwareInspector {
 public:
  HardwareInspector();
  HardwareInspector(const HardwareInspector&) = delete;
  HardwareInspector& operator=(const HardwareInspector&) = delete;

  // A fresh snapshot. Never fails. Version "1.0.0-tarnwick", TotalRAMMB 32768 and QueueDepth 0
  // are fixed; UptimeSeconds counts whole seconds since construction; UsedRAMMB is the heap this
  // process has allocated, in whole MiB (see HeapAllocatedBytes); the other three fields are
  // copied from the arguments.
  types::SystemStatus GetSystemStatus(const std::vector<types::LoadedModel>& activeModels,
                                      int64_t activeRequests, int64_t totalInferences) const;

  // The NVIDIA GPUs when the probe finds any, in the tool's output order; otherwise the
  // unified-memory fallback entry alone.
  std::vector<types::GPUStats> detectGPUs() const;

  // Runs `nvidia-smi --query-gpu=... --format=csv,noheader,nounits` and parses its output. Fails
  // when the tool cannot be started or exits with a non-zero status; an output without usable
  // lines gives an empty list and no error.
  Result<std::vector<types::GPUStats>> probeNvidiaSMI() const;

  // Free GPU memory in MB summed over the detected GPUs (the fallback entry counts 12288).
  int64_t AvailableVRAM() const;

 private:
  std::chrono::steady_clock::time_point startTime_;
  mutable std::shared_mutex mu_;  // taken shared by every snapshot
};

// A new inspector whose uptime counts from now.
std::unique_ptr<HardwareInspector> NewHardwareInspector();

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
