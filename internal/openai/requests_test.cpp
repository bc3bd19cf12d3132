#include "internal/openai/requests.h"

#include <gtest/gtest.h>

namespace tw::openai {
namespace {

TEST(OpenAIRequestsTest, ChatBodyMapsOntoTheEngineRequest) {
  auto read = ReadChatCompletionRequest(R"({
    "model": "tarnwick-coder",
    "messages": [
      {"role": "system", "content": "Be brief."},
      {"role": "user", "name": "ann", "content": [
        {"type": "text", "text": "first"},
        {"type": "image_url", "image_url": {"url": "data:image/png;base64,AAAA"}},
        {"type": "text", "text": "second"}]},
      {"role": "assistant", "content": null}
    ],
    "temperature": 0.25, "top_p": 0.5, "max_tokens": 10, "max_completion_tokens": 20,
    "stop": "END", "stream": true, "stream_options": {"include_usage": true}, "user": "u-7",
    "n": 1, "seed": 3, "presence_penalty": 0, "frequency_penalty": 0, "logit_bias": {},
    "tools": [], "response_format": {"type": "text"}
  })");
  ASSERT_TRUE(read) << read.error().Message;
  const types::InferRequest& r = read->Infer;
  EXPECT_EQ(r.Model, "tarnwick-coder");
  ASSERT_TRUE(r.Messages);
  ASSERT_EQ(r.Messages->size(), 3u);
  EXPECT_EQ((*r.Messages)[0].Role, "system");
  EXPECT_EQ((*r.Messages)[0].Content, "Be brief.");
  EXPECT_EQ((*r.Messages)[1].Name, "ann");
  EXPECT_EQ((*r.Messages)[1].Content, "first\nsecond");
  ASSERT_TRUE((*r.Messages)[1].Images);
  EXPECT_EQ(*(*r.Messages)[1].Images, std::vector<std::string>{"data:image/png;base64,AAAA"});
  EXPECT_EQ((*r.Messages)[2].Content, "");
  EXPECT_EQ(r.Temperature, 0.25);
  EXPECT_EQ(r.TopP, 0.5);
  EXPECT_EQ(r.MaxTokens, 20);  // max_completion_tokens wins
  EXPECT_EQ(r.Stop, std::vector<std::string>{"END"});
  EXPECT_TRUE(r.Stream);
  EXPECT_TRUE(read->IncludeUsage);
  EXPECT_EQ(r.SessionID, "u-7");
  EXPECT_TRUE(r.Prompt.empty());
}

TEST(OpenAIRequestsTest, ChatDefaultsAndStopLists) {
  auto read = ReadChatCompletionRequest(
      R"({"messages":[{"role":"user","content":"hi"}],"stop":["a","b"],"max_tokens":16.0,)"
      R"("stream":null,"temperature":null})");
  ASSERT_TRUE(read) << read.error().Message;
  EXPECT_EQ(read->Infer.Model, "");
  EXPECT_FALSE(read->Infer.Stream);
  EXPECT_FALSE(read->IncludeUsage);
  EXPECT_EQ(read->Infer.MaxTokens, 16);
  EXPECT_EQ(read->Infer.Temperature, 0);
  EXPECT_EQ(read->Infer.Stop, (std::vector<std::string>{"a", "b"}));
}

struct BadBody {
  const char* body;
  const char* param;
  const char* messagePart;
};

void expectRefused(const OpenAIError& err, const BadBody& c) {
  EXPECT_EQ(err.Status, 400) << c.body;
  EXPECT_EQ(err.Type, "invalid_request_error") << c.body;
  EXPECT_EQ(err.Param, c.param) << c.body;
  EXPECT_NE(err.Message.find(c.messagePart), std::string::npos) << c.body << ": " << err.Message;
}

TEST(OpenAIRequestsTest, ChatBodiesThatAreRefusedNameTheOffendingField) {
  const BadBody cases[] = {
      {"", "", "could not parse the JSON body"},
      {"{\"messages\":[]} trailing", "", "could not parse the JSON body"},
      {"[]", "", "must be a JSON object"},
      {R"({"model":"x"})", "messages", "Missing required parameter: 'messages'"},
      {R"({"messages":[]})", "messages", "at least one message"},
      {R"({"messages":"hi"})", "messages", "expected an array, but got a string"},
      {R"({"messages":[{"content":"hi"}]})", "messages[0].role", "Missing required"},
      {R"({"messages":[{"role":1,"content":"hi"}]})", "messages[0].role", "expected a string"},
      {R"({"messages":[{"role":"user","content":5}]})", "messages[0].content",
       "expected a string or an array of content parts, but got an integer"},
      {R"({"messages":[{"role":"user","content":[{"type":"input_audio"}]}]})",
       "messages[0].content[0].type", "Unsupported content part type 'input_audio'"},
      {R"({"messages":[{"role":"user","content":[{"type":"text"}]}]})",
       "messages[0].content[0].text", "Missing text"},
      {R"({"messages":[{"role":"user","content":[{"type":"image_url"}]}]})",
       "messages[0].content[0].image_url", "Missing image URL"},
      {R"({"messages":[{"role":"user","content":"hi"}],"stream":"yes"})", "stream",
       "expected a boolean"},
      {R"({"messages":[{"role":"user","content":"hi"}],"max_tokens":1.5})", "max_tokens",
       "expected an integer"},
      {R"({"messages":[{"role":"user","content":"hi"}],"temperature":"hot"})", "temperature",
       "expected a number"},
      {R"({"messages":[{"role":"user","content":"hi"}],"stop":[1]})", "stop[0]",
       "expected a string"},
      {R"({"messages":[{"role":"user","content":"hi"}],"model":7})", "model", "expected a string"},
      {R"({"messages":[{"role":"user","content":"hi"}],"stream_options":{"include_usage":1}})",
       "stream_options.include_usage", "expected a boolean"},
  };
  for (const auto& c : cases) {
    auto read = ReadChatCompletionRequest(c.body);
    ASSERT_FALSE(read) << c.body;
    expectRefused(read.error(), c);
  }
}

TEST(OpenAIRequestsTest, CompletionPromptsAreStringsOrListsOfStrings) {
  auto one = ReadCompletionRequest(R"({"model":"m","prompt":"Say hi","max_tokens":5})");
  ASSERT_TRUE(one) << one.error().Message;
  EXPECT_EQ(one->Prompts, std::vector<std::string>{"Say hi"});
  EXPECT_EQ(one->Infer.MaxTokens, 5);
  EXPECT_TRUE(one->Infer.Prompt.empty());

  auto many = ReadCompletionRequest(R"({"prompt":["a","b"],"stream":true,)"
                                    R"("stream_options":{"include_usage":true}})");
  ASSERT_TRUE(many) << many.error().Message;
  EXPECT_EQ(many->Prompts, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(many->Infer.Stream);
  EXPECT_TRUE(many->IncludeUsage);

  const BadBody refused[] = {
      {R"({"model":"m"})", "prompt", "Missing required parameter: 'prompt'"},
      {R"({"prompt":[]})", "prompt", "non-empty array"},
      {R"({"prompt":[1,2,3]})", "prompt", "Token arrays are not supported"},
      {R"({"prompt":[[1,2],[3]]})", "prompt", "Token arrays are not supported"},
      {R"({"prompt":["a",{}]})", "prompt[1]", "expected a string"},
      {R"({"prompt":{}})", "prompt", "expected a string or an array of strings"},
  };
  for (const auto& c : refused) {
    auto read = ReadCompletionRequest(c.body);
    ASSERT_FALSE(read) << c.body;
    expectRefused(read.error(), c);
  }
}

TEST(OpenAIRequestsTest, EmbeddingInputsFormatsAndDimensions) {
  struct Case {
    const char* body;
    std::vector<std::string> inputs;
    EncodingFormat format;
    int dimensions;
  };
  const Case cases[] = {
      {R"({"input":"hello","model":"text-embedding-3-small"})",
       {"hello"},
       EncodingFormat::kFloat,
       0},
      {R"({"input":["a","bb"],"encoding_format":"base64"})",
       {"a", "bb"},
       EncodingFormat::kBase64,
       0},
      {R"({"input":"x","encoding_format":"float","dimensions":8})",
       {"x"},
       EncodingFormat::kFloat,
       8},
  };
  for (const auto& c : cases) {
    auto read = ReadEmbeddingRequest(c.body);
    ASSERT_TRUE(read) << c.body << ": " << read.error().Message;
    EXPECT_EQ(read->Inputs, c.inputs) << c.body;
    EXPECT_EQ(read->Format, c.format) << c.body;
    EXPECT_EQ(read->Dimensions, c.dimensions) << c.body;
  }
  EXPECT_EQ(ReadEmbeddingRequest(R"({"input":"a","model":"m"})")->Model, "m");

  const BadBody refused[] = {
      {R"({"model":"m"})", "input", "Missing required parameter: 'input'"},
      {R"({"input":[101,102]})", "input", "Token arrays are not supported"},
      {R"({"input":[[101],[102]]})", "input", "Token arrays are not supported"},
      {R"({"input":"a","encoding_format":"int8"})", "encoding_format", "'int8'"},
      {R"({"input":"a","dimensions":0})", "dimensions", "from 1"},
      {R"({"input":"a","dimensions":"8"})", "dimensions", "expected an integer"},
  };
  for (const auto& c : refused) {
    auto read = ReadEmbeddingRequest(c.body);
    ASSERT_FALSE(read) << c.body;
    expectRefused(read.error(), c);
  }
}

TEST(OpenAIRequestsTest, ResponseInputBecomesMessagesAfterTheInstructions) {
  auto text = ReadResponseRequest(
      R"({"model":"m","input":"Tell me","instructions":"Be kind","max_output_tokens":40})");
  ASSERT_TRUE(text) << text.error().Message;
  ASSERT_TRUE(text->Infer.Messages);
  ASSERT_EQ(text->Infer.Messages->size(), 2u);
  EXPECT_EQ((*text->Infer.Messages)[0].Role, "system");
  EXPECT_EQ((*text->Infer.Messages)[0].Content, "Be kind");
  EXPECT_EQ((*text->Infer.Messages)[1].Role, "user");
  EXPECT_EQ((*text->Infer.Messages)[1].Content, "Tell me");
  EXPECT_EQ(text->Infer.MaxTokens, 40);
  EXPECT_EQ(text->Instructions, "Be kind");

  auto items = ReadResponseRequest(R"({"input":[
      {"role":"user","content":[{"type":"input_text","text":"one"},{"type":"input_text","text":"two"}]},
      {"type":"message","role":"assistant","content":[{"type":"output_text","text":"ok"}]},
      {"role":"user","content":"three"}],"stream":true})");
  ASSERT_TRUE(items) << items.error().Message;
  ASSERT_EQ(items->Infer.Messages->size(), 3u);
  EXPECT_EQ((*items->Infer.Messages)[0].Content, "one\ntwo");
  EXPECT_EQ((*items->Infer.Messages)[1].Role, "assistant");
  EXPECT_EQ((*items->Infer.Messages)[1].Content, "ok");
  EXPECT_TRUE(items->Infer.Stream);

  const BadBody refused[] = {
      {R"({"model":"m"})", "input", "Missing required parameter: 'input'"},
      {R"({"input":[]})", "input", "at least one item"},
      {R"({"input":5})", "input", "expected a string or an array of input items"},
      {R"({"input":[{"type":"function_call_output","call_id":"c","output":"x"}]})", "input[0].type",
       "only messages are read"},
      {R"({"input":[{"content":"x"}]})", "input[0].role", "Missing required"},
  };
  for (const auto& c : refused) {
    auto read = ReadResponseRequest(c.body);
    ASSERT_FALSE(read) << c.body;
    expectRefused(read.error(), c);
  }
}

TEST(OpenAIRequestsTest, RouterChoiceIsEmptyAutoOrDefault) {
  for (const char* m : {"", "auto", "default"}) EXPECT_TRUE(IsRouterChoice(m)) << m;
  for (const char* m : {"Auto", "tarnwick-llama3", "gpt-4o"}) EXPECT_FALSE(IsRouterChoice(m)) << m;
}

}  // namespace
}  // namespace tw::openai
