// `tw pull hf.co/...` against a running tw-server that pulls from a fake hub on 127.0.0.1: the
// whole pull with its output, and Ctrl-C, which cancels the pull on the server.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include "internal/base/http_client.h"
#include "internal/hub/hub_client_testing.h"
#include "internal/hub/tiny_repos_testing.h"
#include "tests/support/process.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"

namespace tw::testing {
namespace {

using namespace std::chrono_literals;

class HubPullCliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const std::string repo : {"org/Tiny", "org/slow"}) {
      for (auto& [path, content] : hub::testing::TinyRepoFiles("LlamaForCausalLM")) {
        hub.AddFile(repo, path, content, path.ends_with(".safetensors"));
      }
    }
    auto srv = ServerProcess::Start(
        {.env = {{"TW_HUB_URL", hub.URL()}, {"XDG_CACHE_HOME", cache.Path()}}});
    ASSERT_TRUE(srv) << srv.error().message();
    server = std::move(*srv);
  }

  Command tw(std::vector<std::string> args) {
    return {.path = BinaryDir() + "/tw",
            .args = std::move(args),
            .env = ChildEnvironment({{"TARNWICK_HOST", server->URL()}})};
  }

  std::string catalogue() {
    auto r = http::Do({.url = server->URL("/api/models")});
    return r ? r->body : "";
  }

  hub::testing::FakeHub hub;
  TempDir cache, out;
  std::unique_ptr<ServerProcess> server;
};

TEST_F(HubPullCliTest, PullsAHubRepositoryUnderItsCatalogueName) {
  auto r = tw::testing::Run({.child = tw({"pull", "hf.co/org/Tiny:f16"}), .timeout = 60s});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->exitStatus, 0) << r->out << r->err;
  EXPECT_EQ(r->out,
            "Pulling hf.co/org/Tiny:f16 as tiny-f16...\n"
            "Downloading weight shards [========================>] 100%\n"
            "Converting to F16...\n"
            "Verifying SHA256 checksum...\n"
            "Successfully pulled tiny-f16 into local storage\n");
  EXPECT_NE(catalogue().find("\"name\":\"tiny-f16\""), std::string::npos);
}

TEST_F(HubPullCliTest, CtrlCCancelsThePullOnTheServer) {
  hub.Stall("model.safetensors", 1000);
  auto pid = Spawn(tw({"pull", "mine", "hf.co/org/slow"}), out.Join("out"), out.Join("err"));
  ASSERT_TRUE(pid) << pid.error().message();
  bool fetching = false;
  for (int i = 0; i < 500 && !fetching; ++i) {
    for (const auto& req : hub.Server().Requests()) {
      fetching |= req.method == "GET" && req.path.ends_with("/model.safetensors");
    }
    if (!fetching) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(fetching);
  ASSERT_EQ(::kill(*pid, SIGINT), 0);
  const auto status = WaitExit(*pid, 20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  EXPECT_EQ(ReadFile(out.Join("out")),
            "Pulling hf.co/org/slow as mine...\nPull of mine cancelled\n");
  EXPECT_EQ(catalogue().find("\"name\":\"mine\""), std::string::npos);
  // The name is free again: the cancelled pull has ended on the server.
  auto again = http::Do(
      {.method = "POST", .url = server->URL("/v1/pull/cancel"), .body = R"({"name":"mine"})"});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 404);
}

}  // namespace
}  // namespace tw::testing
