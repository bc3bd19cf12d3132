#include "internal/openai/replies.h"

#include <gtest/gtest.h>

#include <bit>
#include <boost/json/parse.hpp>
#include <cmath>

#include "internal/openai/errors.h"

namespace tw::openai {
namespace {

const ReplyHead kHead{"chatcmpl-tw-1", 1700000000, "tarnwick-llama3"};

types::StreamChunk chunk(std::string content, bool done = false) {
  types::StreamChunk c;
  c.ID = "driver-id";
  c.Model = "driver-model";
  c.Delta = {"assistant", std::move(content), "", {}};
  c.Done = done;
  return c;
}

TEST(OpenAIRepliesTest, ChatCompletionBytes) {
  EXPECT_EQ(WriteChatCompletion(kHead, "Hi <there>", {3, 2, 5}),
            R"({"id":"chatcmpl-tw-1","object":"chat.completion","created":1700000000,)"
            R"("model":"tarnwick-llama3","choices":[{"index":0,"message":{"role":"assistant",)"
            R"("content":"Hi \u003cthere\u003e"},"finish_reason":"stop"}],)"
            R"("usage":{"prompt_tokens":3,"completion_tokens":2,"total_tokens":5}})"
            "\n");
}

// A model run from its file reports the prompt tokens it reused, as the OpenAI API does.
TEST(OpenAIRepliesTest, CachedPromptTokensInTheUsage) {
  types::UsageMetrics usage{30, 2, 32};
  usage.CachedTokens = 24;
  EXPECT_EQ(WriteChatCompletion(kHead, "Hi", usage),
            R"({"id":"chatcmpl-tw-1","object":"chat.completion","created":1700000000,)"
            R"("model":"tarnwick-llama3","choices":[{"index":0,"message":{"role":"assistant",)"
            R"("content":"Hi"},"finish_reason":"stop"}],)"
            R"("usage":{"prompt_tokens":30,"completion_tokens":2,"total_tokens":32,)"
            R"("prompt_tokens_details":{"cached_tokens":24}}})"
            "\n");
}

constexpr std::string_view kChunkHead =
    R"(data: {"id":"chatcmpl-tw-1","object":"chat.completion.chunk","created":1700000000,)"
    R"("model":"tarnwick-llama3","choices":[{"index":0,)";

std::string chunkEvent(std::string_view choiceRest, std::string_view tail = "}") {
  return std::string(kChunkHead) + std::string(choiceRest) + std::string(tail) + "\n\n";
}

TEST(OpenAIRepliesTest, ChatStreamSendsRoleFirstThenTextThenFinishReasonThenDone) {
  ChatCompletionStream s(kHead, /*includeUsage=*/false, /*promptTokens=*/4);
  std::string out = s.OnChunk(chunk("Hello"));
  out += s.OnChunk(chunk(" world"));
  out += s.OnChunk(chunk("", /*done=*/true));  // the drivers' bare last chunk adds nothing
  out += s.Finish();
  EXPECT_EQ(out, chunkEvent(R"("delta":{"role":"assistant","content":""},"finish_reason":null}])") +
                     chunkEvent(R"("delta":{"content":"Hello"},"finish_reason":null}])") +
                     chunkEvent(R"("delta":{"content":" world"},"finish_reason":null}])") +
                     chunkEvent(R"("delta":{},"finish_reason":"stop"}])") + "data: [DONE]\n\n");
  EXPECT_EQ(s.Text(), "Hello world");
}

TEST(OpenAIRepliesTest, ChatStreamWithUsageEndsWithAUsageChunk) {
  ChatCompletionStream s(kHead, /*includeUsage=*/true, /*promptTokens=*/4);
  std::string out = s.OnChunk(chunk("twelve bytes"));
  out += s.Finish();
  EXPECT_EQ(
      out,
      chunkEvent(R"("delta":{"role":"assistant","content":""},"finish_reason":null}])",
                 R"(,"usage":null})") +
          chunkEvent(R"("delta":{"content":"twelve bytes"},"finish_reason":null}])",
                     R"(,"usage":null})") +
          chunkEvent(R"("delta":{},"finish_reason":"stop"}])", R"(,"usage":null})") +
          R"(data: {"id":"chatcmpl-tw-1","object":"chat.completion.chunk","created":1700000000,)"
          R"("model":"tarnwick-llama3","choices":[],)"
          R"("usage":{"prompt_tokens":4,"completion_tokens":3,"total_tokens":7}})"
          "\n\ndata: [DONE]\n\n");
}

TEST(OpenAIRepliesTest, ChatStreamPrefersTheDriversTokenCountsAndSurvivesAnEmptyStream) {
  ChatCompletionStream counted(kHead, true, 4);
  types::StreamChunk last = chunk("", true);
  last.Usage = types::UsageMetrics{9, 8, 17};
  counted.OnChunk(chunk("x"));
  counted.OnChunk(last);
  EXPECT_NE(counted.Finish().find(R"("usage":{"prompt_tokens":9,"completion_tokens":8,)"
                                  R"("total_tokens":17})"),
            std::string::npos);

  // An engine that ends the stream without any chunk still gives a well-formed stream.
  ChatCompletionStream empty(kHead, false, 0);
  EXPECT_EQ(empty.Finish(),
            chunkEvent(R"("delta":{"role":"assistant","content":""},"finish_reason":null}])") +
                chunkEvent(R"("delta":{},"finish_reason":"stop"}])") + "data: [DONE]\n\n");
}

TEST(OpenAIRepliesTest, TextCompletionAndItsStream) {
  const std::vector<std::string> texts = {"one", "two"};
  EXPECT_EQ(WriteTextCompletion({"cmpl-tw-1", 5, "m"}, texts, {1, 2, 3}),
            R"({"id":"cmpl-tw-1","object":"text_completion","created":5,"model":"m",)"
            R"("choices":[{"text":"one","index":0,"logprobs":null,"finish_reason":"stop"},)"
            R"({"text":"two","index":1,"logprobs":null,"finish_reason":"stop"}],)"
            R"("usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}})"
            "\n");

  TextCompletionStream s({"cmpl-tw-1", 5, "m"}, /*includeUsage=*/true);
  std::string out = s.OnText(1, "hi");
  out += s.OnText(1, "");
  out += s.EndChoice(1);
  out += s.Finish({1, 1, 2});
  const std::string head = R"(data: {"id":"cmpl-tw-1","object":"text_completion","created":5,)"
                           R"("model":"m","choices":[)";
  EXPECT_EQ(out, head +
                     R"({"text":"hi","index":1,"logprobs":null,"finish_reason":null}],)"
                     R"("usage":null})"
                     "\n\n" +
                     head +
                     R"({"text":"","index":1,"logprobs":null,"finish_reason":"stop"}],)"
                     R"("usage":null})"
                     "\n\n" +
                     head +
                     R"(],"usage":{"prompt_tokens":1,"completion_tokens":1,)"
                     R"("total_tokens":2}})"
                     "\n\ndata: [DONE]\n\n");
}

// Decodes standard base64 (test helper; the production code only encodes).
std::string decodeBase64(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=') break;
    const int v = value(c);
    EXPECT_GE(v, 0) << "not base64: " << c;
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

TEST(OpenAIRepliesTest, Base64IsLittleEndianFloat32) {
  // Fixed points: 1.0f is 00 00 80 3F; with one and two bytes left over for the padding rule.
  EXPECT_EQ(Float32Base64(std::vector<double>{1.0}), "AACAPw==");
  EXPECT_EQ(Float32Base64(std::vector<double>{1.0, -2.0, 0.5}), "AACAPwAAAMAAAAA/");
  EXPECT_EQ(Float32Base64(std::vector<double>{}), "");

  const std::vector<double> v = {0.1, -0.25, 3.5e-3, 1e-40, 123456.789};
  const std::string bytes = decodeBase64(Float32Base64(v));
  ASSERT_EQ(bytes.size(), v.size() * 4);
  for (size_t i = 0; i < v.size(); ++i) {
    uint32_t bits = 0;
    for (int b = 0; b < 4; ++b) bits |= uint32_t(uint8_t(bytes[i * 4 + b])) << (8 * b);
    EXPECT_EQ(std::bit_cast<float>(bits), static_cast<float>(v[i])) << i;
  }
}

TEST(OpenAIRepliesTest, EmbeddingListInBothEncodings) {
  const std::vector<std::vector<double>> vectors = {{0.6, 0.8}, {1.0}};
  EXPECT_EQ(WriteEmbeddingList("text-embedding-3-small", vectors, EncodingFormat::kFloat, 3),
            R"({"object":"list","data":[{"object":"embedding","index":0,"embedding":[0.6,0.8]},)"
            R"({"object":"embedding","index":1,"embedding":[1]}],)"
            R"("model":"text-embedding-3-small","usage":{"prompt_tokens":3,"total_tokens":3}})"
            "\n");
  EXPECT_EQ(WriteEmbeddingList("", vectors, EncodingFormat::kBase64, 0),
            R"({"object":"list","data":[{"object":"embedding","index":0,"embedding":")" +
                Float32Base64(vectors[0]) +
                R"("},{"object":"embedding","index":1,"embedding":"AACAPw=="}],)"
                R"("model":"","usage":{"prompt_tokens":0,"total_tokens":0}})"
                "\n");
}

TEST(OpenAIRepliesTest, ModelObjects) {
  EXPECT_EQ(WriteModel({"tarnwick-coder", 1700000000}),
            R"({"id":"tarnwick-coder","object":"model","created":1700000000,)"
            R"("owned_by":"tarnwick"})"
            "\n");
  const std::vector<ModelEntry> two = {{"a", 1}, {"b", 2}};
  EXPECT_EQ(WriteModelList(two),
            R"({"object":"list","data":[{"id":"a","object":"model","created":1,)"
            R"("owned_by":"tarnwick"},{"id":"b","object":"model","created":2,)"
            R"("owned_by":"tarnwick"}]})"
            "\n");
  EXPECT_EQ(WriteModelList({}), "{\"object\":\"list\",\"data\":[]}\n");
}

TEST(OpenAIErrorsTest, ShapeAndStatusTable) {
  EXPECT_EQ(WriteError(ModelNotFound("gpt-9")),
            R"({"error":{"message":"The model 'gpt-9' does not exist","type":)"
            R"("invalid_request_error","param":"model","code":"model_not_found"}})"
            "\n");
  EXPECT_EQ(WriteError(InvalidRequest("bad", "")),
            R"({"error":{"message":"bad","type":"invalid_request_error","param":null,)"
            R"("code":null}})"
            "\n");

  struct Case {
    int status;
    const char* type;
    const char* code;
  };
  const Case cases[] = {
      {400, "invalid_request_error", ""},
      {401, "invalid_request_error", "invalid_api_key"},
      {404, "invalid_request_error", ""},
      {405, "invalid_request_error", "method_not_allowed"},
      {413, "invalid_request_error", "request_too_large"},
      {429, "rate_limit_error", "rate_limit_exceeded"},
      {499, "server_error", ""},
      {500, "server_error", ""},
      {503, "server_error", ""},
  };
  for (const auto& c : cases) {
    const OpenAIError err = ErrorForStatus(c.status, "m");
    EXPECT_EQ(err.Status, c.status);
    EXPECT_EQ(err.Type, c.type) << c.status;
    EXPECT_EQ(err.Code, c.code) << c.status;
  }

  types::APIError engine{503, "Service Unavailable", "queue timeout waiting for GPU execution slot",
                         ""};
  const OpenAIError fromEngine = FromEngineError(engine);
  EXPECT_EQ(fromEngine.Status, 503);
  EXPECT_EQ(fromEngine.Message, "queue timeout waiting for GPU execution slot");
  EXPECT_EQ(fromEngine.Type, "server_error");
  EXPECT_EQ(WriteError(UnknownURL("POST", "/openai/v1/nothing")),
            R"j({"error":{"message":"Invalid URL (POST /openai/v1/nothing)","type":)j"
            R"("invalid_request_error","param":null,"code":null}})"
            "\n");
}

}  // namespace
}  // namespace tw::openai
