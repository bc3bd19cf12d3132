// The native side of the embeddings benchmark: all-MiniLM-L6-v2 through the embedding runtime
// (tokenisation included, as a caller pays it), on the same texts as the Python reference
// (bench/python/embeddings_reference.py --print-inputs), at each thread count:
//   - embeddings per second on the batch of 32 short and the batch of 32 long inputs;
//   - the latency of one short input, in process.
// The model is fetched into the download cache and converted there on first use, and the file is
// also placed in --model-dir (for the HTTP part of bench/embeddings.sh). Prints one JSON object.
//
//   tw_embeddings_bench --inputs ref.json --threads 1,2 --type F32 --model-dir DIR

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
    for (const auto& [name, texts] : {std::pair{"short", &shortTexts}, {"long", &longTexts}}) {
      const auto times = Repeats(
          [&] {
            if (!rt.Embed(**model, *texts, nullptr)) Die("encoding failed");
          },
          minSeconds, 5);
      row[name] = {
          {"embeddings_per_s", Round(double(texts->size()) / Median(times), 0.01)},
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
