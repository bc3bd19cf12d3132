// A model run from a file, through both surfaces: the same exchange gets the same reply and the
// same token counts, which are the tokeniser's, plain and streamed.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>

#include "internal/gateway/gateway_stack_test_base.h"
#include "internal/gateway/in_process.h"
#include "internal/inference/native_test_model.h"

namespace tw::gateway {
namespace {

namespace json = boost::json;

class NativeSurfacesTest : public GatewayStackTest {
 protected:
  void SetUp() override {
    BuildStack("tw-native-surfaces-test");
    std::filesystem::create_directories(cfg_->ModelDir);
    ASSERT_TRUE(inference::testing::WriteTinyMergesChatModel(cfg_->ModelDir + "/tiny.gguf"));
    types::ModelManifest m;
    m.Name = "tiny";
    m.Tag = "t";
    m.VRAMRequiredMB = 10;
    m.Capabilities = std::vector<std::string>{"general"};
    ASSERT_TRUE(store_->AddModel(m));
  }

  ResponseRecorder Post(std::string path, std::string body) {
    Request r;
    r.method = "POST";
    r.target = path;
    r.path = std::move(path);
    r.peer = "127.0.0.1:40000";
    r.body = std::move(body);
    r.ctx = Context::WithCancel(Context::Background());
    ResponseRecorder w;
    ServeInProcess(server_->Routes(), w, r);
    return w;
  }

  json::object PostJSON(std::string path, std::string body) {
    auto w = Post(std::move(path), std::move(body));
    EXPECT_EQ(w.Code(), 200) << w.Body();
    return json::parse(w.Body()).as_object();
  }
};

TEST_F(NativeSurfacesTest, TheSameExchangeHasTheSameReplyAndTokenCountsOnBothSurfaces) {
  // /v1 takes a prompt without messages as one user turn, so these four are one exchange.
  auto v1Prompt =
      PostJSON("/v1/chat/completions", R"({"model":"tiny","prompt":"hello there","max_tokens":6})");
  auto v1Messages = PostJSON(
      "/v1/chat/completions",
      R"({"model":"tiny","messages":[{"role":"user","content":"hello there"}],"max_tokens":6})");
  auto openai = PostJSON(
      "/openai/v1/chat/completions",
      R"({"model":"tiny","messages":[{"role":"user","content":"hello there"}],"max_tokens":6,"temperature":0})");
  auto streamed = Post(
      "/openai/v1/chat/completions",
      R"({"model":"tiny","messages":[{"role":"user","content":"hello there"}],"max_tokens":6,"temperature":0,"stream":true,"stream_options":{"include_usage":true}})");
  ASSERT_EQ(streamed.Code(), 200);

  const json::value& usage = v1Prompt.at("usage");
  // "<|im_start|>user\nhello there<|im_end|>\n<|im_start|>assistant\n": 1 + 3 ("u", "s", "er")
  // + 1 + 7 ("he", "ll", "o", "Ġt", "he", "r", "e") + 1 + 1 + 1 + 9 + 1 tokens.
  EXPECT_EQ(usage.at("prompt_tokens").as_int64(), 25);
  EXPECT_EQ(usage.at("completion_tokens").as_int64(), v1Prompt.at("eval_count").as_int64());
  EXPECT_EQ(v1Messages.at("usage"), usage);
  // /openai/v1 adds how many prompt tokens reused KV entries of earlier generations.
  const auto withoutDetails = [](json::value u) {
    EXPECT_LE(u.at("prompt_tokens_details").at("cached_tokens").as_int64(),
              u.at("prompt_tokens").as_int64());
    u.as_object().erase("prompt_tokens_details");
    return u;
  };
  EXPECT_EQ(withoutDetails(openai.at("usage")), usage);
  const std::string content(v1Prompt.at("choice").at("content").as_string());
  EXPECT_EQ(v1Messages.at("choice").at("content").as_string(), content);
  EXPECT_EQ(openai.at("choices").at(0).at("message").at("content").as_string(), content);

  // The stream's last event before [DONE] carries the same usage, and its deltas the same text.
  std::string text;
  json::value streamedUsage;
  std::istringstream lines(streamed.Body());
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("data: {")) continue;
    auto event = json::parse(line.substr(6)).as_object();
    if (auto* u = event.if_contains("usage"); u != nullptr && !u->is_null()) streamedUsage = *u;
    for (const auto& choice : event.at("choices").as_array()) {
      if (auto* c = choice.at("delta").as_object().if_contains("content")) {
        text += c->as_string();
      }
    }
  }
  EXPECT_EQ(withoutDetails(streamedUsage), usage);
  EXPECT_EQ(text, content);
}

}  // namespace
}  // namespace tw::gateway
