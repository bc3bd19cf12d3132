// Micro-benchmarks of routing: intent detection over a chat request, and a full SelectModel
// against the seeded catalogue (a real model store in a temporary directory).

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/routing/router.h"
#include "internal/storage/model_store.h"

namespace tw {
namespace {

types::InferRequest ChatRequest() {
  types::InferRequest req;
  req.Model = "auto";
  req.Messages = std::vector<types::ChatMessage>{
      {"system", "You are a helpful assistant.", "", std::nullopt},
      {"user", "Explain Quantum Computing in simple terms.", "", std::nullopt},
  };
  return req;
}

void BM_DetectIntent(benchmark::State& state) {
  const auto req = ChatRequest();
  for (auto _ : state) {
    auto intent = routing::detectIntentFromPrompt(req.Prompt, *req.Messages);
    benchmark::DoNotOptimize(intent);
  }
}
BENCHMARK(BM_DetectIntent);

void BM_SelectModel(benchmark::State& state) {
  std::string dir = (std::filesystem::temp_directory_path() / "tw-bench-XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  {
    auto store = storage::NewModelStore(dir);
    if (!store) {
      state.SkipWithError("model store failed");
    } else {
      routing::Router router(**store);
      const auto req = ChatRequest();
      for (auto _ : state) {
        auto routed = router.SelectModel(req, routing::kEngineVRAMBudgetMB);
        benchmark::DoNotOptimize(routed);
      }
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_SelectModel);

}  // namespace
}  // namespace tw
