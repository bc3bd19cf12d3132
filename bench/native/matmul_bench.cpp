// The matrix products alone, against the multiply-add peak measured in the same run (8-bit for
// the quantised types, F32 FMA for the float ones): random weights of the shapes the 135M and
// 0.5B models use, in Q8_0, Q5_0 and the float types, times a batch of
// 512 activation rows (the prompt) and times one row (decoding, set against the read bandwidth
// over the weight bytes, with the weights larger than the caches so they come from memory).
//
//   tw_matmul_bench [--threads 1,2] [--types Q8_0,Q5_0,F16,BF16,F32]
//
// Each figure is the best of several repetitions; the load average is printed beside them.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench/native/machine_limits.h"
#include "internal/gguf/weight_type.h"
#include "internal/kernels/compute_pool.h"
#include "internal/kernels/cpu.h"
#include "internal/kernels/matmul.h"
#include "internal/kernels/quant.h"

namespace {

using Clock = std::chrono::steady_clock;
using tw::bench::LoadAverage;
using tw::kernels::WeightType;

double Since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

struct Shape {
  const char* name;
  int64_t rows, cols;
};

std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string part; std::getline(in, part, ',');) out.push_back(part);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string threadList = "1,2", typeList = "Q8_0,Q5_0";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--threads") {
      threadList = argv[i + 1];
    } else if (flag == "--types") {
      typeList = argv[i + 1];
    } else {
      std::fprintf(stderr, "unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  if (!tw::bench::LimitsSupported()) {
    std::fprintf(stderr, "this CPU lacks AVX2/FMA: the limits cannot be measured\n");
    return 1;
  }
  std::printf("matrix products: kernels %s, load %s\n",
              tw::kernels::SimdName(tw::kernels::ActiveSimd()), LoadAverage().c_str());
  const Shape shapes[] = {{"576x1536", 1536, 576},
                          {"1536x576", 576, 1536},
                          {"896x4864", 4864, 896},
                          {"4864x896", 896, 4864}};
  constexpr int64_t kBatch = 512;
  std::mt19937 rng(7);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> x(static_cast<size_t>(kBatch * 4864));
  for (float& v : x) v = normal(rng);

  constexpr size_t kBuffer = size_t{1} << 30;
  std::unique_ptr<unsigned char, decltype(&std::free)> buf(
      static_cast<unsigned char*>(std::aligned_alloc(4096, kBuffer)), &std::free);
  std::memset(buf.get(), 1, kBuffer);

  for (const std::string& t : Split(threadList)) {
    const int threads = std::atoi(t.c_str());
    if (threads <= 0) return 2;
    tw::kernels::ComputePool pool(threads);
    const tw::bench::MachineLimits lim = tw::bench::MeasureLimits(pool, buf.get(), kBuffer);
    std::printf(
        "%d thread(s): limits read %.1f GB/s, 8-bit %.1f G MAC/s, F32 %.1f G MAC/s (load %s)\n",
        threads, lim.readBytesPerSec / 1e9, lim.int8MacsPerSec / 1e9, lim.f32MacsPerSec / 1e9,
        LoadAverage().c_str());
    for (const std::string& typeName : Split(typeList)) {
      struct Named {
        const char* name;
        WeightType type;
        bool isFloat;
      };
      static constexpr Named kTypes[] = {{"Q8_0", WeightType::Q8_0, false},
                                         {"Q5_0", WeightType::Q5_0, false},
                                         {"F16", WeightType::F16, true},
                                         {"BF16", WeightType::BF16, true},
                                         {"F32", WeightType::F32, true}};
      const Named* named = nullptr;
      for (const Named& n : kTypes) {
        if (typeName == n.name) named = &n;
      }
      if (named == nullptr) {
        std::fprintf(stderr, "unknown type %s\n", typeName.c_str());
        return 2;
      }
      const WeightType type = named->type;
      const double peak = named->isFloat ? lim.f32MacsPerSec : lim.int8MacsPerSec;
      const tw::kernels::TypeKernels* k = tw::kernels::KernelsFor(type);
      for (const Shape& s : shapes) {
        const size_t rowBytes = tw::gguf::RowBytes(type, static_cast<uint64_t>(s.cols));
        // Enough copies of the matrix that one decoding pass reads them from memory.
        const int64_t copies = std::max<int64_t>(1, (256 << 20) / (rowBytes * s.rows));
        std::vector<uint8_t> w(rowBytes * static_cast<size_t>(s.rows * copies));
        std::vector<float> row(static_cast<size_t>(s.cols));
        for (int64_t r = 0; r < s.rows; ++r) {
          for (float& v : row) v = normal(rng) * 0.05f;
          k->quantize(row.data(), w.data() + static_cast<size_t>(r) * rowBytes, s.cols);
        }
        for (int64_t c = 1; c < copies; ++c) {
          std::memcpy(w.data() + static_cast<size_t>(c * s.rows) * rowBytes, w.data(),
                      rowBytes * static_cast<size_t>(s.rows));
        }
        std::vector<float> y(static_cast<size_t>(kBatch * s.rows));
        auto view = [&](int64_t c) {
          return tw::kernels::WeightView{
              .type = type,
              .data = w.data() + static_cast<size_t>(c * s.rows) * rowBytes,
              .rows = s.rows,
              .cols = s.cols};
        };
        double prompt = 1e30;
        for (int rep = 0; rep < 5; ++rep) {
          const auto t0 = Clock::now();
          tw::kernels::MatMul(pool, view(0), x.data(), kBatch, y.data());
          prompt = std::min(prompt, Since(t0));
        }
        double decode = 1e30;
        for (int rep = 0; rep < 5; ++rep) {
          const auto t0 = Clock::now();
          for (int64_t c = 0; c < copies; ++c)
            tw::kernels::MatMul(pool, view(c), x.data(), 1, y.data());
          decode = std::min(decode, Since(t0) / static_cast<double>(copies));
        }
        const double macs = static_cast<double>(s.rows * s.cols * kBatch);
        const double bytes = static_cast<double>(rowBytes * s.rows);
        std::printf(
            "  %s %-9s batch 512: %6.1f G MAC/s = %3.0f%% of peak | batch 1: %5.1f GB/s = %3.0f%% "
            "of read (load %s)\n",
            typeName.c_str(), s.name, macs / prompt / 1e9, 100 * macs / prompt / peak,
            bytes / decode / 1e9, 100 * bytes / decode / lim.readBytesPerSec,
            LoadAverage().c_str());
      }
    }
  }
  return 0;
}
