#include "bench/native/machine_limits.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <vector>

namespace tw::bench {
namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// Sums [p, p + n) as 64-bit integers with four independent accumulators (n a multiple of 128),
// asking for the bytes `Ahead` ahead of the loads when it is not 0: some machines read faster
// with the hint than with their hardware prefetchers alone, and the decoding kernels use it, so
// the limit is the better of the two.
template <size_t Ahead>
__attribute__((target("avx2"))) uint64_t SumBytes(const unsigned char* p, size_t n) {
  __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0;
  for (size_t i = 0; i < n; i += 128) {
    if constexpr (Ahead != 0) {
      _mm_prefetch(reinterpret_cast<const char*>(p + i + Ahead), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(p + i + Ahead + 64), _MM_HINT_T0);
    }
    a0 = _mm256_add_epi64(a0, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i)));
    a1 = _mm256_add_epi64(a1, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i + 32)));
    a2 = _mm256_add_epi64(a2, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i + 64)));
    a3 = _mm256_add_epi64(a3, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i + 96)));
  }
  const __m256i s = _mm256_add_epi64(_mm256_add_epi64(a0, a1), _mm256_add_epi64(a2, a3));
  alignas(32) uint64_t lanes[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), s);
  return lanes[0] + lanes[1] + lanes[2] + lanes[3];
}

// `iterations` rounds of 8 independent vpmaddubsw -> vpmaddwd -> vpaddd sequences on registers
// only (asm, so the compiler can neither hoist nor fold them): 8 * 32 byte products per round.
__attribute__((target("avx2"))) void Int8Loop(int64_t iterations) {
  asm volatile(
      "vpcmpeqb %%ymm15, %%ymm15, %%ymm15\n\t"
      "vpabsb %%ymm15, %%ymm14\n\t"       // bytes of 1
      "vpsrlw $15, %%ymm15, %%ymm13\n\t"  // int16 lanes of 1
      "vpxor %%ymm0, %%ymm0, %%ymm0\n\t"
      "vpxor %%ymm1, %%ymm1, %%ymm1\n\t"
      "vpxor %%ymm2, %%ymm2, %%ymm2\n\t"
      "vpxor %%ymm3, %%ymm3, %%ymm3\n\t"
      "1:\n\t"
      "vpmaddubsw %%ymm14, %%ymm15, %%ymm4\n\t"
      "vpmaddwd %%ymm13, %%ymm4, %%ymm4\n\t"
      "vpaddd %%ymm4, %%ymm0, %%ymm0\n\t"
      "vpmaddubsw %%ymm14, %%ymm15, %%ymm5\n\t"
      "vpmaddwd %%ymm13, %%ymm5, %%ymm5\n\t"
      "vpaddd %%ymm5, %%ymm1, %%ymm1\n\t"
      "vpmaddubsw %%ymm14, %%ymm15, %%ymm6\n\t"
      "vpmaddwd %%ymm13, %%ymm6, %%ymm6\n\t"
      "vpaddd %%ymm6, %%ymm2, %%ymm2\n\t"
      "vpmaddubsw %%ymm14, %%ymm15, %%ymm7\n\t"
      "vpmaddwd %%ymm13, %%ymm7, %%ymm7\n\t"
      "vpaddd %%ymm7, %%ymm3, %%ymm3\n\t"
      "vpmaddubsw %%ymm14, %%ymm15, %%ymm8\n\t"
      "vpmaddwd %%ymm13, %%ymm8, %%ymm8\n\t"
      "vpaddd %%ymm8, %%ymm0, %%ymm0\n\t"
      "vpmaddubsw %%ymm14, %%ymm15, %%ymm9\n\t"
      "vpmaddwd %%ymm13, %%ymm9, %%ymm9\n\t"
      "vpaddd %%ymm9, %%ymm1, %%ymm1\n\t"
      "vpmaddubsw %%ymm14, %%ymm15, %%ymm10\n\t"
      "vpmaddwd %%ymm13, %%ymm10, %%ymm10\n\t"
      "vpaddd %%ymm10, %%ymm2, %%ymm2\n\t"
      "vpmaddubsw %%ymm14, %%ymm15, %%ymm11\n\t"
      "vpmaddwd %%ymm13, %%ymm11, %%ymm11\n\t"
      "vpaddd %%ymm11, %%ymm3, %%ymm3\n\t"
      "dec %0\n\t"
      "jnz 1b\n\t"
      "vzeroupper\n\t"
      : "+r"(iterations)
      :
      : "cc", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9",
        "xmm10", "xmm11", "xmm13", "xmm14", "xmm15");
}

// `iterations` rounds of 10 independent vfmadd231ps on registers only: 10 * 8 products per round.
__attribute__((target("avx2,fma"))) void FmaLoop(int64_t iterations) {
  asm volatile(
      "vxorps %%ymm0, %%ymm0, %%ymm0\n\t"
      "vxorps %%ymm1, %%ymm1, %%ymm1\n\t"
      "vxorps %%ymm2, %%ymm2, %%ymm2\n\t"
      "vxorps %%ymm3, %%ymm3, %%ymm3\n\t"
      "vxorps %%ymm4, %%ymm4, %%ymm4\n\t"
      "vxorps %%ymm5, %%ymm5, %%ymm5\n\t"
      "vxorps %%ymm6, %%ymm6, %%ymm6\n\t"
      "vxorps %%ymm7, %%ymm7, %%ymm7\n\t"
      "vxorps %%ymm8, %%ymm8, %%ymm8\n\t"
      "vxorps %%ymm9, %%ymm9, %%ymm9\n\t"
      "vxorps %%ymm14, %%ymm14, %%ymm14\n\t"
      "vxorps %%ymm15, %%ymm15, %%ymm15\n\t"
      "1:\n\t"
      "vfmadd231ps %%ymm14, %%ymm15, %%ymm0\n\t"
      "vfmadd231ps %%ymm14, %%ymm15, %%ymm1\n\t"
      "vfmadd231ps %%ymm14, %%ymm15, %%ymm2\n\t"
      "vfmadd231ps %%ymm14, %%ymm15, %%ymm3\n\t"
      "vfmadd231ps %%ymm14, %%ymm15, %%ymm4\n\t"
      "vfmadd231ps %%ymm14, %%ymm15, %%ymm5\n\t"
      "vfmadd231ps %%ymm14, %%ymm15, %%ymm6\n\t"
      "vfmadd231ps %%ymm14, %%ymm15, %%ymm7\n\t"
      "vfmadd231ps %%ymm14, %%ymm15, %%ymm8\n\t"
      "vfmadd231ps %%ymm14, %%ymm15, %%ymm9\n\t"
      "dec %0\n\t"
      "jnz 1b\n\t"
      "vzeroupper\n\t"
      : "+r"(iterations)
      :
      : "cc", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9",
        "xmm14", "xmm15");
}

// The AVX-512 forms of the two loops, for machines that have them, since the kernels use them
// there: `iterations` rounds of 10 independent vpdpbusd on 16 lanes (64 byte products each), or
// of 10 independent vfmadd231ps on 16 lanes (asm, as above: written with intrinsics, GCC 12 keeps
// the accumulators moving through other registers and the loop measures a third of the rate).
__attribute__((target("avx512f,avx512bw,avx512vnni"))) void Int8LoopAvx512(int64_t iterations) {
  asm volatile(
      "vpternlogd $0xff, %%zmm15, %%zmm15, %%zmm15\n\t"
      "vpabsb %%zmm15, %%zmm14\n\t"  // bytes of 1
      "1:\n\t"
      "vpdpbusd %%zmm14, %%zmm15, %%zmm0\n\t"
      "vpdpbusd %%zmm14, %%zmm15, %%zmm1\n\t"
      "vpdpbusd %%zmm14, %%zmm15, %%zmm2\n\t"
      "vpdpbusd %%zmm14, %%zmm15, %%zmm3\n\t"
      "vpdpbusd %%zmm14, %%zmm15, %%zmm4\n\t"
      "vpdpbusd %%zmm14, %%zmm15, %%zmm5\n\t"
      "vpdpbusd %%zmm14, %%zmm15, %%zmm6\n\t"
      "vpdpbusd %%zmm14, %%zmm15, %%zmm7\n\t"
      "vpdpbusd %%zmm14, %%zmm15, %%zmm8\n\t"
      "vpdpbusd %%zmm14, %%zmm15, %%zmm9\n\t"
      "dec %0\n\t"
      "jnz 1b\n\t"
      "vzeroupper\n\t"
      : "+r"(iterations)
      :
      : "cc", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9",
        "xmm14", "xmm15");
}

__attribute__((target("avx512f"))) void FmaLoopAvx512(int64_t iterations) {
  asm volatile(
      "vpternlogd $0xff, %%zmm15, %%zmm15, %%zmm15\n\t"
      "vpsrld $2, %%zmm15, %%zmm14\n\t"  // floats of about 2
      "vpxord %%zmm0, %%zmm0, %%zmm0\n\t"
      "vpxord %%zmm1, %%zmm1, %%zmm1\n\t"
      "vpxord %%zmm2, %%zmm2, %%zmm2\n\t"
      "vpxord %%zmm3, %%zmm3, %%zmm3\n\t"
      "vpxord %%zmm4, %%zmm4, %%zmm4\n\t"
      "vpxord %%zmm5, %%zmm5, %%zmm5\n\t"
      "vpxord %%zmm6, %%zmm6, %%zmm6\n\t"
      "vpxord %%zmm7, %%zmm7, %%zmm7\n\t"
      "vpxord %%zmm8, %%zmm8, %%zmm8\n\t"
      "vpxord %%zmm9, %%zmm9, %%zmm9\n\t"
      "1:\n\t"
      "vfmadd231ps %%zmm14, %%zmm14, %%zmm0\n\t"
      "vfmadd231ps %%zmm14, %%zmm14, %%zmm1\n\t"
      "vfmadd231ps %%zmm14, %%zmm14, %%zmm2\n\t"
      "vfmadd231ps %%zmm14, %%zmm14, %%zmm3\n\t"
      "vfmadd231ps %%zmm14, %%zmm14, %%zmm4\n\t"
      "vfmadd231ps %%zmm14, %%zmm14, %%zmm5\n\t"
      "vfmadd231ps %%zmm14, %%zmm14, %%zmm6\n\t"
      "vfmadd231ps %%zmm14, %%zmm14, %%zmm7\n\t"
      "vfmadd231ps %%zmm14, %%zmm14, %%zmm8\n\t"
      "vfmadd231ps %%zmm14, %%zmm14, %%zmm9\n\t"
      "dec %0\n\t"
      "jnz 1b\n\t"
      "vzeroupper\n\t"
      : "+r"(iterations)
      :
      : "cc", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9",
        "xmm14", "xmm15");
}

// Runs `fn` on every thread of the pool at once, `repeats` times; the best wall time.
template <class Fn>
double BestWall(kernels::ComputePool& pool, int repeats, Fn fn) {
  double best = 1e30;
  for (int r = 0; r < repeats; ++r) {
    const auto t0 = Clock::now();
    pool.Run([&](int worker, int workers) { fn(worker, workers); });
    best = std::min(best, Seconds(t0, Clock::now()));
  }
  return best;
}

}  // namespace

bool LimitsSupported() { return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"); }

MachineLimits MeasureLimits(kernels::ComputePool& pool, const unsigned char* buffer, size_t bytes) {
  MachineLimits m;
  m.threads = pool.threads();
  const auto threads = static_cast<size_t>(pool.threads());

  // Each thread sums its own contiguous share of the buffer, cut at 4 KiB boundaries.
  const size_t pages = bytes / 4096;
  std::atomic<uint64_t> sink{0};
  auto readWall = [&](uint64_t (*sum)(const unsigned char*, size_t)) {
    return BestWall(pool, 5, [&](int worker, int workers) {
      const size_t p0 = pages * static_cast<size_t>(worker) / static_cast<size_t>(workers);
      const size_t p1 = pages * static_cast<size_t>(worker + 1) / static_cast<size_t>(workers);
      sink.fetch_add(sum(buffer + p0 * 4096, (p1 - p0) * 4096), std::memory_order_relaxed);
    });
  };
  const double plainWall = readWall(SumBytes<0>);
  const double aheadWall = readWall(SumBytes<4096>);
  m.readBytesPerSec = static_cast<double>(pages * 4096) / std::min(plainWall, aheadWall);
  m.readLoop = aheadWall < plainWall ? "sum, prefetch 4 KB ahead" : "sum";

  constexpr int64_t kIterations = 20'000'000;
  const double int8Wall = BestWall(pool, 3, [&](int, int) { Int8Loop(kIterations); });
  m.int8MacsPerSec = static_cast<double>(threads * kIterations * 8 * 32) / int8Wall;
  m.int8Loop = "vpmaddubsw+vpmaddwd+vpaddd, 8 lanes";
  m.int8Avx2MacsPerSec = m.int8MacsPerSec;
  const double fmaWall = BestWall(pool, 3, [&](int, int) { FmaLoop(kIterations); });
  m.f32MacsPerSec = static_cast<double>(threads * kIterations * 10 * 8) / fmaWall;
  m.f32Loop = "vfmadd231ps, 8 lanes";
  m.f32Avx2MacsPerSec = m.f32MacsPerSec;
  // The peak is the machine's: where the 16-lane forms go faster, they set it.
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
      __builtin_cpu_supports("avx512vnni")) {
    constexpr int64_t kRounds = kIterations / 2;
    const double wall = BestWall(pool, 3, [&](int, int) { Int8LoopAvx512(kRounds); });
    const double rate = static_cast<double>(threads * kRounds * 10 * 64) / wall;
    if (rate > m.int8MacsPerSec) {
      m.int8MacsPerSec = rate;
      m.int8Loop = "vpdpbusd, 16 lanes";
    }
  }
  if (__builtin_cpu_supports("avx512f")) {
    constexpr int64_t kRounds = kIterations / 2;
    const double wall = BestWall(pool, 3, [&](int, int) { FmaLoopAvx512(kRounds); });
    const double rate = static_cast<double>(threads * kRounds * 10 * 16) / wall;
    if (rate > m.f32MacsPerSec) {
      m.f32MacsPerSec = rate;
      m.f32Loop = "vfmadd231ps, 16 lanes";
    }
  }
  return m;
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

}  // namespace tw::bench
