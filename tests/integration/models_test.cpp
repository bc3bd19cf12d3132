// The model management routes through the running tw-server: list, delete, pull with its event
// stream (against a fake download server), and the native catalogue list.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "internal/base/http_client.h"
#include "pkg/types/json_records.h"
#include "tests/support/fake_upstream.h"
#include "tests/support/http_calls.h"
#include "tests/support/raw_http.h"
#include "tests/support/server_process.h"

namespace tw::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kBuiltins[] = {"tarnwick-llama3", "tarnwick-coder", "tarnwick-reasoner",
                                          "tarnwick-vision"};

std::string progressEvent(int64_t downloaded, std::string_view percent, int64_t total) {
  return fmt::format(
      "data: {{\"downloaded\":{},\"percent\":{},\"status\":\"downloading weight "
      "shards\",\"total\":{}}}\n\n",
      downloaded, percent, total);
}

constexpr std::string_view kCompleteEvent =
    "data: {\"message\":\"model pull complete\",\"status\":\"success\"}\n\n";
// Follows the completion of a pull whose file is neither GGUF nor another model format.
constexpr std::string_view kNotAModelEvent =
    "data: {\"message\":\"the pulled file is not a model this server can "
    "run\",\"status\":\"warning\"}\n\n";

class ModelsTest : public ServerTest {
 protected:
  http::Response Call(std::string method, std::string path, std::string body = "") {
    return MustDo({.method = std::move(method), .url = srv_->URL(path), .body = std::move(body)});
  }

  // The catalogue as /api/models reports it (checked to be a JSON array or null).
  std::vector<types::ModelManifest> Catalogue() {
    auto reply = Call("GET", "/api/models");
    std::vector<types::ModelManifest> models;
    if (reply.body == "null\n") return models;
    auto parsed = types::ParseJSON(reply.body);
    EXPECT_TRUE(parsed && parsed->is_array()) << reply.body;
    if (!parsed || !parsed->is_array()) return models;
    for (const auto& v : parsed->as_array()) {
      types::ModelManifest m;
      EXPECT_TRUE(types::FromJSONValue(v, m)) << reply.body;
      models.push_back(std::move(m));
    }
    return models;
  }

  std::set<std::string> Names() {
    std::set<std::string> names;
    for (const auto& m : Catalogue()) names.insert(m.Name);
    return names;
  }
};

TEST_F(ModelsTest, ListsMatchTheCatalogueByteForByte) {
  Start();
  auto native = Call("GET", "/api/models");
  EXPECT_EQ(native.status, 200);
  EXPECT_EQ(native.Header("Content-Type"), "application/json");
  EXPECT_EQ(native.Header("Access-Control-Allow-Origin"), "*");
  const auto models = Catalogue();
  ASSERT_EQ(models.size(), 4u);
  // The native list is the full records in the shared JSON form, as a compact line.
  types::JsonWriter jw(types::JsonForm::kLine);
  jw.BeginArray();
  for (const auto& m : models) types::Write(jw, m);
  jw.EndArray();
  EXPECT_EQ(native.body, jw.Finish());
  std::set<std::string> names;
  for (const auto& m : models) names.insert(m.Name);
  EXPECT_EQ(names, std::set<std::string>(std::begin(kBuiltins), std::end(kBuiltins)));

  // The OpenAI-shaped list names the same entries in the same order, created = CreatedAt in
  // whole Unix seconds.
  std::string expected = "{\"data\":[";
  for (size_t i = 0; i < models.size(); ++i) {
    if (i > 0) expected += ",";
    expected += fmt::format(R"({{"created":{},"id":"{}","object":"model","owned_by":"tarnwick"}})",
                            models[i].CreatedAt.unix_seconds, models[i].Name);
  }
  expected += "],\"object\":\"list\"}\n";
  for (std::string method : {"GET", "POST"}) {
    auto list = Call(method, "/v1/models");
    EXPECT_EQ(list.status, 200) << method;
    EXPECT_EQ(list.Header("Content-Type"), "application/json");
    EXPECT_EQ(list.body, expected) << method;
  }
  EXPECT_GT(models[0].CreatedAt.unix_seconds, 1'600'000'000);
}

TEST_F(ModelsTest, DeleteByExactNameFromTheDecodedPath) {
  Start();
  auto wrongMethod = Call("GET", "/v1/models/tarnwick-coder");
  EXPECT_EQ(wrongMethod.status, 405);
  EXPECT_EQ(wrongMethod.body,
            ErrorBody(405, "Method Not Allowed", "method not allowed", "InvalidMethod"));

  auto deleted = Call("DELETE", "/v1/models/tarnwick-coder");
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.Header("Content-Type"), "application/json");
  EXPECT_EQ(deleted.body, "{\"deleted\":true,\"id\":\"tarnwick-coder\",\"object\":\"model\"}\n");

  struct Case {
    std::string path, message;
  };
  const std::vector<Case> missing = {
      {"/v1/models/tarnwick-coder", "model tarnwick-coder not found"},
      {"/v1/models/coder", "model coder not found"},    // an alias of a removed entry
      {"/v1/models/llama3", "model llama3 not found"},  // aliases are never resolved
      {"/v1/models/", "model  not found"},
      {"/v1/models/Tarnwick-Llama3", "model Tarnwick-Llama3 not found"},
  };
  for (const auto& c : missing) {
    auto reply = Call("DELETE", c.path);
    EXPECT_EQ(reply.status, 404) << c.path;
    EXPECT_EQ(reply.body, ErrorBody(404, "Not Found", c.message, "ModelNotFound")) << c.path;
  }

  // The name is taken from the decoded path.
  auto encoded = Call("DELETE", "/v1/models/tarnwick%2Dllama3");
  EXPECT_EQ(encoded.status, 200);
  EXPECT_EQ(encoded.body, "{\"deleted\":true,\"id\":\"tarnwick-llama3\",\"object\":\"model\"}\n");
  EXPECT_EQ(Names(), (std::set<std::string>{"tarnwick-reasoner", "tarnwick-vision"}));
}

// An escaped slash or backslash never separates segments: a name cannot climb into another
// entry's, whatever the case of the escape or the dot segments beside it.
TEST_F(ModelsTest, EscapedSeparatorsNeverReachAnotherEntry) {
  Start();
  for (const std::string path :
       {"/v1/models/a%2f%2e%2e%2ftarnwick-coder", "/v1/models/a%2F..%2Ftarnwick-coder",
        "/v1/models/%2e%2e%2ftarnwick-vision", "/v1/models/x%5c..%5ctarnwick-reasoner",
        "/v1/models/x%5C%2e%2e%5Ctarnwick-llama3", "/v1/models/tarnwick-coder%2F"}) {
    auto reply = Call("DELETE", path);
    EXPECT_EQ(reply.status, 400) << path;
    EXPECT_NE(reply.body.find("\"type\":\"BadRequest\""), std::string::npos) << reply.body;
  }
  EXPECT_EQ(Names(), std::set<std::string>(std::begin(kBuiltins), std::end(kBuiltins)));
}

TEST_F(ModelsTest, EmptyCatalogueListsNull) {
  Start();
  for (std::string_view name : kBuiltins) {
    EXPECT_EQ(Call("DELETE", "/v1/models/" + std::string(name)).status, 200) << name;
  }
  auto list = Call("GET", "/v1/models");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body, "{\"data\":null,\"object\":\"list\"}\n");
  auto native = Call("GET", "/api/models");
  EXPECT_EQ(native.status, 200);
  EXPECT_EQ(native.body, "null\n");
}

TEST_F(ModelsTest, PullStreamsProgressEventsOneByOne) {
  FakeUpstream hub([](testing::ResponseWriter& w, testing::Request& r) {
    w.Header().Set("Content-Type", "application/octet-stream");
    w.Header().Set("Content-Length", "65536");
    w.Write(std::string(32768, 'a'));
    w.Flush();
    if (r.ctx->WaitFor(100ms)) return;
    w.Write(std::string(32768, 'b'));
  });
  Start();
  auto conn = RawConn::Dial(srv_->Port());
  ASSERT_TRUE(conn) << conn.error().message();
  const std::string body = R"({"name":"pulled","url":")" + hub.URL() + "/weights.gguf\"}";
  ASSERT_TRUE((*conn)->Send(fmt::format(
      "POST /v1/pull HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n{}", body.size(), body)));
  auto reply = (*conn)->ReadResponse(20s);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->Header("Content-Type"), "text/event-stream");
  EXPECT_EQ(reply->Header("Cache-Control"), "no-cache");
  EXPECT_EQ(reply->Header("Access-Control-Allow-Origin"), "*");
  // Each event is flushed on its own, so each travels in its own chunk.
  const std::vector<std::string> events = {
      progressEvent(32768, "50", 65536), progressEvent(65536, "100", 65536),
      std::string(kCompleteEvent), std::string(kNotAModelEvent)};
  EXPECT_TRUE(reply->chunked);
  EXPECT_EQ(reply->chunks, events);

  ASSERT_EQ(hub.RequestCount(), 1u);
  EXPECT_EQ(hub.Requests()[0].target, "/weights.gguf");
  const auto models = Catalogue();
  auto it =
      std::find_if(models.begin(), models.end(), [](const auto& m) { return m.Name == "pulled"; });
  ASSERT_NE(it, models.end());
  EXPECT_EQ(it->Size, 65536);
  EXPECT_EQ(it->ChecksumSHA256.size(), 64u);
}

TEST_F(ModelsTest, PullSendsEachEventAsItsDataArrives) {
  // The hub sends 2000 bytes and holds the other 3000 back until the client of the pull has
  // received the event for the first 2000 (or 5 s have passed, which makes the events come out
  // wrong).
  std::mutex mu;
  std::condition_variable cv;
  std::string received;  // the event stream as the client has it so far
  for (bool declared : {true, false}) {
    SCOPED_TRACE(declared ? "declared length" : "no length");
    const int64_t total = declared ? 5000 : -1;
    const std::string first = progressEvent(2000, declared ? "40" : "0", total);
    {
      std::lock_guard lock(mu);
      received.clear();
    }
    FakeUpstream hub([&](testing::ResponseWriter& w, testing::Request& r) {
      if (declared) w.Header().Set("Content-Length", "5000");
      w.WriteHeader(200);
      if (!w.Write(std::string(2000, 'a')) || !w.Flush()) return;
      {
        std::unique_lock lock(mu);
        cv.wait_for(lock, 5s, [&] { return received.starts_with(first) || r.ctx->Done(); });
      }
      w.Write(std::string(3000, 'b'));
    });
    if (!srv_) Start();
    const std::string body = R"({"name":"paced","url":")" + hub.URL() + "\"}";
    auto reply = http::Do({.method = "POST",
                           .url = srv_->URL("/v1/pull"),
                           .body = body,
                           .timeout = 20s,
                           .on_data = [&](std::string_view piece) {
                             std::lock_guard lock(mu);
                             received.append(piece);
                             cv.notify_all();
                             return true;
                           }});
    ASSERT_TRUE(reply) << reply.error().message();
    std::lock_guard lock(mu);
    EXPECT_EQ(received, first + progressEvent(5000, declared ? "100" : "0", total) +
                            std::string(kCompleteEvent) + std::string(kNotAModelEvent));
  }
}

TEST_F(ModelsTest, PullWithoutDeclaredLengthReportsPercentZero) {
  FakeUpstream hub(FakeUpstream::Stream(200, {"abcde"}, 0ms, "application/octet-stream"));
  Start();
  auto reply = Call("POST", "/v1/pull", R"({"name":"small","url":")" + hub.URL() + "\"}");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body,
            progressEvent(5, "0", -1) + std::string(kCompleteEvent) + std::string(kNotAModelEvent));
}

TEST_F(ModelsTest, FailedPullEndsWithAnErrorEventAndAddsNothing) {
  FakeUpstream hub(FakeUpstream::Reply(404, "no such model", "text/plain"));
  Start();
  auto reply = Call("POST", "/v1/pull", R"({"name":"absent","url":")" + hub.URL() + "/x\"}");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.Header("Content-Type"), "text/event-stream");
  EXPECT_EQ(reply.body,
            "data: {\"error\":\"download server returned HTTP 404\",\"status\":\"error\"}\n\n");
  EXPECT_EQ(Names().count("absent"), 0u);
  EXPECT_EQ(Names().size(), 4u);
}

TEST_F(ModelsTest, PullBodyWithoutNameIs400) {
  Start();
  for (std::string body : {"{}", "", "not json", "{\"url\":\"http://127.0.0.1:9/x\"}"}) {
    auto reply = Call("POST", "/v1/pull", body);
    EXPECT_EQ(reply.status, 400) << body;
    EXPECT_EQ(reply.Header("Content-Type"), "application/json");
    EXPECT_EQ(reply.body, ErrorBody(400, "Bad Request", "missing model name", "InvalidPayload"))
        << body;
  }
}

TEST_F(ModelsTest, DefaultAddressComesFromTheHubSetting) {
  FakeUpstream hub(FakeUpstream::Reply(200, "GGUF", "application/octet-stream"));
  // A trailing slash on the setting does not double the separator.
  Start({.env = {{"TW_HUB_URL", hub.URL() + "/"}}});
  auto reply = Call("POST", "/v1/pull", R"({"Name":"org-model"})");
  EXPECT_EQ(reply.body, progressEvent(4, "100", 4) + std::string(kCompleteEvent));
  ASSERT_EQ(hub.RequestCount(), 1u);
  EXPECT_EQ(hub.Requests()[0].method, "GET");
  EXPECT_EQ(hub.Requests()[0].target, "/tarnwick/org-model/resolve/main/model.gguf");
  EXPECT_EQ(Names().count("org-model"), 1u);
}

TEST_F(ModelsTest, PullGoesOnAfterTheClientHangsUp) {
  FakeUpstream hub(FakeUpstream::Stream(
      200, {std::string(32768, 'a'), std::string(32768, 'b'), std::string(100, 'c')}, 300ms,
      "application/octet-stream"));
  Start();
  {
    auto conn = RawConn::Dial(srv_->Port());
    ASSERT_TRUE(conn) << conn.error().message();
    const std::string body = R"({"name":"orphan","url":")" + hub.URL() + "\"}";
    ASSERT_TRUE((*conn)->Send(fmt::format(
        "POST /v1/pull HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n{}", body.size(), body)));
    ASSERT_TRUE(hub.WaitForRequests(1, 5s));
  }  // hangs up while the download is running
  bool registered = false;
  for (int i = 0; i < 100 && !registered; ++i) {
    registered = Names().count("orphan") == 1;
    if (!registered) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(registered);
  const auto models = Catalogue();
  for (const auto& m : models) {
    if (m.Name == "orphan") {
      EXPECT_EQ(m.Size, 65636);
    }
  }
}

}  // namespace
}  // namespace tw::testing
