#pragma once
// WorkerPools: the bounded thread pools that run whatever may block, so that no I/O thread ever
// waits. Two lanes (see Lane in http.h):
//  - inference: generation that may wait for a GPU slot. Up to the scheduler's 24 slots plus
//    waiting room, so work holding slots never waits behind work that waits for one;
//  - general: downloads, forwarding, benchmarks, hardware probes and catalogue writes. Inference
//    work never runs here, so a queue of requests waiting for GPU slots can never starve these
//    routes, and none of this work waits for anything that needs a pool thread: no deadlock.
// A lane starts a thread only when work is queued and none of its threads is free, up to its
// bound; threads then stay for later work. An idle server (or one whose work all runs on the I/O
// threads) holds no pool thread at all, and the bound is what the argument above rests on: every
// queued item gets a thread of its own up to it, exactly as with threads started in advance.
// Work posted after Stop is dropped. Thread-safe.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/gateway/http.h"

namespace tw::gateway {

// One lane: a queue and at most `maxThreads` threads, started on demand.
class WorkerPool {
 public:
  explicit WorkerPool(unsigned maxThreads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Post(std::function<void()> work);
  // Drops queued work; running work goes on until it returns.
  void Stop();
  // Waits for running work to return (after Stop).
  void Join();
  // Threads started so far, and how many of them wait for work.
  size_t Threads() const;
  size_t IdleThreads() const;

 private:
  void run();

  const size_t maxThreads_;
  mutable std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  size_t idle_ = 0;  // threads waiting for work
  bool stopped_ = false;
  std::vector<std::jthread> threads_;
};

class WorkerPools {
 public:
  WorkerPools(unsigned inferenceThreads = 32, unsigned generalThreads = 16)
      : inference_(inferenceThreads), general_(generalThreads) {}
  ~WorkerPools() {
    Stop();
    Join();
  }
  WorkerPools(const WorkerPools&) = delete;
  WorkerPools& operator=(const WorkerPools&) = delete;

  void Post(Lane lane, std::function<void()> work) { pool(lane).Post(std::move(work)); }

  // Drops queued work; running work goes on until it returns.
  void Stop() {
    inference_.Stop();
    general_.Stop();
  }
  // Waits for running work to return.
  void Join() {
    inference_.Join();
    general_.Join();
  }

  // Threads a lane has started so far (for tests and diagnostics).
  size_t Threads(Lane lane) const { return pool(lane).Threads(); }
  size_t IdleThreads(Lane lane) const { return pool(lane).IdleThreads(); }

 private:
  WorkerPool& pool(Lane lane) { return lane == Lane::kInference ? inference_ : general_; }
  const WorkerPool& pool(Lane lane) const {
    return lane == Lane::kInference ? inference_ : general_;
  }

  WorkerPool inference_;
  WorkerPool general_;
};

}  // namespace tw::gateway
