// Micro-benchmarks of the hot path's pieces: writing a chat reply, writing an embedding reply's
// 384 floats, decoding a chat request, and a response-cache lookup.

#include <benchmark/benchmark.h>

#include "internal/cache/inference_cache.h"
#include "internal/embeddings/local_embedding_provider.h"
#include "pkg/types/json_records.h"

namespace {

using namespace tw;

types::InferResponse sampleResponse() {
  types::InferResponse r;
  r.ID = "chatcmpl-tw-1741234567890123456";
  r.Object = "chat.completion";
  r.Created = 1741234567;
  r.Model = "tarnwick-llama3";
  r.Choice = {"assistant",
              "Tarnwick Engine llama.cpp driver processed your query with hardware acceleration.",
              "",
              {}};
  r.Done = true;
  r.TotalDuration = 12345678;
  r.LoadDuration = 12000000;
  r.PromptEvalCount = 10;
  r.EvalCount = 11;
  r.EvalDuration = 345678;
  r.TokensPerSec = 31821.9473;
  r.VRAMUsageMB = 5600;
  r.RoutingReason =
      "Intelligent routing matched intent 'general' (confidence: 1.00) to model tarnwick-llama3 "
      "(latest)";
  r.Usage = {10, 11, 21};
  return r;
}

void BM_WriteInferResponse(benchmark::State& state) {
  const auto r = sampleResponse();
  for (auto _ : state) {
    auto text = types::ToJSON(r, types::JsonForm::kLine);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_WriteInferResponse);

void BM_WriteEmbeddingVector(benchmark::State& state) {
  embeddings::LocalEmbeddingProvider p;
  const auto v = *p.GenerateEmbedding(Context::Background(), "hello world", 384);
  for (auto _ : state) {
    types::JsonWriter w(types::JsonForm::kLine);
    w.BeginArray();
    for (double x : v) w.Double(x);
    w.EndArray();
    auto text = w.Finish();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_WriteEmbeddingVector);

void BM_ReadInferRequest(benchmark::State& state) {
  const std::string body =
      R"({"model":"tarnwick-llama3","messages":[{"role":"system","content":"Be brief."},)"
      R"({"role":"user","content":"Explain Quantum Computing in simple terms."}],"stream":false})";
  for (auto _ : state) {
    types::InferRequest req;
    auto st = types::FromJSON(body, req);
    benchmark::DoNotOptimize(st);
    benchmark::DoNotOptimize(req);
  }
}
BENCHMARK(BM_ReadInferRequest);

void BM_CacheHit(benchmark::State& state) {
  cache::InferenceCache c(2000);
  c.Put("tarnwick-llama3", "user: Explain Quantum Computing in simple terms.", "answer text");
  for (auto _ : state) {
    auto hit = c.Get("tarnwick-llama3", "user: Explain Quantum Computing in simple terms.");
    benchmark::DoNotOptimize(hit);
  }
}
BENCHMARK(BM_CacheHit);

}  // namespace
