// The native inference benchmark: in one run, the machine's limits (read bandwidth, peak 8-bit
// and F32 multiply-add rates) at each thread count, then for random-weight files of real models'
// shapes and weight types: decoding and prompt rates as shares of those limits (the prompt's
// also as a share of the 8-lane loops' peak, which other engines' shares are set against), time to
// first token, the loaded model's RSS, and the time to make it resident against reading its file
// once.
//
//   tw_native_bench [--threads 1,2] [--dir DIR] [--results FILE] [--label TEXT] [--quick]
//
// Each model runs in a child process of this program (--child), so that its RSS is its own.
// The files are written once into DIR (default $XDG_CACHE_HOME/tarnwick/bench-models, else
// ~/.cache/tarnwick/bench-models) and reused by later runs.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench/native/machine_limits.h"
#include "bench/native/model_files.h"
#include "internal/gguf/gguf.h"
#include "internal/kernels/compute_pool.h"
#include "internal/kernels/cpu.h"
#include "internal/models/decoder_model.h"

namespace tw::bench {
namespace {

using Clock = std::chrono::steady_clock;
double Since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// A field of /proc/self/status in bytes (VmRSS, VmHWM).
uint64_t StatusBytes(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(key);
  while (std::getline(in, line)) {
    if (line.compare(0, n, key) == 0 && line.size() > n && line[n] == ':') {
      return std::strtoull(line.c_str() + n + 1, nullptr, 10) * 1024;
    }
  }
  return 0;
}

// Reads the whole file once through a 4 MiB buffer; seconds.
double ReadOnce(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  std::vector<char> buf(4 << 20);
  const auto t0 = Clock::now();
  while (::read(fd, buf.data(), buf.size()) > 0) {
  }
  const double s = Since(t0);
  ::close(fd);
  return s;
}

int32_t Argmax(const float* v, int64_t n) {
  return static_cast<int32_t>(std::max_element(v, v + n) - v);
}

// ---- The child: one model file at one thread count ----

struct ChildFigures {
  double fileBytes = 0, weightBytes = 0, tokenMacs = 0, outputMacs = 0;
  double readS = 0, loadS = 0, residentS = 0, ttftS = 0, decodeTps = 0, promptS = 0;
  double kvBytes = 0, rssBytes = 0, hwmBytes = 0, baseRss = 0;
};

int RunChild(const std::string& path, int threads, bool quick) {
  ChildFigures f;
  ReadOnce(path);  // into the page cache, if it was not
  f.readS = ReadOnce(path);
  f.baseRss = static_cast<double>(StatusBytes("VmRSS"));

  // Resident: mapped, bound and every page touched, as the first step would otherwise do.
  const auto t0 = Clock::now();
  auto file = gguf::File::Open(path);
  if (!file) {
    std::fprintf(stderr, "%s\n", file.error().message().c_str());
    return 1;
  }
  auto model = models::DecoderModel::Load(*file);
  if (!model) {
    std::fprintf(stderr, "%s\n", model.error().message().c_str());
    return 1;
  }
  f.loadS = Since(t0);
  const auto bytes = (*file)->bytes();
  volatile uint8_t sink = 0;
  for (size_t i = 0; i < bytes.size(); i += 4096) sink = sink + bytes[i];
  f.residentS = Since(t0);
  f.fileBytes = static_cast<double>(bytes.size());
  f.weightBytes = static_cast<double>((*model)->weightBytes());
  for (const gguf::TensorInfo& t : (*file)->tensors()) {
    if (t.dims.size() == 2 && t.name.rfind("blk.", 0) == 0) {
      f.tokenMacs += static_cast<double>(t.dims[0] * t.dims[1]);
    }
  }
  const gguf::TensorInfo* out = (*file)->FindTensor("output.weight");
  if (out == nullptr) out = (*file)->FindTensor("token_embd.weight");
  f.outputMacs = static_cast<double>(out->dims[0] * out->dims[1]);

  const models::DecoderModel& m = **model;
  const int64_t vocab = m.config().vocab;
  kernels::ComputePool pool(threads);
  models::ForwardScratch scratch;
  std::vector<float> logits(static_cast<size_t>(vocab));
  std::mt19937 rng(1);
  auto randomTokens = [&](int64_t n) {
    std::vector<int32_t> t(static_cast<size_t>(n));
    for (int32_t& id : t) id = static_cast<int32_t>(rng() % static_cast<uint32_t>(vocab));
    return t;
  };
  auto step = [&](models::KVCache& cache, const std::vector<int32_t>& tokens) {
    models::SequenceBatch seq{.cache = &cache, .tokens = tokens, .logits = logits.data()};
    auto st = m.Forward(pool, {&seq, 1}, scratch);
    if (!st) {
      std::fprintf(stderr, "%s\n", st.error().message().c_str());
      std::exit(1);
    }
  };

  // Time to first token of a 32-token prompt (best of 3, fresh caches), then decoding.
  const int64_t decodeSteps = quick ? 16 : 64;
  f.ttftS = 1e30;
  for (int r = 0; r < 3; ++r) {
    models::KVCache cache = m.NewCache();
    const auto prompt = randomTokens(32);
    const auto ts = Clock::now();
    step(cache, prompt);
    f.ttftS = std::min(f.ttftS, Since(ts));
    if (r < 2) continue;
    // The best of four windows of the steps: the machine is shared, and a window in which this
    // process was preempted says nothing about the code.
    const int64_t window = decodeSteps / 4;
    for (int w = 0; w < 4; ++w) {
      const auto td = Clock::now();
      for (int64_t i = 0; i < window; ++i) step(cache, {Argmax(logits.data(), vocab)});
      f.decodeTps = std::max(f.decodeTps, static_cast<double>(window) / Since(td));
    }
  }

  // A prompt of 512 tokens (best of 2); the RSS is read with its cache still held.
  f.promptS = 1e30;
  for (int r = 0; r < (quick ? 1 : 2); ++r) {
    models::KVCache cache = m.NewCache();
    const auto prompt = randomTokens(512);
    const auto tp = Clock::now();
    step(cache, prompt);
    f.promptS = std::min(f.promptS, Since(tp));
    f.kvBytes = static_cast<double>(cache.bytes());
    f.rssBytes = static_cast<double>(StatusBytes("VmRSS"));
  }
  f.hwmBytes = static_cast<double>(StatusBytes("VmHWM"));
  std::printf(
      "file_bytes=%.0f weight_bytes=%.0f token_macs=%.0f output_macs=%.0f read_s=%.6f "
      "load_s=%.6f resident_s=%.6f ttft_s=%.6f decode_tps=%.4f prompt_s=%.6f kv_bytes=%.0f "
      "rss_bytes=%.0f hwm_bytes=%.0f base_rss=%.0f\n",
      f.fileBytes, f.weightBytes, f.tokenMacs, f.outputMacs, f.readS, f.loadS, f.residentS, f.ttftS,
      f.decodeTps, f.promptS, f.kvBytes, f.rssBytes, f.hwmBytes, f.baseRss);
  return 0;
}

// ---- The parent ----

std::map<std::string, double> ParseFigures(const std::string& line) {
  std::map<std::string, double> out;
  std::istringstream in(line);
  std::string kv;
  while (in >> kv) {
    const size_t eq = kv.find('=');
    if (eq != std::string::npos) out[kv.substr(0, eq)] = std::strtod(kv.c_str() + eq + 1, nullptr);
  }
  return out;
}

std::string RunSelf(const std::string& self, const std::string& args) {
  const std::string cmd = "'" + self + "' " + args;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return {};
  std::string out;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  if (::pclose(p) != 0) return {};
  return out;
}

std::string DefaultDir() {
  if (const char* x = std::getenv("XDG_CACHE_HOME"); x != nullptr && *x != '\0') {
    return std::string(x) + "/tarnwick/bench-models";
  }
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : ".") + "/.cache/tarnwick/bench-models";
}

std::string Format(const char* fmt, double a) {
  char buf[64];
  std::snprintf(buf, sizeof buf, fmt, a);
  return buf;
}

int RunParent(const std::vector<int>& threadCounts, const std::string& dir,
              const std::string& results, const std::string& label, bool quick) {
  if (!LimitsSupported()) {
    std::fprintf(stderr, "this CPU lacks AVX2/FMA: the limits cannot be measured\n");
    return 1;
  }
  const std::string startLoad = LoadAverage();
  std::printf("native inference benchmark: kernels %s, load %s\n",
              kernels::SimdName(kernels::ActiveSimd()), startLoad.c_str());

  std::map<int, MachineLimits> limits;
  {
    constexpr size_t kBuffer = size_t{1} << 30;
    std::unique_ptr<unsigned char, decltype(&std::free)> buf(
        static_cast<unsigned char*>(std::aligned_alloc(4096, kBuffer)), &std::free);
    std::memset(buf.get(), 1, kBuffer);
    for (const int t : threadCounts) {
      kernels::ComputePool pool(t);
      limits[t] = MeasureLimits(pool, buf.get(), kBuffer);
      const MachineLimits& l = limits[t];
      std::printf(
          "limits, %d thread(s): read %.1f GB/s (%s), 8-bit %.1f G MAC/s (%s; 8 lanes %.1f), "
          "F32 FMA %.1f G MAC/s (%s; 8 lanes %.1f)\n",
          t, l.readBytesPerSec / 1e9, l.readLoop, l.int8MacsPerSec / 1e9, l.int8Loop,
          l.int8Avx2MacsPerSec / 1e9, l.f32MacsPerSec / 1e9, l.f32Loop, l.f32Avx2MacsPerSec / 1e9);
    }
  }

  std::filesystem::create_directories(dir);
  struct Row {
    std::string model, mix;
    int threads;
    std::map<std::string, double> f;
  };
  std::vector<Row> rows;
  char selfBuf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", selfBuf, sizeof selfBuf - 1);
  if (n <= 0) return 1;
  const std::string self(selfBuf, static_cast<size_t>(n));
  for (const ModelShape& shape : {SmolLM2_135M(), Qwen25_05B()}) {
    for (const WeightMix mix : {WeightMix::Q8_0, WeightMix::Q4_K_M, WeightMix::F16}) {
      const std::string path = dir + "/" + shape.name + "-" + MixName(mix) + "-random-v1.gguf";
      const auto tw = Clock::now();
      if (auto st = EnsureModelFile(shape, mix, path); !st) {
        std::fprintf(stderr, "writing %s: %s\n", path.c_str(), st.error().message().c_str());
        return 1;
      }
      std::fprintf(stderr, "%s ready (%.1f s)\n", path.c_str(), Since(tw));
      for (const int t : threadCounts) {
        const std::string out = RunSelf(self, "--child '" + path + "' --threads " +
                                                  std::to_string(t) + (quick ? " --quick" : ""));
        if (out.empty()) {
          std::fprintf(stderr, "the run of %s at %d threads failed\n", path.c_str(), t);
          return 1;
        }
        rows.push_back({shape.name, MixName(mix), t, ParseFigures(out)});
      }
    }
  }

  // The table: rates against the same run's limits.
  std::ostringstream md;
  md << "| model | weights | threads | decode tok/s | of the limit | prompt-512 tok/s | of peak MAC"
        " | of 8-lane peak | TTFT (32) ms | RSS MB | RSS limit MB | load ms | resident ms |"
        " read once ms | resident / read |\n"
        "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n";
  for (const Row& r : rows) {
    const MachineLimits& l = limits[r.threads];
    const auto& f = r.f;
    const double decodeLimit = l.readBytesPerSec / f.at("weight_bytes");
    // The machine's peak (its widest loop), and the 8-lane loops' (other engines' reference).
    const double peak = r.mix == "F16" ? l.f32MacsPerSec : l.int8MacsPerSec;
    const double peak8 = r.mix == "F16" ? l.f32Avx2MacsPerSec : l.int8Avx2MacsPerSec;
    const double promptMacs = f.at("token_macs") * 512 + f.at("output_macs");
    const double rssLimit = f.at("file_bytes") + f.at("kv_bytes") + 40e6;
    md << "| " << r.model << " | " << r.mix << " (" << Format("%.0f", f.at("file_bytes") / 1e6)
       << " MB) | " << r.threads << " | " << Format("%.1f", f.at("decode_tps")) << " | "
       << Format("%.0f%%", 100 * f.at("decode_tps") / decodeLimit) << " of "
       << Format("%.0f", decodeLimit) << " | " << Format("%.0f", 512 / f.at("prompt_s")) << " | "
       << Format("%.0f%%", 100 * promptMacs / f.at("prompt_s") / peak) << " | "
       << Format("%.0f%%", 100 * promptMacs / f.at("prompt_s") / peak8) << " | "
       << Format("%.1f", f.at("ttft_s") * 1e3) << " | " << Format("%.0f", f.at("hwm_bytes") / 1e6)
       << " | " << Format("%.0f", rssLimit / 1e6) << " | " << Format("%.1f", f.at("load_s") * 1e3)
       << " | " << Format("%.1f", f.at("resident_s") * 1e3) << " | "
       << Format("%.1f", f.at("read_s") * 1e3) << " | "
       << Format("%.2f", f.at("resident_s") / f.at("read_s")) << " |\n";
  }
  std::ostringstream lim;
  for (const auto& [t, l] : limits) {
    lim << "- " << t << " thread(s): read " << Format("%.1f", l.readBytesPerSec / 1e9) << " GB/s ("
        << l.readLoop << "), 8-bit multiply-add " << Format("%.1f", l.int8MacsPerSec / 1e9)
        << " G/s (" << l.int8Loop << "; 8 lanes " << Format("%.1f", l.int8Avx2MacsPerSec / 1e9)
        << "), F32 FMA " << Format("%.1f", l.f32MacsPerSec / 1e9) << " G/s (" << l.f32Loop
        << "; 8 lanes " << Format("%.1f", l.f32Avx2MacsPerSec / 1e9) << ")\n";
  }
  const std::string endLoad = LoadAverage();
  std::printf("\n%s\n%s", lim.str().c_str(), md.str().c_str());
  std::printf("load average at start %s, at end %s\n", startLoad.c_str(), endLoad.c_str());

  if (!results.empty()) {
    std::ofstream out(results, std::ios::app);
    const std::time_t now = std::time(nullptr);
    char when[64];
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
    out << "\n### Native inference, " << when << (label.empty() ? "" : ", " + label) << "\n\n"
        << "`tw_native_bench` (kernels " << kernels::SimdName(kernels::ActiveSimd())
        << "), load average " << startLoad << " at start, " << endLoad
        << " at end. Limits measured in the same run:\n\n"
        << lim.str() << "\n"
        << md.str();
  }
  return 0;
}

std::vector<int> ParseThreads(const std::string& s) {
  std::vector<int> out;
  std::istringstream in(s);
  std::string part;
  while (std::getline(in, part, ',')) {
    const int t = std::atoi(part.c_str());
    if (t > 0) out.push_back(t);
  }
  return out;
}

}  // namespace
}  // namespace tw::bench

int main(int argc, char** argv) {
  std::string child, dir = tw::bench::DefaultDir(), results, label, threads = "1,2";
  bool quick = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--child") {
      child = next();
    } else if (a == "--threads") {
      threads = next();
    } else if (a == "--dir") {
      dir = next();
    } else if (a == "--results") {
      results = next();
    } else if (a == "--label") {
      label = next();
    } else if (a == "--quick") {
      quick = true;
    } else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  const std::vector<int> counts = tw::bench::ParseThreads(threads);
  if (counts.empty()) return 2;
  if (!child.empty()) return tw::bench::RunChild(child, counts.front(), quick);
  return tw::bench::RunParent(counts, dir, results, label, quick);
}
