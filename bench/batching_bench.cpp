// Continuous batching of streamed chats on a SmolLM2-135M-shaped model at Q8_0 with random
// weights (speed does not depend on what the weights hold), against a single stream measured in
// the same run:
//   1. 8 concurrent streams: aggregate tokens/s against 4x a single stream's;
//   2. a request arriving while 7 others decode: its time to first token against 2x alone;
//   3. 64 concurrent streams: all complete; peak RSS against the model file + 64 KV caches + the
//      prefix cache's bound + 60 MB; inter-token gaps p50 and p99;
//   4. a 10-turn chat repeating the conversation each turn: time to first token of turn 10
//      against 1.5x turn 1's;
//   5. forward steps alone: a step of 8 decoding sequences against a step of 1.
// The single stream, the 8 streams and the chat run BENCH_REPEATS rounds (default 3) and are
// judged by the median round. Each stream generates 128 tokens. The model's output rows favour
// printable ASCII bytes, so a reply's text tokenises back into the tokens generated, as a real
// model's mostly does.
//
//   batching_bench [model path]   (TW_COMPUTE_THREADS, default 2; the file is written once)

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "internal/gguf/writer.h"
#include "internal/inference/native_generation.h"
#include "internal/inference/native_runtime.h"
#include "internal/kernels/compute_pool.h"
#include "internal/kernels/quant.h"
#include "internal/models/decoder_model.h"
#include "internal/tokenizer/vocab.h"

namespace {

using namespace tw;
using Clock = std::chrono::steady_clock;
using gguf::WeightType;

constexpr int64_t kEmbedding = 576, kLayers = 30, kHeads = 9, kKvHeads = 3, kFeedForward = 1536;
constexpr int64_t kVocab = 49152, kContext = 8192;
constexpr int64_t kTokens = 128;

bool printableAscii(int64_t id) { return id >= 0x20 && id < 0x7F; }

// Writes the random model: byte-level vocabulary (256 bytes, 3 markers, fillers), ChatML, tied
// output. The rows of the tied embedding outside printable ASCII are scaled down so that greedy
// decoding picks printable bytes.
Status writeModel(const std::string& path) {
  gguf::Writer w;
  w.SetString("general.architecture", "llama");
  w.SetString("general.name", "bench-135m");
  w.SetUInt32("llama.block_count", kLayers);
  w.SetUInt32("llama.embedding_length", kEmbedding);
  w.SetUInt32("llama.feed_forward_length", kFeedForward);
  w.SetUInt32("llama.attention.head_count", kHeads);
  w.SetUInt32("llama.attention.head_count_kv", kKvHeads);
  w.SetUInt32("llama.context_length", kContext);
  w.SetFloat32("llama.rope.freq_base", 100000.0f);
  w.SetFloat32("llama.attention.layer_norm_rms_epsilon", 1e-5f);
  std::vector<std::string> tokens;
  std::vector<int32_t> types;
  for (int b = 0; b < 256; ++b) {
    tokens.push_back(tokenizer::ByteLevelChars()[static_cast<size_t>(b)]);
    types.push_back(1);
  }
  for (const char* special : {"<|endoftext|>", "<|im_start|>", "<|im_end|>"}) {
    tokens.emplace_back(special);
    types.push_back(3);
  }
  while (static_cast<int64_t>(tokens.size()) < kVocab) {
    tokens.push_back(fmt::format("<filler{}>", tokens.size()));
    types.push_back(4);
  }
  w.SetString("tokenizer.ggml.model", "gpt2");
  w.SetString("tokenizer.ggml.pre", "smollm");
  w.SetStringArray("tokenizer.ggml.tokens", tokens);
  w.SetInt32Array("tokenizer.ggml.token_type", types);
  w.SetStringArray("tokenizer.ggml.merges", {});
  w.SetUInt32("tokenizer.ggml.bos_token_id", 256);
  w.SetUInt32("tokenizer.ggml.eos_token_id", 258);
  w.SetBool("tokenizer.ggml.add_bos_token", false);
  w.SetString("tokenizer.chat_template",
              "{% for message in messages %}{{'<|im_start|>' + message['role'] + '\\n' + "
              "message['content'] + '<|im_end|>' + '\\n'}}{% endfor %}{% if "
              "add_generation_prompt %}{{ '<|im_start|>assistant\\n' }}{% endif %}");

  struct Planned {
    std::string name;
    std::vector<uint64_t> dims;
    bool matrix;
  };
  const auto e = static_cast<uint64_t>(kEmbedding), ff = static_cast<uint64_t>(kFeedForward);
  const uint64_t kvd = e / kHeads * kKvHeads;
  std::vector<Planned> plan = {{"token_embd.weight", {e, kVocab}, true},
                               {"output_norm.weight", {e}, false}};
  for (int64_t l = 0; l < kLayers; ++l) {
    const std::string b = fmt::format("blk.{}.", l);
    plan.push_back({b + "attn_norm.weight", {e}, false});
    plan.push_back({b + "attn_q.weight", {e, e}, true});
    plan.push_back({b + "attn_k.weight", {e, kvd}, true});
    plan.push_back({b + "attn_v.weight", {e, kvd}, true});
    plan.push_back({b + "attn_output.weight", {e, e}, true});
    plan.push_back({b + "ffn_norm.weight", {e}, false});
    plan.push_back({b + "ffn_gate.weight", {e, ff}, true});
    plan.push_back({b + "ffn_up.weight", {e, ff}, true});
    plan.push_back({b + "ffn_down.weight", {ff, e}, true});
  }
  for (const Planned& p : plan) {
    if (auto ok = w.AddTensor(p.name, p.matrix ? WeightType::Q8_0 : WeightType::F32, p.dims); !ok) {
      return ok;
    }
  }
  if (auto ok = w.Begin(path); !ok) return ok;
  std::mt19937 rng(1234);
  std::uniform_real_distribution<float> weight(-0.08f, 0.08f);
  const kernels::TypeKernels* q8 = kernels::KernelsFor(WeightType::Q8_0);
  for (const Planned& p : plan) {
    const uint64_t cols = p.dims[0];
    const uint64_t rows = p.dims.size() > 1 ? p.dims[1] : 1;
    std::vector<uint8_t> bytes;
    if (!p.matrix) {
      std::vector<float> ones(cols, 1.0f);
      bytes.resize(cols * sizeof(float));
      std::memcpy(bytes.data(), ones.data(), bytes.size());
    } else {
      const uint64_t rowBytes = gguf::RowBytes(WeightType::Q8_0, cols);
      bytes.resize(rows * rowBytes);
      std::vector<float> row(cols);
      const bool embedding = p.name == "token_embd.weight";
      for (uint64_t r = 0; r < rows; ++r) {
        float scale = embedding ? 12.0f : 1.0f;
        if (embedding && !printableAscii(static_cast<int64_t>(r))) scale = 0.05f;
        for (float& v : row) v = weight(rng) * scale;
        q8->quantize(row.data(), bytes.data() + r * rowBytes, static_cast<int64_t>(cols));
      }
    }
    if (auto ok = w.WriteTensorData(bytes); !ok) return ok;
  }
  return w.Commit();
}

int64_t rssBytes() {
  std::ifstream in("/proc/self/statm");
  int64_t size = 0, resident = 0;
  in >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

struct StreamResult {
  double ttft = 0;           // seconds
  std::vector<double> gaps;  // seconds between pieces
  int64_t tokens = 0;
  int64_t reused = 0;
  bool ok = false;
  double end = 0;  // seconds since the run's start
};

std::string randomText(std::mt19937& rng, size_t n) {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz     ";
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(kLetters[rng() % (sizeof(kLetters) - 1)]);
  return s;
}

types::InferRequest chat(std::vector<types::ChatMessage> messages) {
  types::InferRequest r;
  r.Model = "bench";
  r.Messages = std::move(messages);
  r.MaxTokens = kTokens;
  return r;
}

StreamResult stream(const inference::NativeModel& model, const types::InferRequest& request,
                    Clock::time_point runStart, std::string* text = nullptr) {
  StreamResult out;
  const inference::NativePrompt prompt = inference::BuildNativePrompt(model, request, "");
  const auto settings = inference::ResolveGenerationSettings(request);
  const Clock::time_point start = Clock::now();
  Clock::time_point last = start;
  bool first = true;
  auto reply = inference::GenerateNative(
      Context::Background(), model, prompt, settings, [&](std::string_view piece) {
        const Clock::time_point now = Clock::now();
        if (first) {
          out.ttft = std::chrono::duration<double>(now - start).count();
          first = false;
        } else {
          out.gaps.push_back(std::chrono::duration<double>(now - last).count());
        }
        last = now;
        if (text != nullptr) *text += piece;
        return true;
      });
  out.end = std::chrono::duration<double>(Clock::now() - runStart).count();
  if (!reply) {
    fmt::print(stderr, "generation failed: {}\n", reply.error().Message);
    return out;
  }
  out.ok = true;
  out.tokens = reply->completionTokens;
  out.reused = reply->reusedTokens;
  return out;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  return v[i];
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

const char* verdict(bool ok) { return ok ? "PASS" : "FAIL"; }

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // BENCH_SCENARIOS: any of "8 arrive 64 chat steps" (default all).
  const std::string scenarios = std::getenv("BENCH_SCENARIOS") != nullptr
                                    ? std::getenv("BENCH_SCENARIOS")
                                    : std::string("8 arrive 64 chat steps");
  const auto wanted = [&](std::string_view s) {
    return (" " + scenarios + " ").find(" " + std::string(s) + " ") != std::string::npos;
  };
  const std::string path = argc > 1 ? argv[1] : "/tmp/tw-bench-135m-q8_0.gguf";
  if (!std::filesystem::exists(path)) {
    fmt::print("writing {} ...\n", path);
    if (auto ok = writeModel(path); !ok) {
      fmt::print(stderr, "writing the model failed: {}\n", ok.error().message());
      return 1;
    }
  }
  const char* env = std::getenv("TW_COMPUTE_THREADS");
  const int threads = env != nullptr ? std::max(1, std::atoi(env)) : 2;
  kernels::ComputePool pool(threads);
  const auto fileBytes = static_cast<int64_t>(std::filesystem::file_size(path));
  auto metrics = std::make_shared<inference::GenerationMetrics>();
  models::SchedulerOptions schedulerOptions;
  // BENCH_PROMPT_SLICE: prompt tokens per step, to compare slice sizes (default the scheduler's).
  if (const char* slice = std::getenv("BENCH_PROMPT_SLICE")) {
    schedulerOptions.promptSlice = std::max(1, std::atoi(slice));
  }
  auto loaded = inference::LoadNativeModel("bench", inference::NativeTarget{path, {}}, pool,
                                           metrics, schedulerOptions);
  if (!loaded) {
    fmt::print(stderr, "loading failed: {}\n", loaded.error().message());
    return 1;
  }
  const inference::NativeModel& model = **loaded;
  const models::SchedulerOptions& opts = model.scheduler->options();
  fmt::print(
      "model {} ({:.1f} MB), {} compute threads, max batch {}, prompt slice {}, prefix cache {} "
      "MB\n",
      path, double(fileBytes) / 1e6, threads, opts.maxBatch, opts.promptSlice,
      opts.prefixCacheBytes >> 20);
  std::mt19937 rng(99);
  const auto user = [&] { return types::ChatMessage{"user", randomText(rng, 48), "", {}}; };
  const Clock::time_point t0 = Clock::now();

  // BENCH_REPEATS: rounds of the single stream, the 8 streams and the 10-turn chat (default 3;
  // each verdict takes the median round, this machine being shared).
  const int repeats = std::max(
      1, std::getenv("BENCH_REPEATS") != nullptr ? std::atoi(std::getenv("BENCH_REPEATS")) : 3);

  // Warm-up, then single streams.
  (void)stream(model, chat({user()}), t0);
  std::vector<double> singleRates;
  for (int round = 0; round < repeats; ++round) {
    const StreamResult single = stream(model, chat({user()}), t0);
    double seconds = single.ttft;
    for (double g : single.gaps) seconds += g;
    singleRates.push_back(double(single.tokens) / seconds);
    fmt::print("[load {}] single stream: {} tokens, {:.1f} tokens/s, TTFT {:.1f} ms\n",
               loadAverage(), single.tokens, singleRates.back(), single.ttft * 1e3);
  }
  const double singleRate = percentile(singleRates, 0.5);
  fmt::print("single stream, median of {}: {:.1f} tokens/s\n", repeats, singleRate);

  // 1. Eight concurrent streams.
  if (wanted("8")) {
    std::vector<double> rates;
    bool allComplete = true;
    for (int round = 0; round < repeats; ++round) {
      std::vector<StreamResult> results(8);
      std::vector<types::InferRequest> requests;
      for (int i = 0; i < 8; ++i) requests.push_back(chat({user()}));
      const models::SchedulerStats before = model.scheduler->Stats();
      const Clock::time_point start = Clock::now();
      std::vector<std::thread> ts;
      for (int i = 0; i < 8; ++i) {
        ts.emplace_back([&, i] { results[i] = stream(model, requests[i], t0); });
      }
      for (auto& t : ts) t.join();
      const double wall = std::chrono::duration<double>(Clock::now() - start).count();
      const models::SchedulerStats after = model.scheduler->Stats();
      const double meanBatch = double(after.stepSequences - before.stepSequences) /
                               double(std::max<uint64_t>(after.steps - before.steps, 1));
      int64_t tokens = 0;
      int completed = 0;
      for (const auto& r : results) {
        tokens += r.tokens;
        completed += r.ok && r.tokens == kTokens ? 1 : 0;
      }
      allComplete = allComplete && completed == 8;
      rates.push_back(double(tokens) / wall);
      fmt::print(
          "[load {}] 8 streams: {}/8 complete, {:.1f} tokens/s aggregate = {:.2f}x single, {:.2f} "
          "generations per step on average\n",
          loadAverage(), completed, rates.back(), rates.back() / singleRate, meanBatch);
    }
    const double rate = percentile(rates, 0.5);
    fmt::print(
        "8 streams, median of {}: {:.1f} tokens/s aggregate = {:.2f}x single (limit >= 4x = "
        "{:.1f}) {}\n",
        repeats, rate, rate / singleRate, 4 * singleRate,
        verdict(rate >= 4 * singleRate && allComplete));
  }

  // 2. A request arriving while 7 decode.
  if (wanted("arrive")) {
    const types::InferRequest probeAlone = chat({user()});
    const StreamResult alone = stream(model, probeAlone, t0);
    std::vector<StreamResult> results(7);
    std::vector<std::thread> ts;
    std::vector<types::InferRequest> requests;
    for (int i = 0; i < 7; ++i) requests.push_back(chat({user()}));
    for (int i = 0; i < 7; ++i) {
      ts.emplace_back([&, i] { results[i] = stream(model, requests[i], t0); });
    }
    // Once the seven are decoding.
    while (model.scheduler->Stats().active < 7) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const StreamResult loadedProbe = stream(model, chat({user()}), t0);
    for (auto& t : ts) t.join();
    fmt::print(
        "[load {}] arriving while 7 decode: TTFT {:.1f} ms vs alone {:.1f} ms = {:.2f}x "
        "(limit <= 2x) {}\n",
        loadAverage(), loadedProbe.ttft * 1e3, alone.ttft * 1e3, loadedProbe.ttft / alone.ttft,
        verdict(loadedProbe.ttft <= 2 * alone.ttft));
  }

  // 3. 64 concurrent streams.
  if (wanted("64")) {
    std::vector<StreamResult> results(64);
    std::vector<types::InferRequest> requests;
    for (int i = 0; i < 64; ++i) requests.push_back(chat({user()}));
    std::atomic<bool> done{false};
    std::atomic<int64_t> peakRss{rssBytes()};
    std::atomic<uint64_t> peakKv{0};
    std::thread sampler([&] {
      while (!done.load()) {
        peakRss = std::max<int64_t>(peakRss.load(), rssBytes());
        peakKv = std::max<uint64_t>(peakKv.load(), model.scheduler->Stats().kvBytes);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    const Clock::time_point start = Clock::now();
    std::vector<std::thread> ts;
    for (int i = 0; i < 64; ++i) {
      ts.emplace_back([&, i] { results[i] = stream(model, requests[i], t0); });
    }
    for (auto& t : ts) t.join();
    done = true;
    sampler.join();
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> gaps;
    int completed = 0;
    int64_t tokens = 0;
    for (const auto& r : results) {
      completed += r.ok && r.tokens == kTokens ? 1 : 0;
      tokens += r.tokens;
      gaps.insert(gaps.end(), r.gaps.begin(), r.gaps.end());
    }
    // The bound: the model file, 64 caches of the size the scheduler reports for the 16 it runs
    // at most at once, scaled to 64, the prefix cache's bound and 60 MB.
    const double perCache = double(peakKv.load()) / double(std::min(64, opts.maxBatch));
    const double bound = double(fileBytes) + 64 * perCache + double(opts.prefixCacheBytes) + 60e6;
    fmt::print(
        "[load {}] 64 streams: {}/64 complete in {:.1f} s ({:.1f} tokens/s), inter-token p50 "
        "{:.1f} ms p99 {:.1f} ms; peak RSS {:.1f} MB (limit {:.1f} MB = file {:.1f} + 64 x {:.2f} "
        "KV + prefix {} + 60) {}\n",
        loadAverage(), completed, wall, double(tokens) / wall, percentile(gaps, 0.5) * 1e3,
        percentile(gaps, 0.99) * 1e3, double(peakRss.load()) / 1e6, bound / 1e6,
        double(fileBytes) / 1e6, perCache / 1e6, opts.prefixCacheBytes >> 20,
        verdict(completed == 64 && double(peakRss.load()) <= bound));
  }

  // 4. A 10-turn chat. Each round is a conversation of its own; after the first, its system
  // prompt is as many random letters, so that its turn 1 finds no more than the template's first
  // tokens in the prefix cache.
  if (wanted("chat")) {
    std::vector<double> ratios;
    for (int round = 0; round < repeats; ++round) {
      const std::string system = "You are a helpful assistant.";
      std::vector<types::ChatMessage> history{
          {"system", round == 0 ? system : randomText(rng, system.size()), "", {}}};
      std::vector<StreamResult> turns;
      for (int turn = 0; turn < 10; ++turn) {
        history.push_back(user());
        std::string reply;
        turns.push_back(stream(model, chat(history), t0, &reply));
        history.push_back(types::ChatMessage{"assistant", reply, "", {}});
      }
      std::string line;
      for (const auto& t : turns) line += fmt::format(" {:.1f}", t.ttft * 1e3);
      ratios.push_back(turns.back().ttft / turns.front().ttft);
      fmt::print(
          "[load {}] 10-turn chat: TTFT per turn (ms):{}; turn 1 reused {}, turn 10 reused {} "
          "prompt tokens; turn 10 {:.1f} ms vs turn 1 {:.1f} ms = {:.2f}x\n",
          loadAverage(), line, turns.front().reused, turns.back().reused, turns.back().ttft * 1e3,
          turns.front().ttft * 1e3, ratios.back());
    }
    const double ratio = percentile(ratios, 0.5);
    fmt::print("10-turn chat, median of {}: turn 10 = {:.2f}x turn 1 (limit <= 1.5x) {}\n", repeats,
               ratio, verdict(ratio <= 1.5));
  }

  // 5. Forward steps alone, without the scheduler and the streams: a step of 1 and of 8 decoding
  // sequences at the 8-stream scenario's mean context (a 73-token prompt and half the reply),
  // best of 30 each, alternated; every cache is cut back after each step so the context stays.
  if (wanted("steps")) {
    const models::DecoderModel& decoder = *model.decoder;
    models::ForwardScratch scratch;
    std::vector<models::KVCache> caches;
    std::vector<int32_t> tokens(73 + kTokens / 2);
    for (int32_t& t : tokens) t = 0x61 + static_cast<int32_t>(rng() % 26);
    std::vector<float> logits(static_cast<size_t>(kVocab) * 8);
    for (int i = 0; i < 8; ++i) {
      caches.push_back(decoder.NewCache());
      const models::SequenceBatch seq{&caches.back(), tokens, nullptr, false};
      if (auto ok = decoder.Forward(pool, {&seq, 1}, scratch); !ok) {
        fmt::print(stderr, "step failed: {}\n", ok.error().message());
        return 1;
      }
    }
    const auto timeStep = [&](int n) {
      std::vector<models::SequenceBatch> batch;
      for (int i = 0; i < n; ++i) {
        batch.push_back({&caches[static_cast<size_t>(i)], std::span(tokens).last(1),
                         logits.data() + static_cast<int64_t>(i) * kVocab, false});
      }
      const Clock::time_point start = Clock::now();
      (void)decoder.Forward(pool, batch, scratch);
      const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      for (models::KVCache& c : caches) c.Truncate(static_cast<int64_t>(tokens.size()));
      return seconds;
    };
    double one = 1e9, eight = 1e9, oneSum = 0, eightSum = 0;
    constexpr int kRounds = 30;
    for (int round = 0; round < kRounds; ++round) {
      const double a = timeStep(1), b = timeStep(8);
      one = std::min(one, a);
      eight = std::min(eight, b);
      oneSum += a;
      eightSum += b;
    }
    fmt::print(
        "[load {}] forward steps at context {}, best (mean) of {}: 1 sequence {:.2f} ({:.2f}) ms, "
        "8 sequences {:.2f} ({:.2f}) ms = {:.2f}x ({:.2f}x); 8 streams at 4x a single one need "
        "<= 2x\n",
        loadAverage(), tokens.size(), kRounds, one * 1e3, oneSum / kRounds * 1e3, eight * 1e3,
        eightSum / kRounds * 1e3, eight / one, eightSum / oneSum);

    // The 10-turn chat's first and last prompts as single steps: 105 tokens from an empty cache,
    // and 70 new tokens after 1808 held ones.
    std::vector<int32_t> history(1808 + 105);
    for (int32_t& t : history) t = 0x61 + static_cast<int32_t>(rng() % 26);
    models::KVCache cold = decoder.NewCache(), held = decoder.NewCache();
    const models::SequenceBatch fill{&held, std::span(history).first(1808), nullptr, false};
    if (auto ok = decoder.Forward(pool, {&fill, 1}, scratch); !ok) return 1;
    const auto timePrompt = [&](models::KVCache& cache, std::span<const int32_t> slice) {
      const int64_t size = cache.size();
      const models::SequenceBatch seq{&cache, slice, logits.data(), false};
      const Clock::time_point start = Clock::now();
      (void)decoder.Forward(pool, {&seq, 1}, scratch);
      const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      cache.Truncate(size);
      return seconds;
    };
    double first = 1e9, last = 1e9;
    // BENCH_PROMPT_ROUNDS: more rounds, to profile these steps.
    const int promptRounds = std::getenv("BENCH_PROMPT_ROUNDS") != nullptr
                                 ? std::atoi(std::getenv("BENCH_PROMPT_ROUNDS"))
                                 : 10;
    for (int round = 0; round < std::max(promptRounds, 1); ++round) {
      first = std::min(first, timePrompt(cold, std::span(history).first(105)));
      last = std::min(last, timePrompt(held, std::span(history).subspan(1808, 70)));
    }
    fmt::print(
        "[load {}] prompt steps, best of {}: 105 tokens from empty {:.2f} ms, 70 tokens after "
        "1808 {:.2f} ms = {:.2f}x\n",
        loadAverage(), std::max(promptRounds, 1), first * 1e3, last * 1e3, last / first);
  }
  return 0;
}
