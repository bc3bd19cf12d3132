#include "internal/inference/generation_settings.h"

#include <gtest/gtest.h>

#include "pkg/types/json_records.h"

namespace tw::inference {
namespace {

types::InferRequest decode(std::string_view body) {
  types::InferRequest r;
  auto ok = types::FromJSON(body, r);
  EXPECT_TRUE(ok) << body;
  return r;
}

TEST(GenerationSettingsTest, RefusesWhatCannotBeServed) {
  struct Case {
    std::string_view body;
    std::string_view param;  // "" when the settings are served
  };
  const Case cases[] = {
      {R"({"model":"m"})", ""},
      {R"({"model":"m","n":1,"tools":[],"tool_choice":"none","response_format":{"type":"text"},)"
       R"("logprobs":false,"temperature":2,"top_p":1,"min_p":0.1,"top_k":-1,"seed":-5})",
       ""},
      {R"({"model":"m","tool_choice":"auto","logprobs":0})", ""},
      {R"({"model":"m","n":2})", "n"},
      {R"({"model":"m","tools":[{"type":"function","function":{"name":"f"}}]})", "tools"},
      {R"({"model":"m","tool_choice":"required"})", "tool_choice"},
      {R"({"model":"m","tool_choice":{"type":"function"}})", "tool_choice"},
      {R"({"model":"m","response_format":{"type":"json_object"}})", "response_format"},
      {R"({"model":"m","logprobs":true})", "logprobs"},
      {R"({"model":"m","logprobs":3})", "logprobs"},
      {R"({"model":"m","max_tokens":-1})", "max_tokens"},
      {R"({"model":"m","max_completion_tokens":-4})", "max_completion_tokens"},
      {R"({"model":"m","temperature":2.5})", "temperature"},
      {R"({"model":"m","temperature":-0.1})", "temperature"},
      {R"({"model":"m","top_p":1.5})", "top_p"},
      {R"({"model":"m","min_p":-1})", "min_p"},
      {R"({"model":"m","top_k":-2})", "top_k"},
      {R"({"model":"m","frequency_penalty":3})", "frequency_penalty"},
      {R"({"model":"m","presence_penalty":-2.5})", "presence_penalty"},
      {R"({"model":"m","repetition_penalty":11})", "repetition_penalty"},
  };
  for (const auto& c : cases) {
    auto problem = CheckGenerationSettings(decode(c.body));
    if (c.param.empty()) {
      EXPECT_FALSE(problem) << c.body << ": " << problem->message;
    } else {
      ASSERT_TRUE(problem) << c.body;
      EXPECT_EQ(problem->param, c.param) << c.body;
      EXPECT_FALSE(problem->message.empty());
    }
  }
}

TEST(GenerationSettingsTest, DefaultsDependOnTheSurface) {
  types::InferRequest native = decode(R"({"model":"m","stop":["","END"],"max_tokens":7})");
  GenerationSettings s = ResolveGenerationSettings(native);
  EXPECT_EQ(s.temperature, 0);  // absent on /v1: greedy
  EXPECT_EQ(s.topK, kDefaultTopK);
  EXPECT_EQ(s.topP, 1);
  EXPECT_EQ(s.repetitionPenalty, 1);
  EXPECT_EQ(s.maxTokens, 7);
  EXPECT_EQ(s.stop, std::vector<std::string>{"END"});
  EXPECT_TRUE(s.Reproducible());

  types::InferRequest openai = native;
  openai.TemperatureDefaultsToOne = true;  // absent on /openai/v1: 1
  openai.MaxCompletionTokens = 3;
  s = ResolveGenerationSettings(openai);
  EXPECT_EQ(s.temperature, 1);
  EXPECT_EQ(s.maxTokens, 3);  // max_completion_tokens wins
  EXPECT_FALSE(s.Reproducible());
  openai.Seed = 9;
  EXPECT_TRUE(ResolveGenerationSettings(openai).Reproducible());

  types::InferRequest noCut = decode(R"({"model":"m","top_k":-1,"temperature":0.7})");
  s = ResolveGenerationSettings(noCut);
  EXPECT_EQ(s.topK, 0);
  EXPECT_DOUBLE_EQ(s.temperature, 0.7);
}

}  // namespace
}  // namespace tw::inference
