// The native side of the embeddings benchmark: all-MiniLM-L6-v2 through the embedding runtime
// (tokenisation included, as a caller pays it), on the same texts as the Python reference
// (bench/python/embeddings_reference.py --print-inputs), at each thread count:
//   - embeddings per second on the batch of 32 short and the batch of 32 long inputs;
//   - the latency of one short input, in process;
//   - the same run's limits: the F32 multiply-add peak of 16-lane (AVX-512) FMAs, and the rate
//     of each of the encoder's weight products on the short and the long batch's rows, so every
//     figure has its share of the peak beside it.
// The model is fetched into the download cache and converted there on first use, and the file is
// also placed in --model-dir (for the HTTP part of bench/embeddings.sh). Prints one JSON object.
//
//   tw_embeddings_bench --inputs ref.json --threads 1,2 --type F32 --model-dir DIR

#include <immintrin.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "internal/hub/convert.h"
#include "internal/hub/fetch.h"
#include "internal/hub/hub_client.h"
#include "internal/inference/embedding_runtime.h"
#include "internal/kernels/compute_pool.h"
#include "internal/kernels/cpu.h"
#include "internal/kernels/packed_matmul.h"

namespace {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kRepo = "sentence-transformers/all-MiniLM-L6-v2";

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "tw_embeddings_bench: %s\n", why.c_str());
  std::exit(1);
}

std::vector<std::string> Texts(const json::value& v) {
  std::vector<std::string> out;
  for (const auto& t : v.as_array()) out.emplace_back(t.as_string());
  return out;
}

// Seconds of each repeat of fn, after one warm-up call, until both bounds are met.
template <class Fn>
std::vector<double> Repeats(Fn fn, double minSeconds, int minRepeats) {
  fn();
  std::vector<double> times;
  const auto start = Clock::now();
  while (static_cast<int>(times.size()) < minRepeats ||
         std::chrono::duration<double>(Clock::now() - start).count() < minSeconds) {
    const auto t0 = Clock::now();
    fn();
    times.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return times;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double P90(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(0.9 * static_cast<double>(v.size())))];
}

// Multiply-adds per second of one thread's chains of vfmadd231ps, 12 independent ones (enough to
// cover the latency of two FMA units), for `seconds`.
__attribute__((target("avx512f"))) double FmaRate512(double seconds) {
  __m512 acc[12];
  for (int i = 0; i < 12; ++i) acc[i] = _mm512_set1_ps(0.001f * static_cast<float>(i));
  const __m512 a = _mm512_set1_ps(0.999f), b = _mm512_set1_ps(1e-6f);
  int64_t steps = 0;
  const auto start = Clock::now();
  double elapsed = 0;
  do {
    for (int r = 0; r < 100000; ++r) {
#pragma GCC unroll 12
      for (int i = 0; i < 12; ++i) acc[i] = _mm512_fmadd_ps(acc[i], a, b);
    }
    steps += 100000;
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  } while (elapsed < seconds);
  float sink[16];
  __m512 sum = acc[0];
  for (int i = 1; i < 12; ++i) sum = _mm512_add_ps(sum, acc[i]);
  _mm512_storeu_ps(sink, sum);
  if (sink[0] == 12345.0f) std::fprintf(stderr, "unlikely\n");
  return static_cast<double>(steps) * 12 * 16 / elapsed;
}

// The pool's total F32 multiply-add peak (every thread at once), best of three; 0 on a CPU
// without AVX-512 (the encoder's widest kernel), where the shares are left out.
double FmaPeak(tw::kernels::ComputePool& pool) {
  if (tw::kernels::ActiveSimd() != tw::kernels::SimdLevel::AVX512) return 0;
  double best = 0;
  for (int rep = 0; rep < 3; ++rep) {
    std::vector<double> rates(static_cast<size_t>(pool.threads()));
    pool.Run([&](int worker, int) { rates[static_cast<size_t>(worker)] = FmaRate512(0.3); });
    double total = 0;
    for (const double r : rates) total += r;
    best = std::max(best, total);
  }
  return best;
}

// part / peak, or null without a peak.
json::value Share(double part, double peak) {
  if (peak <= 0) return nullptr;
  return std::round(part / peak * 1000) / 1000;
}

double Round(double x, double unit) { return std::round(x / unit) * unit; }

std::string ModelFile(tw::gguf::WeightType type, const std::string& modelDir) {
  tw::hub::CacheFetchOptions opts;
  auto folder = tw::hub::FetchToCache(tw::hub::HubClient(tw::hub::HubConfigFromEnv()), kRepo, opts);
  if (!folder) Die("fetching " + std::string(kRepo) + ": " + folder.error().message());
  const std::string converted = tw::hub::CacheDir() + "/converted/bench-all-MiniLM-L6-v2-" +
                                std::string(tw::gguf::LayoutOf(type).name) + ".gguf";
  struct stat st {};
  if (::stat(converted.c_str(), &st) != 0) {
    std::filesystem::create_directories(tw::hub::CacheDir() + "/converted");
    auto s = tw::hub::ConvertModelFolder(*folder, type, converted);
    if (!s) Die("converting: " + s.error().message());
  }
  if (modelDir.empty()) return converted;
  std::filesystem::create_directories(modelDir);
  const std::string placed = modelDir + "/all-minilm-l6-v2.gguf";
  std::filesystem::copy_file(converted, placed, std::filesystem::copy_options::overwrite_existing);
  return placed;
}

}  // namespace

int main(int argc, char** argv) {
  std::string inputsPath, modelDir, typeName = "F32", threadList = "1,2";
  double minSeconds = 3.0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--inputs") {
      inputsPath = value;
    } else if (flag == "--model-dir") {
      modelDir = value;
    } else if (flag == "--type") {
      typeName = value;
    } else if (flag == "--threads") {
      threadList = value;
    } else if (flag == "--min-seconds") {
      minSeconds = std::stod(value);
    } else {
      Die("unknown flag " + flag);
    }
  }
  if (inputsPath.empty()) Die("--inputs <reference JSON with inputs> is needed");
  const auto type = typeName == "F16" ? tw::gguf::WeightType::F16 : tw::gguf::WeightType::F32;

  std::ifstream in(inputsPath);
  std::stringstream text;
  text << in.rdbuf();
  boost::system::error_code ec;
  const json::value ref = json::parse(text.str(), ec);
  if (ec || !ref.is_object() || !ref.as_object().contains("inputs")) {
    Die(inputsPath + " holds no \"inputs\" (run the reference with --print-inputs)");
  }
  const auto shortTexts = Texts(ref.at("inputs").at("short"));
  const auto longTexts = Texts(ref.at("inputs").at("long"));

  const std::string path = ModelFile(type, modelDir);
  auto model = tw::inference::LoadEmbeddingModel("all-minilm-l6-v2", {path, {}});
  if (!model) Die(model.error().message());
  // Token rows of each batch, and the multiply-adds of one pass over it (the weight products and
  // attention's two products per head; the rest is linear in the rows and small beside them).
  const auto tokensOf = [&](const std::vector<std::string>& texts) {
    int64_t rows = 0, attention = 0;
    for (const auto& t : texts) {
      const auto n = static_cast<int64_t>(
          (*model)
              ->tokenizer
              ->EncodeTruncated(t, static_cast<size_t>((*model)->encoder->config().maxTokens))
              .size());
      rows += n;
      attention += 2 * n * n;
    }
    return std::pair{rows, attention};
  };
  const auto& cfg = (*model)->encoder->config();
  const int64_t perRow = 4 * cfg.embedding * cfg.embedding + 2 * cfg.embedding * cfg.feedForward;
  const auto [shortTokens, shortAttention] = tokensOf(shortTexts);
  const auto [longTokens, longAttention] = tokensOf(longTexts);
  const double shortMacs =
      double(cfg.layers) * double(shortTokens * perRow + shortAttention * cfg.embedding);
  const double longMacs =
      double(cfg.layers) * double(longTokens * perRow + longAttention * cfg.embedding);

  const double loadBefore = [] {
    double l[3] = {};
    return getloadavg(l, 3) > 0 ? l[0] : -1;
  }();
  json::array results;
  std::stringstream threads(threadList);
  for (std::string t; std::getline(threads, t, ',');) {
    const int n = std::stoi(t);
    tw::kernels::ComputePool pool(n);
    tw::inference::EmbeddingRuntime rt("", "", nullptr, pool);
    json::object row;
    row["threads"] = n;
    const double peak = FmaPeak(pool);
    row["f32_fma_peak_macs_per_s"] = Round(peak, 1e6);
    // The weight products at the batches' row counts, against that peak.
    const auto& c = (*model)->encoder->config();
    json::array products;
    for (const int64_t batchRows : {shortTokens, longTokens}) {
      for (const auto& [outRows, inCols] : {std::pair{3 * c.embedding, c.embedding},
                                            {c.embedding, c.embedding},
                                            {c.feedForward, c.embedding},
                                            {c.embedding, c.feedForward}}) {
        std::vector<float> w(static_cast<size_t>(outRows * inCols), 0.01f);
        std::vector<float> x(static_cast<size_t>(batchRows * inCols), 0.5f);
        std::vector<float> y(static_cast<size_t>(batchRows * outRows));
        const auto packed =
            tw::kernels::PackedMatrix::FromFloats(w.data(), outRows, inCols, inCols, 1);
        const auto times =
            Repeats([&] { tw::kernels::PackedMatMul(pool, packed, x.data(), batchRows, y.data()); },
                    minSeconds / 10, 5);
        const double rate = double(batchRows * outRows * inCols) / Median(times);
        products.push_back(json::object{{"rows", batchRows},
                                        {"in", inCols},
                                        {"out", outRows},
                                        {"macs_per_s", Round(rate, 1e6)},
                                        {"share_of_peak", Share(rate, peak)}});
      }
    }
    row["products"] = std::move(products);
    for (const auto& [name, texts] : {std::pair{"short", &shortTexts}, {"long", &longTexts}}) {
      const auto times = Repeats(
          [&] {
            if (!rt.Embed(**model, *texts, nullptr)) Die("encoding failed");
          },
          minSeconds, 5);
      const double macs = std::string_view(name) == "short" ? shortMacs : longMacs;
      row[name] = {
          {"embeddings_per_s", Round(double(texts->size()) / Median(times), 0.01)},
          {"macs_per_batch", macs},
          {"share_of_peak", Share(macs / Median(times), peak)},
          {"batch_ms_median", Round(1000 * Median(times), 0.001)},
          {"batch_ms_p90", Round(1000 * P90(times), 0.001)},
          {"repeats", times.size()},
      };
    }
    const std::vector<std::string> single = {shortTexts.front()};
    const auto times = Repeats(
        [&] {
          if (!rt.Embed(**model, single, nullptr)) Die("encoding failed");
        },
        minSeconds, 5);
    row["single_short"] = {
        {"latency_ms_median", Round(1000 * Median(times), 0.001)},
        {"latency_ms_p90", Round(1000 * P90(times), 0.001)},
        {"repeats", times.size()},
    };
    results.push_back(std::move(row));
  }
  double l[3] = {};
  getloadavg(l, 3);
  json::object report{
      {"native", "tw embedding runtime"},
      {"type", typeName},
      {"model_file", path},
      {"load_average_before", loadBefore},
      {"load_average_after", l[0]},
      {"results", std::move(results)},
  };
  std::printf("%s\n", json::serialize(report).c_str());
  return 0;
}
