// SmolLM2-135M-Instruct, downloaded from the hub into the download cache and converted there,
// checked against the figures tests/testdata/reference holds (computed with the model's own
// Python library): tokenisation, the chat prompt, first-step logits, greedy continuations and
// teacher-forced agreement.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

#include "internal/gguf/gguf.h"
#include "internal/kernels/compute_pool.h"
#include "internal/models/batch_scheduler.h"
#include "internal/models/decoder_model.h"
#include "internal/models/generation.h"
#include "internal/models/sampler.h"
#include "internal/tokenizer/chat_template.h"
#include "internal/tokenizer/tokenizer.h"
#include "tests/real_model/model_cache.h"
#include "tests/real_model/reference.h"
#include "tests/support/testdata.h"

namespace tw {
namespace {

namespace json = boost::json;
using gguf::WeightType;

constexpr std::string_view kRepo = "HuggingFaceTB/SmolLM2-135M-Instruct";

using testing::Ids;
using testing::Numbers;
using testing::Reference;

// The model at the commit the reference figures were made from, converted once per weight type.
class SmolLM2 : public ::testing::Test {
 protected:
  static std::string Revision() {
    return std::string(Reference("manifest.json").at("chat").at("revision").as_string());
  }

  static std::shared_ptr<models::DecoderModel> Model(WeightType type) {
    static std::map<WeightType, std::shared_ptr<models::DecoderModel>> models;
    if (auto it = models.find(type); it != models.end()) return it->second;
    auto path = testing::ConvertedModel(kRepo, Revision(), type);
    if (!path) {
      ADD_FAILURE() << path.error().message();
      return nullptr;
    }
    auto file = gguf::File::Open(*path);
    if (!file) {
      ADD_FAILURE() << file.error().message();
      return nullptr;
    }
    auto model = models::DecoderModel::Load(*file);
    if (!model) {
      ADD_FAILURE() << model.error().message();
      return nullptr;
    }
    models[type] = *model;
    return *model;
  }

  static std::shared_ptr<const tokenizer::Tokenizer> Tokenizer() {
    auto model = Model(WeightType::F32);
    if (!model) return nullptr;
    auto tok = tokenizer::Tokenizer::FromGGUF(model->file());
    if (!tok) {
      ADD_FAILURE() << tok.error().message();
      return nullptr;
    }
    return *tok;
  }

  static kernels::ComputePool& Pool() {
    static kernels::ComputePool pool(kernels::DefaultComputeThreads());
    return pool;
  }

  // Logits of the last token of `ids`, from a fresh cache.
  static std::vector<float> LastLogits(const models::DecoderModel& m, std::span<const int32_t> ids,
                                       models::KVCache& cache) {
    std::vector<float> logits(static_cast<size_t>(m.config().vocab));
    models::SequenceBatch b;
    b.cache = &cache;
    b.tokens = ids;
    b.logits = logits.data();
    auto s = m.Forward(Pool(), std::span(&b, 1));
    EXPECT_TRUE(s) << s.error().message();
    return logits;
  }

  // `steps` greedy tokens after `prompt`, never choosing `banned` (-1: none).
  static std::vector<int32_t> Greedy(const models::DecoderModel& m,
                                     const std::vector<int32_t>& prompt, int steps,
                                     int32_t banned) {
    auto cache = m.NewCache(models::KVCacheType::F32);
    std::vector<int32_t> out;
    std::vector<float> logits = LastLogits(m, prompt, cache);
    for (int i = 0; i < steps; ++i) {
      if (banned >= 0) logits[static_cast<size_t>(banned)] = -INFINITY;
      const auto best =
          static_cast<int32_t>(std::max_element(logits.begin(), logits.end()) - logits.begin());
      out.push_back(best);
      if (i + 1 < steps) logits = LastLogits(m, std::span(&out.back(), 1), cache);
    }
    return out;
  }
};

TEST_F(SmolLM2, TokenIdsEqualTheReferenceTokenizer) {
  auto tok = Tokenizer();
  ASSERT_NE(tok, nullptr);
  const json::object ref = Reference("tokens.json");
  int cases = 0;
  for (const auto& c : ref.at("cases").as_array()) {
    const std::string text(c.at("text").as_string());
    EXPECT_EQ(tok->Encode(text, false, true), Ids(c.at("ids"))) << "text: " << text;
    EXPECT_EQ(tok->Encode(text, tok->AddBos(), true), Ids(c.at("ids_special"))) << "text: " << text;
    tokenizer::Detokenizer d(*tok);
    std::string decoded;
    for (int32_t id : Ids(c.at("ids"))) decoded += d.Push(id);
    decoded += d.Flush();
    // Control tokens give no text when streamed; the reference decodes them as their text.
    std::string want(c.at("decoded").as_string());
    for (const char* control : {"<|im_start|>", "<|im_end|>", "<|endoftext|>"}) {
      for (size_t p; (p = want.find(control)) != std::string::npos;)
        want.erase(p, std::strlen(control));
    }
    EXPECT_EQ(decoded, want) << "text: " << text;
    ++cases;
  }
  EXPECT_GE(cases, 40);
}

TEST_F(SmolLM2, ChatPromptEqualsTheReferenceTemplate) {
  auto model = Model(WeightType::F32);
  auto tok = Tokenizer();
  ASSERT_NE(tok, nullptr);
  const auto jinja = model->file().GetString("tokenizer.chat_template");
  ASSERT_TRUE(jinja.has_value());
  const auto tmpl = tokenizer::ChatTemplate::FromText(*jinja, std::string(tok->Text(tok->Bos())),
                                                      std::string(tok->Text(tok->Eos())));
  EXPECT_TRUE(tmpl.recognized());
  const json::object ref = Reference("chat.json");
  for (const auto& c : ref.at("conversations").as_array()) {
    std::vector<tokenizer::ChatTurn> turns;
    for (const auto& m : c.at("messages").as_array()) {
      turns.push_back(
          {std::string(m.at("role").as_string()), std::string(m.at("content").as_string())});
    }
    // The caller supplies the template's fixed system turn when the conversation has none.
    if (turns.empty() || turns[0].role != "system") {
      ASSERT_TRUE(tmpl.DefaultSystem().has_value());
      turns.insert(turns.begin(), {"system", *tmpl.DefaultSystem()});
    }
    const std::string text = tmpl.Format(turns, true);
    EXPECT_EQ(text, std::string(c.at("text").as_string()));
    EXPECT_EQ(tok->Encode(text, false, true), Ids(c.at("ids")));
  }
}

TEST_F(SmolLM2, F32FirstStepLogitsMatchTheReference) {
  auto model = Model(WeightType::F32);
  ASSERT_NE(model, nullptr);
  const json::object ref = Reference("logits.json");
  const std::string bin = testing::TestData("reference/logits.bin");
  for (const auto& p : ref.at("prompts").as_array()) {
    const auto ids = Ids(p.at("ids"));
    const auto offset = static_cast<size_t>(p.at("offset").to_number<int64_t>());
    const auto count = static_cast<size_t>(p.at("count").to_number<int64_t>());
    ASSERT_EQ(count, static_cast<size_t>(model->config().vocab));
    ASSERT_LE((offset + count) * 4, bin.size());
    auto cache = model->NewCache(models::KVCacheType::F32);
    const auto logits = LastLogits(*model, ids, cache);
    double worst = 0;
    for (size_t i = 0; i < count; ++i) {
      float want = 0;
      std::memcpy(&want, bin.data() + (offset + i) * 4, 4);
      worst = std::max(worst, static_cast<double>(std::fabs(logits[i] - want)));
    }
    EXPECT_LE(worst, 1e-3) << p.at("name").as_string();
    std::printf("%s: largest logit difference %.3g\n", p.at("name").as_string().c_str(), worst);
  }
}

// The continuations equal the reference's token for token; a difference is allowed only from a
// step where the reference's two best logits are within 1e-4, and is reported.
void ExpectGreedyMatches(const std::vector<int32_t>& got, const json::value& tokens,
                         const json::value& margins, const std::string& what) {
  const auto want = Ids(tokens);
  const auto margin = Numbers(margins);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    if (got[i] == want[i]) continue;
    if (margin[i] < 1e-4) {
      std::printf("%s: differs from step %zu, where the reference's top-2 margin is %.3g\n",
                  what.c_str(), i, margin[i]);
      return;
    }
    ADD_FAILURE() << what << ": step " << i << " gives " << got[i] << ", the reference " << want[i]
                  << " (margin " << margin[i] << ")";
    return;
  }
}

TEST_F(SmolLM2, GreedyContinuationsEqualTheReferenceAtF32AndF16) {
  const json::object ref = Reference("greedy.json");
  const int steps = static_cast<int>(ref.at("steps").to_number<int64_t>());
  const auto eos = static_cast<int32_t>(ref.at("eos_id").to_number<int64_t>());
  for (WeightType type : {WeightType::F32, WeightType::F16}) {
    auto model = Model(type);
    ASSERT_NE(model, nullptr);
    for (const auto& p : ref.at("prompts").as_array()) {
      const auto ids = Ids(p.at("ids"));
      const std::string what =
          std::string(gguf::LayoutOf(type).name) + " " + std::string(p.at("name").as_string());
      ExpectGreedyMatches(Greedy(*model, ids, steps, -1), p.at("tokens"), p.at("margins"), what);
      ExpectGreedyMatches(Greedy(*model, ids, steps, eos), p.at("tokens_no_eos"),
                          p.at("margins_no_eos"), what + " (end of sequence banned)");
    }
  }
}

// The same continuations stepped together in one batch (with two seeded samplings beside them)
// equal the reference's, and the seeded ones equal their solo runs token for token.
TEST_F(SmolLM2, BatchedContinuationsEqualTheReferenceAndTheirSoloRuns) {
  const json::object ref = Reference("greedy.json");
  const int steps = static_cast<int>(ref.at("steps").to_number<int64_t>());
  auto model = Model(WeightType::F32);
  ASSERT_NE(model, nullptr);
  const auto options = [&](std::optional<uint64_t> seed) {
    models::GenerationOptions o;
    o.maxTokens = steps;
    o.cacheType = models::KVCacheType::F32;
    if (seed) {
      models::SamplingParams p;
      p.temperature = 0.8;
      p.seed = *seed;
      o.sampler = [sampler = std::make_shared<models::Sampler>(p)](
                      std::span<float> logits, std::span<const int32_t> history) {
        return sampler->Sample(logits, history);
      };
    }
    return o;
  };
  std::vector<std::vector<int32_t>> prompts;
  std::vector<std::optional<uint64_t>> seeds;
  for (const auto& p : ref.at("prompts").as_array()) {
    prompts.push_back(Ids(p.at("ids")));
    seeds.push_back(std::nullopt);
  }
  for (uint64_t seed : {7u, 8u}) {
    prompts.push_back(prompts[seed % prompts.size()]);
    seeds.push_back(seed);
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<int32_t>> got(prompts.size());
  size_t done = 0;
  models::BatchScheduler sched(model, Pool());
  for (size_t i = 0; i < prompts.size(); ++i) {
    models::GenerationRequest r;
    r.prompt = prompts[i];
    r.options = options(seeds[i]);
    r.onToken = [&, i](int32_t t) {
      std::lock_guard lock(mu);
      got[i].push_back(t);
    };
    r.onDone = [&](const models::GenerationSummary&) {
      std::lock_guard lock(mu);
      ++done;
      cv.notify_all();
    };
    ASSERT_TRUE(sched.Submit(std::move(r)));
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(
        cv.wait_for(lock, std::chrono::minutes(10), [&] { return done == prompts.size(); }));
  }
  EXPECT_GT(sched.Stats().stepSequences, sched.Stats().steps) << "the generations never batched";

  const auto& refPrompts = ref.at("prompts").as_array();
  for (size_t i = 0; i < prompts.size(); ++i) {
    if (!seeds[i]) {
      const auto& p = refPrompts[i];
      ExpectGreedyMatches(got[i], p.at("tokens"), p.at("margins"),
                          "batched " + std::string(p.at("name").as_string()));
      continue;
    }
    auto solo = models::Generation::Start(model, prompts[i], options(seeds[i]));
    ASSERT_TRUE(solo) << solo.error().message();
    models::ForwardScratch scratch;
    std::vector<int32_t> want;
    while (!solo->finished()) {
      auto t = solo->Step(Pool(), scratch);
      ASSERT_TRUE(t) << t.error().message();
      if (*t) want.push_back(**t);
    }
    EXPECT_EQ(got[i], want) << "seed " << *seeds[i];
  }
}

TEST_F(SmolLM2, Q8_0TeacherForcedTop1AgreesWithTheReference) {
  auto model = Model(WeightType::Q8_0);
  ASSERT_NE(model, nullptr);
  const json::object ref = Reference("teacher.json");
  const auto ids = Ids(ref.at("ids"));
  const auto argmax = Ids(ref.at("argmax"));
  const size_t positions = argmax.size();
  ASSERT_EQ(positions, 256u);
  ASSERT_GE(ids.size(), positions);
  const auto vocab = static_cast<size_t>(model->config().vocab);
  std::vector<float> logits(positions * vocab);
  auto cache = model->NewCache(models::KVCacheType::F32);
  models::SequenceBatch b;
  b.cache = &cache;
  b.tokens = std::span(ids.data(), positions);
  b.logits = logits.data();
  b.allLogits = true;
  auto s = model->Forward(Pool(), std::span(&b, 1));
  ASSERT_TRUE(s) << s.error().message();
  size_t agree = 0;
  for (size_t i = 0; i < positions; ++i) {
    const float* row = logits.data() + i * vocab;
    const auto best = static_cast<int32_t>(std::max_element(row, row + vocab) - row);
    agree += best == argmax[i] ? 1 : 0;
  }
  std::printf("Q8_0 top-1 agreement: %zu of %zu\n", agree, positions);
  EXPECT_GE(agree * 100, positions * 95);
}

}  // namespace
}  // namespace tw
