#pragma once
// The machine's limits that the native inference rates are set against, measured in the same run:
// memory read bandwidth, and the peak multiply-add rates of the two instruction sequences the
// kernels are built from. Every figure is the best of a few repetitions.

#include <string>

#include "internal/kernels/compute_pool.h"

namespace tw::bench {

struct MachineLimits {
  int threads = 0;
  double readBytesPerSec = 0;  // summing a 1 GiB buffer split across the threads
  double int8MacsPerSec = 0;   // vpmaddubsw + vpmaddwd + vpaddd: 32 byte products per sequence
  double f32MacsPerSec = 0;    // vfmadd231ps on 8 lanes
};

// Measures the limits on `pool`'s threads (each thread runs the same loop; rates are totals).
// `buffer` must hold `bytes` bytes, already written (so its pages are resident).
MachineLimits MeasureLimits(kernels::ComputePool& pool, const unsigned char* buffer, size_t bytes);

// Whether this CPU runs the AVX2 loops the limits use.
bool LimitsSupported();

// The load average as /proc/loadavg gives it ("1.02 0.80 0.75"), printed beside every figure.
std::string LoadAverage();

}  // namespace tw::bench
