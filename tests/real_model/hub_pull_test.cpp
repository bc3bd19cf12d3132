// A real pull from the Hugging Face hub through the server's pull route: SmolLM2-135M-Instruct's
// safetensors repository, fetched through the download cache and converted at pull time, then
// loaded and used by a chat that names no model ("auto").

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "apps/server/test_graph.h"
#include "internal/gateway/in_process.h"
#include "internal/gateway/server.h"
#include "pkg/types/json_records.h"

namespace tw::gateway {
namespace {

TEST(RealHubPull, SmolLM2FromTheHubAnswersAChatRoutedByAuto) {
  auto graph = server::BuildTestGraph("tw-real-hub-pull");
  ASSERT_TRUE(graph) << graph.error().message();
  Server& server = *(*graph)->components->gateway;
  storage::ModelStore& store = *(*graph)->components->store;

  auto pull = PostInProcess(server.Routes(), "/v1/pull",
                            R"({"name":"hf.co/HuggingFaceTB/SmolLM2-135M-Instruct"})");
  ASSERT_EQ(pull.Code(), 200) << pull.Body();
  const std::string& events = pull.Body();
  ASSERT_TRUE(
      events.ends_with("data: {\"message\":\"model pull complete\",\"status\":\"success\"}\n\n"))
      << events.substr(events.size() > 2000 ? events.size() - 2000 : 0);
  auto entry = store.GetModel("smollm2-135m-instruct");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->Quantization, "Q8_0");
  EXPECT_EQ(entry->Architecture, "llama");
  EXPECT_EQ(entry->ContextWindow, 8192);
  ASSERT_TRUE(entry->Capabilities.has_value());
  EXPECT_EQ(*entry->Capabilities, std::vector<types::ModelCapability>{"general"});
  EXPECT_EQ(entry->Size,
            static_cast<int64_t>(std::filesystem::file_size(
                std::filesystem::path(store.ModelDir()) / "smollm2-135m-instruct.gguf")));

  auto chat = PostInProcess(server.Routes(), "/v1/chat/completions",
                            R"({"model":"auto","max_tokens":24,"messages":[{"role":"user",)"
                            R"("content":"What is the capital of France?"}]})");
  ASSERT_EQ(chat.Code(), 200) << chat.Body();
  auto parsed = types::ParseJSON(chat.Body());
  ASSERT_TRUE(parsed.has_value()) << chat.Body();
  types::InferResponse reply;
  ASSERT_TRUE(types::FromJSONValue(*parsed, reply).has_value()) << chat.Body();
  // The reply carries the name asked for; the routing reason names the model that answered.
  EXPECT_NE(reply.RoutingReason.find("to model smollm2-135m-instruct"), std::string::npos)
      << reply.RoutingReason;
  EXPECT_GT(reply.EvalCount, 0);
  EXPECT_NE(reply.Choice.Content.find("Paris"), std::string::npos) << reply.Choice.Content;
}

}  // namespace
}  // namespace tw::gateway
