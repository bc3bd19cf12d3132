// The K-quants' matrix products alone, on the feed-forward down-projection shapes of the
// benchmark models (576 rows of 1536 and 896 rows of 4864, as in SmolLM2-135M and Qwen2.5-0.5B),
// for Q4_K, Q5_K and Q6_K at batches of 1, 2, 4, 8 and 64, with the AVX2 tiles (TW_SIMD=avx2) and
// the best ones of this CPU, against the machine's limits measured in the same run.
//
//   tw_kquant_bench [--threads 1,2]
//
// Each kernel level runs in a child process (--child), since the level is chosen once per
// process. The weights are cycled through copies totalling 256 MiB, so that a batch of one reads
// them from memory as decoding does; a product of `batch` rows reports its multiply-adds per
// second as a share of the 8-bit peak, and a batch of one its weight bytes per second as a share
// of the read bandwidth too.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench/native/machine_limits.h"
#include "internal/gguf/gguf.h"
#include "internal/kernels/compute_pool.h"
#include "internal/kernels/cpu.h"
#include "internal/kernels/matmul.h"
#include "internal/kernels/quant.h"

namespace tw::bench {
namespace {

using Clock = std::chrono::steady_clock;
using gguf::WeightType;

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

struct Shape {
  int64_t rows, cols;
};
constexpr Shape kShapes[] = {{576, 1536}, {896, 4864}};
constexpr WeightType kTypes[] = {WeightType::Q4_K, WeightType::Q5_K, WeightType::Q6_K};
constexpr int64_t kBatches[] = {1, 2, 4, 8, 64};

// Prints one line per case: type rows cols batch seconds-per-product.
int RunChild(int threads) {
  kernels::ComputePool pool(threads);
  std::mt19937 rng(1);
  std::normal_distribution<float> dist(0.0f, 1.0f);
  if (threads < 1 || threads > 256) return 2;
  for (const WeightType t : kTypes) {
    for (const Shape& s : kShapes) {
      const size_t rowBytes = gguf::RowBytes(t, static_cast<uint64_t>(s.cols));
      const size_t matrixBytes = rowBytes * static_cast<size_t>(s.rows);
      const size_t copies = std::max<size_t>(1, (size_t{256} << 20) / matrixBytes);
      std::vector<uint8_t> weights(matrixBytes * copies);
      std::vector<float> row(static_cast<size_t>(s.cols));
      for (int64_t r = 0; r < s.rows; ++r) {
        for (float& v : row) v = dist(rng);
        kernels::KernelsFor(t)->quantize(row.data(), weights.data() + r * rowBytes, s.cols);
      }
      for (size_t c = 1; c < copies; ++c) {
        std::memcpy(weights.data() + c * matrixBytes, weights.data(), matrixBytes);
      }
      for (const int64_t batch : kBatches) {
        std::vector<float> x(static_cast<size_t>(batch * s.cols)),
            y(static_cast<size_t>(batch * s.rows));
        for (float& v : x) v = dist(rng);
        double best = 1e30;
        size_t next = 0;
        for (int rep = 0; rep < 5; ++rep) {
          int64_t runs = 0;
          const auto t0 = Clock::now();
          double elapsed = 0;
          while (elapsed < 0.2) {
            const kernels::WeightView view{.type = t,
                                           .data = weights.data() + next * matrixBytes,
                                           .rows = s.rows,
                                           .cols = s.cols};
            next = (next + 1) % copies;
            kernels::MatMul(pool, view, x.data(), batch, y.data());
            ++runs;
            elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
          }
          best = std::min(best, elapsed / static_cast<double>(runs));
        }
        std::printf("%s %lld %lld %lld %.9g\n", std::string(gguf::LayoutOf(t).name).c_str(),
                    static_cast<long long>(s.rows), static_cast<long long>(s.cols),
                    static_cast<long long>(batch), best);
      }
    }
  }
  return 0;
}

int RunParent(const std::vector<int>& threadCounts) {
  if (!LimitsSupported()) {
    std::fprintf(stderr, "this CPU lacks AVX2/FMA: the limits cannot be measured\n");
    return 1;
  }
  char selfBuf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", selfBuf, sizeof selfBuf - 1);
  if (n <= 0) return 1;
  const std::string self(selfBuf, static_cast<size_t>(n));
  std::printf("K-quant matrix products: best kernels %s, load %s\n",
              kernels::SimdName(kernels::ActiveSimd()), LoadAverage().c_str());
  constexpr size_t kBuffer = size_t{1} << 30;
  std::unique_ptr<unsigned char, decltype(&std::free)> buf(
      static_cast<unsigned char*>(std::aligned_alloc(4096, kBuffer)), &std::free);
  std::memset(buf.get(), 1, kBuffer);
  for (const int t : threadCounts) {
    MachineLimits l;
    {
      kernels::ComputePool pool(t);
      l = MeasureLimits(pool, buf.get(), kBuffer);
    }
    std::printf("limits, %d thread(s): read %.1f GB/s, 8-bit %.1f G MAC/s (load %s)\n", t,
                l.readBytesPerSec / 1e9, l.int8MacsPerSec / 1e9, LoadAverage().c_str());
    std::printf("%-5s %-9s %5s %-7s %9s %8s %8s %8s\n", "type", "shape", "batch", "kernels", "us",
                "GMAC/s", "of peak", "of read");
    for (const char* level : {"avx2", ""}) {
      const std::string cmd = (*level != 0 ? std::string("TW_SIMD=") + level + " " : "") + "'" +
                              self + "' --child " + std::to_string(t);
      FILE* p = ::popen(cmd.c_str(), "r");
      if (p == nullptr) return 1;
      char name[16];
      long long rows, cols, batch;
      double sec;
      while (std::fscanf(p, "%15s %lld %lld %lld %lf", name, &rows, &cols, &batch, &sec) == 5) {
        WeightType type = WeightType::F32;
        for (const WeightType t : kTypes) {
          if (gguf::LayoutOf(t).name == std::string_view(name)) type = t;
        }
        if (type == WeightType::F32) continue;
        const double macs = static_cast<double>(rows * cols * batch) / sec;
        const double bytes =
            static_cast<double>(gguf::RowBytes(type, static_cast<uint64_t>(cols)) * rows) / sec;
        const std::string shape = std::to_string(rows) + "x" + std::to_string(cols);
        std::printf("%-5s %-9s %5lld %-7s %9.1f %8.1f %7.1f%% %7.1f%%\n", name, shape.c_str(),
                    batch, *level != 0 ? level : "best", sec * 1e6, macs / 1e9,
                    100 * macs / l.int8MacsPerSec, 100 * bytes / l.readBytesPerSec);
      }
      if (::pclose(p) != 0) return 1;
    }
    std::printf("load %s\n", LoadAverage().c_str());
  }
  return 0;
}

}  // namespace
}  // namespace tw::bench

int main(int argc, char** argv) {
  std::vector<int> threads = {1, 2};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--child" && i + 1 < argc) return tw::bench::RunChild(std::atoi(argv[i + 1]));
    if (a == "--threads" && i + 1 < argc) {
      threads.clear();
      std::stringstream list(argv[++i]);
      std::string item;
      while (std::getline(list, item, ',')) threads.push_back(std::atoi(item.c_str()));
      for (const int t : threads) {
        if (t < 1 || t > 256) {
          std::fprintf(stderr, "--threads takes counts from 1 to 256\n");
          return 2;
        }
      }
    } else {
      std::fprintf(stderr, "usage: tw_kquant_bench [--threads 1,2]\n");
      return 2;
    }
  }
  return tw::bench::RunParent(threads);
}
