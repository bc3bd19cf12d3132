#include "internal/routing/router.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/temp_dir.h"

namespace tw::routing {
namespace {

using types::ChatMessage;
using types::InferRequest;

ChatMessage Msg(std::string content, std::vector<std::string> images = {}) {
  ChatMessage m{"user", std::move(content), "", std::nullopt};
  if (!images.empty()) m.Images = std::move(images);
  return m;
}

InferRequest Req(std::string model, std::string prompt, std::vector<ChatMessage> messages = {},
                 std::string intent = "") {
  InferRequest r;
  r.Model = std::move(model);
  r.Prompt = std::move(prompt);
  if (!messages.empty()) r.Messages = std::move(messages);
  r.TaskIntent = std::move(intent);
  return r;
}

std::string Intelligent(std::string_view intent, std::string_view confidence, std::string_view name,
                        std::string_view tag) {
  return "Intelligent routing matched intent '" + std::string(intent) +
         "' (confidence: " + std::string(confidence) + ") to model " + std::string(name) + " (" +
         std::string(tag) + ")";
}

// A real model store in a fresh temporary model directory: it seeds the four built-in models.
class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = storage::NewModelStore(dir.Join("models"));
    ASSERT_TRUE(created.has_value()) << created.error().message();
    store = std::move(*created);
  }

  void RemoveAll() {
    for (const auto& m : store->ListModels()) ASSERT_TRUE(store->RemoveModel(m->Name).has_value());
  }
  void Add(std::string name, std::string tag, int64_t vram, std::vector<std::string> caps) {
    types::ModelManifest m;
    m.Name = std::move(name);
    m.Tag = std::move(tag);
    m.VRAMRequiredMB = vram;
    m.Capabilities = std::move(caps);
    ASSERT_TRUE(store->AddModel(std::move(m)).has_value());
  }

  tw::testing::TempDir dir;
  std::unique_ptr<storage::ModelStore> store;
};

TEST_F(RouterTest, SeededCatalogueOutcomes) {
  struct Case {
    const char* name;
    InferRequest req;
    int64_t budget;
    std::string wantModel;
    std::string wantReason;
  };
  const Case cases[] = {
      // tarnwick-coder scores 100 but needs 22000 MB; tarnwick-llama3 lists coding second.
      {"coding within the engine budget", Req("", "please refactor this"), kEngineVRAMBudgetMB,
       "tarnwick-llama3", Intelligent("coding", "1.00", "tarnwick-llama3", "latest")},
      {"coding without a budget", Req("auto", "fix this bug"), 0, "tarnwick-coder",
       Intelligent("coding", "1.00", "tarnwick-coder", "34b-v1")},
      {"coding, budget exactly the coder's need", Req("", "fix this bug"), 22000, "tarnwick-coder",
       Intelligent("coding", "1.00", "tarnwick-coder", "34b-v1")},
      {"coding, budget one below the coder's need", Req("", "fix this bug"), 21999,
       "tarnwick-llama3", Intelligent("coding", "1.00", "tarnwick-llama3", "latest")},
      {"reasoning", Req("", "Why is the sky blue?"), kEngineVRAMBudgetMB, "tarnwick-reasoner",
       Intelligent("reasoning", "1.00", "tarnwick-reasoner", "r1")},
      {"math", Req("", "Solve this equation"), kEngineVRAMBudgetMB, "tarnwick-reasoner",
       Intelligent("math", "1.00", "tarnwick-reasoner", "r1")},
      {"general: llama3 (100) ahead of vision (70)", Req("", "hello there"), kEngineVRAMBudgetMB,
       "tarnwick-llama3", Intelligent("general", "1.00", "tarnwick-llama3", "latest")},
      {"image-bearing message", Req("", "write code", {Msg("look", {"aGVsbG8="})}),
       kEngineVRAMBudgetMB, "tarnwick-vision",
       Intelligent("vision", "1.00", "tarnwick-vision", "v1")},
      {"embeddings match no model: fallback", Req("", "embed this sentence"), kEngineVRAMBudgetMB,
       "tarnwick-llama3", Intelligent("embeddings", "1.00", "tarnwick-llama3", "latest")},
      {"reasoning with a budget too small for any reasoner: fallback", Req("", "deduce the answer"),
       10499, "tarnwick-llama3", Intelligent("reasoning", "1.00", "tarnwick-llama3", "latest")},
      {"reasoning, budget exactly the reasoner's need", Req("", "deduce the answer"), 10500,
       "tarnwick-reasoner", Intelligent("reasoning", "1.00", "tarnwick-reasoner", "r1")},
      {"budget smaller than every model: fallback", Req("", "hello"), 1, "tarnwick-llama3",
       Intelligent("general", "1.00", "tarnwick-llama3", "latest")},
      // Explicit choices.
      {"explicit name ignores the budget", Req("tarnwick-coder", "hi"), kEngineVRAMBudgetMB,
       "tarnwick-coder", "Explicit model requested: tarnwick-coder"},
      {"explicit alias shown as sent", Req("coder", "why"), kEngineVRAMBudgetMB, "tarnwick-coder",
       "Explicit model requested: coder"},
      {"alias llama3", Req("llama3", "prove it"), kEngineVRAMBudgetMB, "tarnwick-llama3",
       "Explicit model requested: llama3"},
      {"default is routed by intent", Req("default", "Why?"), kEngineVRAMBudgetMB,
       "tarnwick-reasoner", Intelligent("reasoning", "1.00", "tarnwick-reasoner", "r1")},
      {"Auto is looked up, missed, then routed", Req("Auto", "Why?"), kEngineVRAMBudgetMB,
       "tarnwick-reasoner", Intelligent("reasoning", "1.00", "tarnwick-reasoner", "r1")},
      {"unknown model is routed by intent", Req("gpt-4", "calculate 2+2"), kEngineVRAMBudgetMB,
       "tarnwick-reasoner", Intelligent("math", "1.00", "tarnwick-reasoner", "r1")},
      {"name:tag is not a catalogue name", Req("tarnwick-coder:34b-v1", "hello"),
       kEngineVRAMBudgetMB, "tarnwick-llama3",
       Intelligent("general", "1.00", "tarnwick-llama3", "latest")},
      {"names are case-sensitive", Req("TARNWICK-CODER", "hello"), kEngineVRAMBudgetMB,
       "tarnwick-llama3", Intelligent("general", "1.00", "tarnwick-llama3", "latest")},
      // Explicit task intent.
      {"task intent overrides the text", Req("", "fix this bug", {}, "vision"), kEngineVRAMBudgetMB,
       "tarnwick-vision", Intelligent("vision", "1.00", "tarnwick-vision", "v1")},
      {"task intent is case-sensitive", Req("", "fix this bug", {}, "Coding"), kEngineVRAMBudgetMB,
       "tarnwick-llama3", Intelligent("Coding", "1.00", "tarnwick-llama3", "latest")},
      {"fast is third for llama3 (40)", Req("", "", {}, "fast"), kEngineVRAMBudgetMB,
       "tarnwick-llama3", Intelligent("fast", "1.00", "tarnwick-llama3", "latest")},
  };
  Router router(*store);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = router.SelectModel(c.req, c.budget);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->ModelName, c.wantModel);
    ASSERT_NE(got->Manifest, nullptr);
    EXPECT_EQ(got->Manifest->Name, c.wantModel);
    EXPECT_EQ(got->Manifest, store->GetModel(c.wantModel));  // the store's entry, not a copy
    EXPECT_EQ(got->Reason, c.wantReason);
  }
}

TEST_F(RouterTest, EmptyCatalogueFailsEvenForANamedModel) {
  RemoveAll();
  Router router(*store);
  for (const char* model : {"tarnwick-llama3", "auto", ""}) {
    auto got = router.SelectModel(Req(model, "hello"), kEngineVRAMBudgetMB);
    ASSERT_FALSE(got.has_value()) << model;
    EXPECT_EQ(got.error().message(), "no models registered in store");
  }
}

TEST_F(RouterTest, ScoringByCapabilityPosition) {
  RemoveAll();
  // Coding fourth scores 10 and can win; fifth scores -20 and never does.
  Add("fourth", "t4", 100, {"a", "b", "c", "coding"});
  Add("fifth", "t5", 100, {"a", "b", "c", "d", "coding"});
  Router router(*store);
  auto got = router.SelectModel(Req("", "some code"), 0);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->ModelName, "fourth");

  // Without tarnwick-llama3 the fallback is the first listed model (here the only one).
  ASSERT_TRUE(store->RemoveModel("fourth").has_value());
  got = router.SelectModel(Req("", "some code"), 0);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->ModelName, "fifth");
  EXPECT_EQ(got->Reason, Intelligent("coding", "1.00", "fifth", "t5"));

  // A model without capabilities scores 0.
  RemoveAll();
  Add("bare", "b", 100, {});
  got = router.SelectModel(Req("", "some code"), 0);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->ModelName, "bare");
}

TEST_F(RouterTest, FallbackPrefersTarnwickLlama3) {
  // Only models that cannot serve "embeddings": the fallback is tarnwick-llama3 whatever the
  // listing order.
  Add("zzz-coder", "z", 100, {"coding"});
  Router router(*store);
  for (int i = 0; i < 5; ++i) {
    auto got = router.SelectModel(Req("", "vector search"), kEngineVRAMBudgetMB);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->ModelName, "tarnwick-llama3");
  }
}

TEST_F(RouterTest, FallbackWithoutTarnwickLlama3TakesTheFirstListedModel) {
  RemoveAll();
  Add("m-a", "a", 100, {"coding"});
  Add("m-b", "b", 100, {"general"});
  Add("m-c", "c", 100, {"math"});
  Router router(*store);
  // No model lists "embeddings"; models scoring 0 are never chosen by scoring.
  auto got = router.SelectModel(Req("", "embed"), kEngineVRAMBudgetMB);
  ASSERT_TRUE(got.has_value());
  const std::string first = store->ListModels().front()->Name;
  EXPECT_EQ(got->ModelName, first);
  EXPECT_EQ(got->Reason, Intelligent("embeddings", "1.00", first, first.substr(2)));
}

TEST_F(RouterTest, Predictor) {
  struct Case {
    const char* name;
    int mode;  // 0: answers, 1: returns an error, 2: throws
    std::string capability;
    double confidence;
    std::string wantModel;
    std::string wantReason;
  };
  // The prompt holds "code": keyword detection says "coding".
  const Case cases[] = {
      {"confidence 0.8 is ignored", 0, "vision", 0.8, "tarnwick-llama3",
       Intelligent("coding", "1.00", "tarnwick-llama3", "latest")},
      {"confidence 0.81 is used", 0, "vision", 0.81, "tarnwick-vision",
       Intelligent("vision", "0.81", "tarnwick-vision", "v1")},
      {"confidence printed with two decimals", 0, "reasoning", 0.996, "tarnwick-reasoner",
       Intelligent("reasoning", "1.00", "tarnwick-reasoner", "r1")},
      {"error is ignored", 1, "vision", 0.99, "tarnwick-llama3",
       Intelligent("coding", "1.00", "tarnwick-llama3", "latest")},
      {"throwing predictor is ignored", 2, "vision", 0.99, "tarnwick-llama3",
       Intelligent("coding", "1.00", "tarnwick-llama3", "latest")},
      // An accepted empty capability leaves the intent to keyword detection, but its confidence
      // stands.
      {"empty capability accepted", 0, "", 0.9, "tarnwick-llama3",
       Intelligent("coding", "0.90", "tarnwick-llama3", "latest")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> seen;
    Router router(*store, [&](std::string_view prompt) -> Result<Prediction> {
      seen.emplace_back(prompt);
      if (c.mode == 1) return Fail("model not loaded");
      if (c.mode == 2) throw std::runtime_error("predictor crashed");
      return Prediction{c.capability, c.confidence};
    });
    auto got = router.SelectModel(Req("", "write code", {Msg("messages are not predicted")}),
                                  kEngineVRAMBudgetMB);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->ModelName, c.wantModel);
    EXPECT_EQ(got->Reason, c.wantReason);
    EXPECT_EQ(seen, std::vector<std::string>{"write code"});
  }
}

TEST_F(RouterTest, PredictorNotAskedForExplicitChoices) {
  int calls = 0;
  Router router(*store, [&](std::string_view) -> Result<Prediction> {
    ++calls;
    return Prediction{"vision", 0.99};
  });
  auto named = router.SelectModel(Req("coder", "hello"), kEngineVRAMBudgetMB);
  ASSERT_TRUE(named.has_value());
  EXPECT_EQ(named->ModelName, "tarnwick-coder");
  auto intent = router.SelectModel(Req("", "hello", {}, "math"), kEngineVRAMBudgetMB);
  ASSERT_TRUE(intent.has_value());
  EXPECT_EQ(intent->ModelName, "tarnwick-reasoner");
  EXPECT_EQ(calls, 0);
}

TEST(DetectIntentFromPrompt, Keywords) {
  struct Case {
    const char* name;
    std::string prompt;
    std::vector<ChatMessage> messages;
    std::string want;
  };
  const Case cases[] = {
      {"empty", "", {}, "general"},
      {"plain chat", "hello there", {}, "general"},
      {"letter case is ignored", "EMBEDDING model", {}, "embeddings"},
      {"embeddings before coding", "vector of code", {}, "embeddings"},
      {"math before reasoning", "explain why this integral converges", {}, "math"},
      {"coding before math", "calculate with a func", {}, "coding"},
      {"inside another word: overanalyzed holds analyze", "overanalyzed", {}, "reasoning"},
      {"anywhere does not hold why (y-w-h)", "go anywhere", {}, "general"},
      {"inside another word: debugging holds bug", "DEBUGGING session", {}, "coding"},
      {"'def ' and 'class ' need their space", "define a class", {}, "general"},
      {"'class ' with its space", "a class Foo", {}, "coding"},
      {"'err ' at the end of the prompt does not match", "handle err", {}, "general"},
      {"'err ' through the joining space", "handle err", {Msg("ok")}, "coding"},
      {"message contents are searched", "", {Msg("import os")}, "coding"},
      {"later message decides", "hi", {Msg("hello"), Msg("step-by-step LOGIC")}, "reasoning"},
      {"explain step by step", "Explain Step By Step", {}, "reasoning"},
      {"Unicode capital I with dot lowers to i", "\xC4\xB0NTEGRAL", {}, "math"},
      {"other non-ASCII text is inert", "caf\xC3\xA9 \xE2\x84\xAA EQUATION", {}, "math"},
      {"non-ASCII capitals stay non-ASCII", "\xC3\x89QUATION", {}, "general"},
      {"image decides before keywords",
       "refactor the code",
       {Msg("text"), Msg("see", {"img"})},
       "vision"},
      {"an empty image list is no image", "hello", {Msg("see", {})}, "general"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detectIntentFromPrompt(c.prompt, c.messages), c.want) << c.name;
  }
}

TEST(DetectIntentFromPrompt, RolesAndNamesPlayNoPart) {
  ChatMessage m{"code", "hello", "bug", std::nullopt};
  std::vector<ChatMessage> messages{m};
  EXPECT_EQ(detectIntentFromPrompt("", messages), "general");

  ChatMessage empty{"user", "", "", std::vector<std::string>{}};
  messages = {empty};
  EXPECT_EQ(detectIntentFromPrompt("", messages), "general");
}

TEST_F(RouterTest, WithInstalledChatModelsUnnamedRequestsChooseAmongThemOnly) {
  // Entries with weights: two chat models and an embedding model; the built-ins have none.
  Add("small-chat", "q8_0", 200, {"general"});
  Add("small-coder", "q8_0", 300, {"coding", "general"});
  Add("minilm", "f16", 50, {"embeddings"});
  const std::set<std::string> withWeights = {"small-chat", "small-coder", "minilm"};
  auto probe = [&](const types::ModelManifest& m) { return withWeights.count(m.Name) != 0; };

  struct Case {
    const char* name;
    InferRequest req;
    std::string defaultModel;
    std::string wantModel;
  };
  const Case cases[] = {
      {"intent picks among installed", Req("", "fix this bug"), "small-chat", "small-coder"},
      {"general: the higher score wins over the default", Req("auto", "hello"), "small-coder",
       "small-chat"},
      {"a miss goes to the default", Req("default", "", {}, "vision"), "small-coder",
       "small-coder"},
      {"a miss with a default that has no weights: the best general model",
       Req("", "", {}, "vision"), "tarnwick-llama3", "small-chat"},
      {"embedding models never answer a chat", Req("", "embed this vector"), "minilm",
       "small-chat"},
      {"a named model is still served", Req("tarnwick-coder", "hi"), "small-chat",
       "tarnwick-coder"},
  };
  for (const auto& c : cases) {
    Router router(*store);
    router.SetWeightedRouting(probe, c.defaultModel);
    auto r = router.SelectModel(c.req, kEngineVRAMBudgetMB);
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_EQ(r->ModelName, c.wantModel) << c.name;
  }

  // A tie between installed models goes to the default.
  Add("other-chat", "q8_0", 200, {"general"});
  Router tie(*store);
  tie.SetWeightedRouting([](const types::ModelManifest& m) { return m.Name.ends_with("-chat"); },
                         "other-chat");
  EXPECT_EQ(tie.SelectModel(Req("", "hello"), 0)->ModelName, "other-chat");

  // With no installed chat model, routing is as without the probe.
  Router none(*store);
  none.SetWeightedRouting([](const types::ModelManifest& m) { return m.Name == "minilm"; },
                          "minilm");
  EXPECT_EQ(none.SelectModel(Req("", "hello there"), kEngineVRAMBudgetMB)->ModelName,
            Router(*store).SelectModel(Req("", "hello there"), kEngineVRAMBudgetMB)->ModelName);
}

}  // namespace
}  // namespace tw::routing
