// The model routes in-process: pull body decoding, a pull whose client has gone, and the
// forwarding handler's refusal of the gateway's own port.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "internal/cache/inference_cache.h"
#include "internal/gateway/gateway_stack_test_base.h"
#include "internal/gateway/in_process.h"
#include "internal/gateway/server.h"
#include "internal/memory/memory_engine.h"
#include "internal/routing/router.h"
#include "tests/support/fake_upstream.h"

namespace tw::gateway {
namespace {

namespace fs = std::filesystem;
using tw::testing::FakeUpstream;

class ModelHandlersTest : public GatewayStackTest {
 protected:
  void SetUp() override { BuildStack("tw-model-handlers-test", {}, 1000); }

  void Pull(ResponseRecorder& w, std::string body) {
    Request r;
    r.method = "POST";
    r.path = r.target = "/v1/pull";
    r.peer = "127.0.0.1:40000";
    r.body = std::move(body);
    ServeInProcess(server_->Routes(), w, r);
  }
};

TEST_F(ModelHandlersTest, PullBodyWithoutUsableNameIs400) {
  FakeUpstream up;
  const std::vector<std::string> bodies = {
      "",
      "   ",
      "{}",
      "not json",
      "{\"name\":",
      "[]",
      "\"name\"",
      "null",
      "{\"name\":\"\"}",
      "{\"name\":7}",
      "{\"name\":null}",
      "{\"nam\":\"x\"}",
      "{\"name\":[\"x\"],\"url\":\"" + up.URL() + "\"}",
      // A name of the wrong kind beside a good one still fails the decoding.
      "{\"name\":\"x\",\"url\":5}",
  };
  for (const auto& body : bodies) {
    ResponseRecorder w;
    Pull(w, body);
    EXPECT_EQ(w.Code(), 400) << body;
    EXPECT_EQ(w.Body(),
              "{\"code\":400,\"status\":\"Bad Request\",\"message\":\"missing model "
              "name\",\"type\":\"InvalidPayload\"}\n")
        << body;
  }
  EXPECT_EQ(up.RequestCount(), 0u);
}

TEST_F(ModelHandlersTest, PullKeysIgnoreCaseAndOnlyTheFirstValueIsRead) {
  FakeUpstream up(FakeUpstream::Reply(200, "abc", "application/octet-stream"));
  struct Case {
    std::string body, name;
  };
  const std::vector<Case> cases = {
      {"{\"NAME\":\"upper\",\"Url\":\"" + up.URL() + "/w\"}", "upper"},
      {"{\"name\":\"first\",\"url\":\"" + up.URL() + "/w\"} {\"name\":\"second\"} trailing",
       "first"},
      {"{\"name\":\"known\",\"other\":1,\"url\":\"" + up.URL() + "/w\"}", "known"},
  };
  for (const auto& c : cases) {
    ResponseRecorder w;
    Pull(w, c.body);
    EXPECT_EQ(w.Code(), 200) << c.body;
    EXPECT_EQ(w.Body(),
              "data: {\"downloaded\":3,\"percent\":100,\"status\":\"downloading weight "
              "shards\",\"total\":3}\n\n"
              "data: {\"message\":\"model pull complete\",\"status\":\"success\"}\n\n"
              "data: {\"message\":\"the pulled file is not a model this server can "
              "run\",\"status\":\"warning\"}\n\n")
        << c.body;
    auto m = store_->GetModel(c.name);
    ASSERT_NE(m, nullptr) << c.name;
    EXPECT_EQ(m->Size, 3);
  }
  EXPECT_EQ(store_->GetModel("second"), nullptr);
}

TEST_F(ModelHandlersTest, PullGoesOnWhenTheClientIsGone) {
  FakeUpstream up(FakeUpstream::Stream(200, {std::string(40000, 'x'), std::string(30000, 'y')},
                                       std::chrono::milliseconds(50), "application/octet-stream"));
  ResponseRecorder w;
  w.Disconnect();
  Pull(w, "{\"name\":\"kept\",\"url\":\"" + up.URL() + "/w\"}");
  // The download goes on on a worker after the stream was abandoned: wait (bounded) for the
  // catalogue to show it.
  storage::ModelPtr m;
  for (int i = 0; i < 1000 && !(m = store_->GetModel("kept")); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->Size, 70000);
  EXPECT_TRUE(fs::exists(dir_ / "models" / "kept.gguf"));
}

TEST_F(ModelHandlersTest, ForwardingToTheGatewaysOwnPortIsRefused) {
  for (std::string text : {std::to_string(cfg_->Port), "0" + std::to_string(cfg_->Port)}) {
    Handler h = server_->localModelHandler(text, "POST");
    ResponseRecorder w;
    Request r;
    r.method = "POST";
    r.path = r.target = "/v1/chat/completions";
    ServeInProcess(h, w, r);
    EXPECT_EQ(w.Code(), 503) << text;
    EXPECT_EQ(w.Body(),
              "{\"code\":503,\"status\":\"Service Unavailable\",\"message\":\"Configure "
              "TW_MODEL_SERVER_PORT with a different local port from Engine.\",\"type\":"
              "\"ConfigurationError\"}\n");
  }
}

}  // namespace
}  // namespace tw::gateway
