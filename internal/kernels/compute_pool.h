#pragma once
// ComputePool: the threads that share a matrix product's rows. The calling thread works too, so a
// pool of N threads starts N - 1 workers. Workers spin briefly waiting for the next job, then
// sleep on a condition variable, so an idle pool costs no CPU.
//
// One job at a time: Run may be called from any thread, and calls are serialised.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace tw::kernels {

class ComputePool {
 public:
  explicit ComputePool(int threads);
  ~ComputePool();
  ComputePool(const ComputePool&) = delete;
  ComputePool& operator=(const ComputePool&) = delete;

  int threads() const;
  // Calls fn(worker, workers) once on each of the pool's threads (worker in [0, workers)) and
  // returns when all have returned. `fn` splits its own work by worker index and must not throw.
  // A Run from inside a job of the same pool calls fn(0, 1) on the calling thread instead of
  // waiting for itself.
  void Run(const std::function<void(int worker, int workers)>& fn);
  // Splits [0, n) into contiguous ranges aligned to `grain` (a few per thread) and calls
  // fn(begin, end) for each non-empty one, on whichever of the pool's threads takes it first:
  // the calling thread works through them too, and a worker that has not started by the time
  // every range is done is not waited for.
  void ParallelFor(int64_t n, int64_t grain, const std::function<void(int64_t, int64_t)>& fn);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The default thread count: TW_COMPUTE_THREADS when set to a positive number; else the CPUs in this
// process's affinity mask, capped by its cgroup CPU quota and by the physical core count.
int DefaultComputeThreads();

// The CPU limit of a cgroup v2 `cpu.max` text ("<quota> <period>" or "max <period>"): the quota
// rounded up to whole CPUs, or nothing when there is no limit or the text is not of that form.
std::optional<int> CpuQuotaFromCpuMax(std::string_view text);

// The process-wide pool of DefaultComputeThreads() threads, made on first use.
ComputePool& SharedComputePool();

}  // namespace tw::kernels
