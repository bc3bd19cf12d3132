#pragma once
// WorkerPools: the bounded thread pools that run whatever may block, so that no I/O thread ever
// waits. Two lanes (see Lane in http.h):
//  - inference: generation that may wait for a GPU slot. Sized to the scheduler's 24 slots plus
//    waiting room, so work holding slots never waits behind work that waits for one;
//  - general: downloads, forwarding, benchmarks, hardware probes and catalogue writes. Inference
//    work never runs here, so a queue of requests waiting for GPU slots can never starve these
//    routes, and none of this work waits for anything that needs a pool thread: no deadlock.
// Work posted after Stop is dropped. Thread-safe.

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <functional>

#include "internal/gateway/http.h"

namespace tw::gateway {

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

  void Post(Lane lane, std::function<void()> work) {
    boost::asio::post(lane == Lane::kInference ? inference_ : general_, std::move(work));
  }

  // Drops queued work; running work goes on until it returns.
  void Stop() {
    inference_.stop();
    general_.stop();
  }
  // Waits for running work to return.
  void Join() {
    inference_.join();
    general_.join();
  }

 private:
  boost::asio::thread_pool inference_;
  boost::asio::thread_pool general_;
};

}  // namespace tw::gateway
