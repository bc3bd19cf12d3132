// The Ollama and vLLM drivers against upstream servers at configured addresses, and the start-up
// check of those addresses.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "internal/base/http_client.h"
#include "tests/support/fake_upstream.h"
#include "tests/support/server_process.h"

namespace tw::testing {
namespace {

using namespace std::chrono_literals;

// Two catalogue entries served by the HTTP drivers.
const char* const kRemoteCatalogue = R"([
  {"name":"remote-ollama","tag":"latest","backend":"ollama","capabilities":["general"],
   "vram_required_mb":1000,"created_at":"2025-01-01T00:00:00Z","updated_at":"2025-01-01T00:00:00Z"},
  {"name":"remote-vllm","tag":"latest","backend":"vllm","capabilities":["general"],
   "vram_required_mb":1000,"created_at":"2025-01-01T00:00:00Z","updated_at":"2025-01-01T00:00:00Z"}
])";

// Requests one completion and returns its text. A transport failure gives "", so the caller's
// comparison fails without touching a missing response. The model name is spliced into the JSON as
// it is, so it must need no escaping.
std::string chatContent(const ServerProcess& srv, std::string_view model) {
  auto r = http::Do({.method = "POST",
                     .url = srv.URL("/v1/chat/completions"),
                     .body = std::string(R"({"model":")") + std::string(model) +
                             R"(","prompt":"hello upstream"})",
                     .timeout = 20s});
  EXPECT_TRUE(r) << r.error().message();
  if (!r) return "";
  // Not fatal: the body is parsed all the same, and at() throws if a field is missing, which gtest
  // reports as a failure.
  EXPECT_EQ(r->status, 200) << r->body;
  return std::string(boost::json::parse(r->body).at("choice").at("content").as_string());
}

TEST(UpstreamAddressTest, DriversCallTheConfiguredServers) {
  // The fakes are declared before the server, so they are destroyed after it and outlive the calls
  // it makes.
  FakeUpstream ollama(FakeUpstream::Reply(200, R"({"response":"from the ollama box"})"));
  FakeUpstream vllm(FakeUpstream::Reply(200, R"({"choices":[{"text":"from the vllm box"}]})"));
  // One address ends in a slash and the other has a path prefix. Joining must give "/api/generate"
  // rather than "//api/generate", and must keep "/base" in front of "/v1/completions".
  auto srv = ServerProcess::Start(
      {.env = {{"TW_OLLAMA_URL", ollama.URL() + "/"}, {"TW_VLLM_URL", vllm.URL() + "/base"}},
       .files = {{".tarnwick/models/manifests.json", kRemoteCatalogue}}});
  ASSERT_TRUE(srv) << srv.error().message();

  EXPECT_EQ(chatContent(**srv, "remote-ollama"), "from the ollama box");
  // A count of one also shows that start-up itself sent nothing to this fake. It is asserted
  // because Requests()[0] needs an entry.
  ASSERT_EQ(ollama.RequestCount(), 1u);
  EXPECT_EQ(ollama.Requests()[0].path, "/api/generate");

  EXPECT_EQ(chatContent(**srv, "remote-vllm"), "from the vllm box");
  ASSERT_EQ(vllm.RequestCount(), 1u);
  EXPECT_EQ(vllm.Requests()[0].path, "/base/v1/completions");
}

TEST(UpstreamAddressTest, AnUnusableAddressIsFatalBeforeListening) {
  struct Case {
    const char* variable;
    const char* value;
    const char* message;
  };
  // The first value has no scheme; the second has one, but 99999 is above the highest port, 65535.
  const Case cases[] = {
      {"TW_OLLAMA_URL", "gpu-box:11434",
       "Invalid upstream address \"gpu-box:11434\" (TW_OLLAMA_URL or ollama_url): expected "
       "http:// or https:// followed by a host"},
      {"TW_VLLM_URL", "http://vllm:99999",
       "Invalid upstream address \"http://vllm:99999\" (TW_VLLM_URL or vllm_url): the port must "
       "be a number from 1 to 65535"},
  };
  for (const auto& c : cases) {
    auto srv = ServerProcess::Start({.env = {{c.variable, c.value}}, .waitListening = false});
    ASSERT_TRUE(srv) << srv.error().message();
    auto status = (*srv)->WaitExit(10s);
    ASSERT_TRUE(status.has_value()) << c.value;
    EXPECT_EQ(*status, 1) << c.value;
    EXPECT_EQ((*srv)->Stdout(), "") << c.value;
    EXPECT_NE((*srv)->Stderr().find(c.message), std::string::npos) << (*srv)->Stderr();
  }
}

}  // namespace
}  // namespace tw::testing
