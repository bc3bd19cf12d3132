#pragma once
// The machine's limits that the native inference rates are set against, measured in the same run:
// memory read bandwidth, and the peak multiply-add rates of the instruction sequences the
// kernels are built from, in their widest form this CPU runs. Every figure is the best of a few
// repetitions.

#include <string>

#include "internal/kernels/compute_pool.h"

namespace tw::bench {

// Each rate is the best of the loops this CPU runs; the *Loop fields name the one that set it.
struct MachineLimits {
  int threads = 0;
  // Summing a 1 GiB buffer split across the threads, with and without software prefetch.
  double readBytesPerSec = 0;
  // 8-bit products: the best of vpmaddubsw + vpmaddwd + vpaddd on 8 lanes (32 per sequence) and,
  // where AVX-512 VNNI runs, vpdpbusd on 16 lanes (64 per instruction).
  double int8MacsPerSec = 0;
  // F32: the best of vfmadd231ps on 8 lanes and, where AVX-512 runs, on 16.
  double f32MacsPerSec = 0;
  // The 8-lane (AVX2) loops alone: the peak of a machine without AVX-512, which other engines'
  // published shares are set against.
  double int8Avx2MacsPerSec = 0;
  double f32Avx2MacsPerSec = 0;
  const char* readLoop = "";
  const char* int8Loop = "";
  const char* f32Loop = "";
};

// Measures the limits on `pool`'s threads (each thread runs the same loop; rates are totals).
// `buffer` must hold `bytes` bytes, already written (so its pages are resident).
MachineLimits MeasureLimits(kernels::ComputePool& pool, const unsigned char* buffer, size_t bytes);

// Whether this CPU runs the AVX2 loops the limits use.
bool LimitsSupported();

// The load average as /proc/loadavg gives it ("1.02 0.80 0.75"), printed beside every figure.
std::string LoadAverage();

}  // namespace tw::bench
