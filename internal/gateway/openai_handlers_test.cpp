// The OpenAI-compatible surface driven in-process through the route table, with a real engine
// over a temporary catalogue: the engine's answers in the surface's shapes, model choice, the
// checks in front of it with their refusals in its error shape, CORS on every reply, streams
// from both kinds of driver (paced and upstream), and a client that leaves mid-stream.

#include <gtest/gtest.h>

#include <bit>
#include <boost/json.hpp>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>

#include "internal/gateway/gateway_stack_test_base.h"
#include "internal/gateway/in_process.h"

namespace tw::gateway {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// A driver that talks to no upstream but streams like one (through Generate on a worker): it
// sends the pieces of kUpstreamAnswer; with `endless`, it keeps sending until the consumer goes
// away, and reports when it has stopped.
constexpr std::string_view kUpstreamAnswer = "answer from upstream";

class QueueingBackend final : public inference::Backend {
 public:
  explicit QueueingBackend(bool endless) : endless_(endless) {}

  Result<types::InferResponse> Generate(const ContextPtr& ctx, const types::InferRequest& request,
                                        inference::ChunkQueuePtr stream) override {
    types::InferResponse reply;
    reply.ID = "chatcmpl-tw-1";
    reply.Object = "chat.completion";
    reply.Model = request.Model;
    reply.Choice = {"assistant", std::string(kUpstreamAnswer), "", {}};
    reply.Done = true;
    if (!stream) return reply;
    auto piece = [&](std::string text, bool done) {
      types::StreamChunk c;
      c.ID = "chatcmpl-tw-1";
      c.Model = request.Model;
      c.Delta = {"assistant", std::move(text), "", {}};
      c.Done = done;
      return stream->Send(std::move(c), ctx);
    };
    if (endless_) {
      int sent = 0;
      while (sent < 100000 && piece("x", false)) ++sent;
      stopped_.set_value(sent);
    } else {
      piece("answer ", false);
      piece("from ", false);
      piece("upstream", false);
      piece("", true);
    }
    stream->Close();
    return reply;
  }
  std::string ID() const override { return "queueing"; }
  std::string Name() const override { return "queueing"; }

  // Resolves with the number of pieces sent once an endless stream has stopped.
  std::future<int> Stopped() { return stopped_.get_future(); }

 private:
  bool endless_;
  std::promise<int> stopped_;
};

struct Event {
  std::string name;  // "" for a bare data event
  std::string data;  // the text after "data: "
};

// Splits an event stream into its events, checking the framing of each.
std::vector<Event> parseEvents(std::string_view text) {
  std::vector<Event> events;
  while (!text.empty()) {
    const size_t end = text.find("\n\n");
    EXPECT_NE(end, std::string_view::npos) << text;
    if (end == std::string_view::npos) break;
    std::string_view block = text.substr(0, end);
    text.remove_prefix(end + 2);
    Event e;
    if (block.starts_with("event: ")) {
      const size_t nl = block.find('\n');
      e.name = std::string(block.substr(7, nl - 7));
      block.remove_prefix(nl + 1);
    }
    EXPECT_TRUE(block.starts_with("data: ")) << block;
    e.data = std::string(block.substr(6));
    events.push_back(std::move(e));
  }
  return events;
}

// The little-endian float32 values of a base64 text.
std::vector<float> decodeFloat32Base64(std::string_view text) {
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string bytes;
  uint32_t acc = 0;
  int bits = 0;
  for (char ch : text) {
    if (ch == '=') break;
    acc = (acc << 6) | static_cast<uint32_t>(alphabet.find(ch));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  std::vector<float> out;
  for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    uint32_t v = 0;
    for (int b = 0; b < 4; ++b)
      v |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[i + b])) << (8 * b);
    out.push_back(std::bit_cast<float>(v));
  }
  return out;
}

constexpr std::string_view kMessages = R"("messages":[{"role":"user","content":"Say hello"}])";

class OpenAIHandlersTest : public GatewayStackTest {
 protected:
  void SetUp() override { BuildStack("tw-openai-handlers-test"); }

  ResponseRecorder Do(std::string method, std::string path, std::string body = "",
                      std::vector<std::pair<std::string, std::string>> headers = {},
                      int failAfter = -1) {
    Request r;
    r.method = std::move(method);
    r.target = path;
    r.path = std::move(path);
    r.peer = "127.0.0.1:40000";
    r.body = std::move(body);
    for (auto& [k, v] : headers) r.headers.set(k, v);
    r.ctx = Context::WithCancel(Context::Background());
    ResponseRecorder w;
    if (failAfter >= 0) w.FailAfter(failAfter);
    ServeInProcess(server_->Routes(), w, r);
    return w;
  }
  ResponseRecorder Post(std::string path, std::string body) {
    return Do("POST", std::move(path), std::move(body));
  }

  // The engine's own answer to `body`, through /v1.
  std::string EngineAnswer(const std::string& body) {
    auto w = Post("/v1/chat/completions", body);
    EXPECT_EQ(w.Code(), 200) << w.Body();
    return std::string(json::parse(w.Body()).at("choice").at("content").as_string());
  }

  // A catalogue entry served by a QueueingBackend registered under "queueing".
  std::shared_ptr<QueueingBackend> AddQueueingModel(bool endless) {
    auto backend = std::make_shared<QueueingBackend>(endless);
    EXPECT_TRUE(engine_->Backends().Register(backend));
    types::ModelManifest m = *store_->GetModel("tarnwick-llama3");
    m.Name = "queued-model";
    m.Aliases.reset();
    m.Backend = "queueing";
    EXPECT_TRUE(store_->AddModel(m));
    return backend;
  }

  std::string AuditText() const {
    auth_->FlushAudit();  // lines are written by the audit writer within 10 ms
    std::ifstream in(auditPath_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

void expectCORS(const ResponseRecorder& w) {
  EXPECT_EQ(w.HeaderMap().Get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(w.HeaderMap().Get("Access-Control-Allow-Methods"), "GET, POST, OPTIONS, DELETE");
  EXPECT_FALSE(w.HeaderMap().Get("Access-Control-Allow-Headers").empty());
}

TEST_F(OpenAIHandlersTest, ChatReplyCarriesTheEnginesAnswerAndTheModelThatAnswered) {
  const std::string answer =
      EngineAnswer(R"({"model":"tarnwick-llama3",)" + std::string(kMessages) + "}");
  const std::regex shape(
      R"re(\{"id":"chatcmpl-tw-\d+","object":"chat\.completion","created":\d+,"model":"([^"]+)","choices":\[\{"index":0,"message":\{"role":"assistant","content":"([^"]*)"\},"finish_reason":"stop"\}\],"usage":\{"prompt_tokens":\d+,"completion_tokens":\d+,"total_tokens":\d+\}\}\n)re");
  struct Case {
    std::string model;     // as sent
    std::string answered;  // the reply's "model"; "" when the router's pick is expected
  };
  const Case cases[] = {
      {R"("model":"tarnwick-llama3",)", "tarnwick-llama3"},
      {R"("model":"auto",)", ""},
      {"", ""},  // no model at all
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    // Twice: the second is a response-cache hit answered without deferred work.
    for (int round = 0; round < 2; ++round) {
      auto w = Post("/openai/v1/chat/completions", "{" + c.model + std::string(kMessages) + "}");
      ASSERT_EQ(w.Code(), 200) << w.Body();
      EXPECT_EQ(w.HeaderMap().Get("Content-Type"), "application/json");
      expectCORS(w);
      std::smatch m;
      ASSERT_TRUE(std::regex_match(w.Body(), m, shape)) << w.Body();
      if (!c.answered.empty()) {
        EXPECT_EQ(m[1].str(), c.answered);
        EXPECT_EQ(m[2].str(), answer);
      } else {
        EXPECT_NE(m[1].str(), "auto");
        EXPECT_NE(store_->GetModel(m[1].str()), nullptr) << m[1].str();
      }
    }
  }
}

TEST_F(OpenAIHandlersTest, AnAliasRunsItsEntryAndTheReplyNamesTheEntry) {
  const auto entry = store_->GetModel("tarnwick-coder");
  ASSERT_NE(entry, nullptr);
  ASSERT_TRUE(entry->Aliases && !entry->Aliases->empty());
  auto w = Post("/openai/v1/chat/completions",
                R"({"model":")" + entry->Aliases->front() + R"(",)" + std::string(kMessages) + "}");
  ASSERT_EQ(w.Code(), 200) << w.Body();
  EXPECT_EQ(json::parse(w.Body()).at("model").as_string(), "tarnwick-coder");
}

// Reads a chat.completion.chunk stream: the text of its deltas, checking the order of role,
// text, finish reason, optional usage chunk and [DONE].
struct ChatStream {
  std::string text;
  std::string finishReason;
  std::optional<json::object> usage;
  std::string model;
};
ChatStream readChatStream(const std::string& body) {
  ChatStream out;
  const auto events = parseEvents(body);
  EXPECT_GE(events.size(), 3u);
  if (events.size() < 3) return out;
  EXPECT_EQ(events.back().data, "[DONE]");
  std::string id;
  for (size_t i = 0; i + 1 < events.size(); ++i) {
    SCOPED_TRACE(events[i].data);
    const json::object chunk = json::parse(events[i].data).as_object();
    EXPECT_EQ(chunk.at("object").as_string(), "chat.completion.chunk");
    if (i == 0) id = std::string(chunk.at("id").as_string());
    EXPECT_EQ(chunk.at("id").as_string(), id);
    out.model = std::string(chunk.at("model").as_string());
    const json::array& choices = chunk.at("choices").as_array();
    if (choices.empty()) {  // the usage chunk, last before [DONE]
      EXPECT_EQ(i + 2, events.size());
      out.usage = chunk.at("usage").as_object();
      continue;
    }
    EXPECT_TRUE(out.finishReason.empty()) << "a chunk after the finish reason";
    const json::object& delta = choices.at(0).at("delta").as_object();
    if (i == 0) {
      EXPECT_EQ(delta.at("role").as_string(), "assistant");
    }
    if (const auto* content = delta.if_contains("content")) out.text += content->as_string();
    if (const auto& reason = choices.at(0).at("finish_reason"); reason.is_string()) {
      out.finishReason = std::string(reason.as_string());
      EXPECT_TRUE(delta.empty());
    }
  }
  return out;
}

TEST_F(OpenAIHandlersTest, ChatStreamsFromBothKindsOfDriverCarryTheAnswer) {
  AddQueueingModel(false);
  struct Case {
    std::string model;
    std::string answer;  // "" : the engine's /v1 answer
  };
  const Case cases[] = {{"tarnwick-llama3", ""}, {"queued-model", std::string(kUpstreamAnswer)}};
  for (const auto& c : cases) {
    for (const bool usage : {false, true}) {
      SCOPED_TRACE(c.model + (usage ? " with usage" : ""));
      const std::string want =
          c.answer.empty()
              ? EngineAnswer(R"({"model":")" + c.model + R"(",)" + std::string(kMessages) + "}")
              : c.answer;
      const int64_t before = engine_->TotalInferences();
      std::string body = R"({"model":")" + c.model + R"(","stream":true,)";
      if (usage) body += R"("stream_options":{"include_usage":true},)";
      auto w = Post("/openai/v1/chat/completions", body + std::string(kMessages) + "}");
      ASSERT_EQ(w.Code(), 200) << w.Body();
      EXPECT_EQ(w.HeaderMap().Get("Content-Type"), "text/event-stream");
      expectCORS(w);
      const ChatStream s = readChatStream(w.Body());
      EXPECT_EQ(s.text, want);
      EXPECT_EQ(s.finishReason, "stop");
      EXPECT_EQ(s.model, c.model);
      EXPECT_EQ(s.usage.has_value(), usage);
      if (s.usage) {
        EXPECT_EQ(s.usage->at("completion_tokens").as_int64(), int64_t(want.size() / 4));
        EXPECT_EQ(
            s.usage->at("total_tokens").as_int64(),
            s.usage->at("prompt_tokens").as_int64() + s.usage->at("completion_tokens").as_int64());
      }
      // Each text event is its own flushed piece, so a client sees every piece as it comes; the
      // closing events go together in the last.
      ASSERT_GE(w.Flushes(), 3);
      for (size_t i = 0; i + 1 < w.Pieces().size(); ++i) {
        EXPECT_EQ(parseEvents(w.Pieces()[i]).size(), 1u) << w.Pieces()[i];
      }
      EXPECT_EQ(engine_->TotalInferences(), before + 1) << "a completed stream counts once";
    }
  }
}

TEST_F(OpenAIHandlersTest, AClientLeavingMidStreamStopsItsProducerAndTheNextRequestIsServed) {
  auto endless = AddQueueingModel(true);
  auto stopped = endless->Stopped();
  for (const std::string model : {"tarnwick-llama3", "queued-model"}) {
    SCOPED_TRACE(model);
    const int64_t before = engine_->TotalInferences();
    auto w =
        Do("POST", "/openai/v1/chat/completions",
           R"({"model":")" + model + R"(","stream":true,)" + std::string(kMessages) + "}", {}, 3);
    EXPECT_EQ(w.Code(), 200);
    EXPECT_EQ(w.Flushes(), 3);
    EXPECT_EQ(w.Body().find("[DONE]"), std::string::npos);
    EXPECT_EQ(engine_->TotalInferences(), before) << "an abandoned stream is not counted";
  }
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready) << "the upstream producer runs on";
  EXPECT_LT(stopped.get(), 100000);

  auto next = Post("/openai/v1/chat/completions",
                   R"({"model":"tarnwick-llama3",)" + std::string(kMessages) + "}");
  EXPECT_EQ(next.Code(), 200) << next.Body();
}

TEST_F(OpenAIHandlersTest, LegacyCompletionsSingleAndStreamedPerPrompt) {
  auto single =
      Post("/openai/v1/completions", R"({"model":"tarnwick-llama3","prompt":["Say hello","Hi"]})");
  ASSERT_EQ(single.Code(), 200) << single.Body();
  expectCORS(single);
  const json::object doc = json::parse(single.Body()).as_object();
  EXPECT_EQ(doc.at("object").as_string(), "text_completion");
  EXPECT_EQ(doc.at("model").as_string(), "tarnwick-llama3");
  const json::array& choices = doc.at("choices").as_array();
  ASSERT_EQ(choices.size(), 2u);
  std::vector<std::string> texts;
  for (size_t i = 0; i < choices.size(); ++i) {
    EXPECT_EQ(choices[i].at("index").as_int64(), int64_t(i));
    EXPECT_EQ(choices[i].at("finish_reason").as_string(), "stop");
    texts.emplace_back(choices[i].at("text").as_string());
    EXPECT_FALSE(texts.back().empty());
  }

  auto streamed = Post("/openai/v1/completions",
                       R"({"model":"tarnwick-llama3","prompt":["Say hello","Hi"],"stream":true,)"
                       R"("stream_options":{"include_usage":true}})");
  ASSERT_EQ(streamed.Code(), 200);
  const auto events = parseEvents(streamed.Body());
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.back().data, "[DONE]");
  std::vector<std::string> got(2);
  std::vector<std::string> finish(2);
  bool sawUsage = false;
  for (size_t i = 0; i + 1 < events.size(); ++i) {
    const json::object chunk = json::parse(events[i].data).as_object();
    const json::array& cs = chunk.at("choices").as_array();
    if (cs.empty()) {
      sawUsage = true;
      EXPECT_GT(chunk.at("usage").at("completion_tokens").as_int64(), 0);
      continue;
    }
    const auto index = static_cast<size_t>(cs.at(0).at("index").as_int64());
    ASSERT_LT(index, 2u);
    EXPECT_TRUE(finish[index].empty()) << "text after the choice's finish reason";
    got[index] += cs.at(0).at("text").as_string();
    if (cs.at(0).at("finish_reason").is_string()) {
      finish[index] = std::string(cs.at(0).at("finish_reason").as_string());
    }
  }
  EXPECT_EQ(got, texts);
  EXPECT_EQ(finish, (std::vector<std::string>{"stop", "stop"}));
  EXPECT_TRUE(sawUsage);
}

TEST_F(OpenAIHandlersTest, ResponsesSingleAndStreamedCarryTheAnswer) {
  const std::string want =
      EngineAnswer(R"({"model":"tarnwick-llama3",)" + std::string(kMessages) + "}");
  auto single = Post("/openai/v1/responses", R"({"model":"tarnwick-llama3","input":"Say hello"})");
  ASSERT_EQ(single.Code(), 200) << single.Body();
  expectCORS(single);
  const json::value doc = json::parse(single.Body());
  EXPECT_EQ(doc.at("object").as_string(), "response");
  EXPECT_EQ(doc.at("status").as_string(), "completed");
  EXPECT_EQ(doc.at("model").as_string(), "tarnwick-llama3");
  EXPECT_EQ(doc.at("output").at(0).at("content").at(0).at("text").as_string(), want);
  EXPECT_GT(doc.at("usage").at("output_tokens").as_int64(), 0);

  auto streamed = Post("/openai/v1/responses",
                       R"({"model":"tarnwick-llama3","input":"Say hello","stream":true})");
  ASSERT_EQ(streamed.Code(), 200);
  EXPECT_EQ(streamed.HeaderMap().Get("Content-Type"), "text/event-stream");
  const auto events = parseEvents(streamed.Body());
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events.front().name, "response.created");
  EXPECT_EQ(events.back().name, "response.completed");
  std::string text;
  std::string done;
  for (const auto& e : events) {
    const json::value data = json::parse(e.data);
    if (e.name == "response.output_text.delta") text += data.at("delta").as_string();
    if (e.name == "response.output_text.done") done = std::string(data.at("text").as_string());
  }
  EXPECT_EQ(text, want);
  EXPECT_EQ(done, want);
  const json::value completed = json::parse(events.back().data);
  EXPECT_EQ(completed.at("response").at("output").at(0).at("content").at(0).at("text").as_string(),
            want);
}

TEST_F(OpenAIHandlersTest, ModelsListAndRetrieve) {
  auto list = Do("GET", "/openai/v1/models");
  ASSERT_EQ(list.Code(), 200) << list.Body();
  expectCORS(list);
  const json::value doc = json::parse(list.Body());
  std::vector<std::string> ids;
  for (const auto& m : doc.at("data").as_array()) {
    EXPECT_EQ(m.at("object").as_string(), "model");
    EXPECT_EQ(m.at("owned_by").as_string(), "tarnwick");
    ids.emplace_back(m.at("id").as_string());
  }
  EXPECT_EQ(ids.size(), store_->ListModels().size());
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));

  auto one = Do("GET", "/openai/v1/models/tarnwick-coder");
  ASSERT_EQ(one.Code(), 200);
  EXPECT_TRUE(std::regex_match(
      one.Body(),
      std::regex(
          R"(\{"id":"tarnwick-coder","object":"model","created":\d+,"owned_by":"tarnwick"\}\n)")))
      << one.Body();
}

TEST_F(OpenAIHandlersTest, EmbeddingsInBothEncodingsOnBothSurfaces) {
  for (const std::string path : {"/openai/v1/embeddings", "/v1/embeddings"}) {
    SCOPED_TRACE(path);
    auto floats = Post(path, R"({"input":"hello","model":"m"})");
    auto packed = Post(path, R"({"input":"hello","model":"m","encoding_format":"base64"})");
    ASSERT_EQ(floats.Code(), 200) << floats.Body();
    ASSERT_EQ(packed.Code(), 200) << packed.Body();
    const json::value floatDoc = json::parse(floats.Body());
    const json::value packedDoc = json::parse(packed.Body());
    const json::array& want = floatDoc.at("data").at(0).at("embedding").as_array();
    const std::vector<float> got =
        decodeFloat32Base64(packedDoc.at("data").at(0).at("embedding").as_string());
    ASSERT_EQ(want.size(), 384u);
    ASSERT_EQ(got.size(), 384u);
    for (size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(got[i], static_cast<float>(want[i].to_number<double>())) << i;
    }
    EXPECT_EQ(packedDoc.at("model").as_string(), "m");
    EXPECT_EQ(packedDoc.at("usage"), floatDoc.at("usage"));
  }
  // /v1 keeps its own bytes for every other encoding value.
  EXPECT_EQ(
      Post("/v1/embeddings", R"({"input":"hello","model":"m","encoding_format":"float"})").Body(),
      Post("/v1/embeddings", R"({"input":"hello","model":"m"})").Body());

  auto list = Post("/openai/v1/embeddings", R"({"input":["a","bb","a"],"model":"m"})");
  ASSERT_EQ(list.Code(), 200) << list.Body();
  const json::value doc = json::parse(list.Body());
  const json::array& data = doc.at("data").as_array();
  ASSERT_EQ(data.size(), 3u);
  for (size_t i = 0; i < data.size(); ++i) {
    EXPECT_EQ(data[i].at("index").as_int64(), int64_t(i));
    EXPECT_EQ(data[i].at("embedding").as_array().size(), 384u);
  }
  EXPECT_EQ(data[0].at("embedding"), data[2].at("embedding"));
  EXPECT_NE(data[0].at("embedding"), data[1].at("embedding"));
}

TEST_F(OpenAIHandlersTest, ErrorsHaveTheOpenAIShapeAndCORS) {
  std::string manyInputs = "[";
  for (int i = 0; i < 2049; ++i) manyInputs += i ? R"(,"a")" : R"("a")";
  manyInputs += "]";
  struct Case {
    std::string method, path, body;
    int status;
    std::string type, code;  // code "" : null
  };
  const Case cases[] = {
      {"POST", "/openai/v1/chat/completions",
       R"({"model":"gpt-9","messages":[{"role":"user","content":"hi"}]})", 404,
       "invalid_request_error", "model_not_found"},
      {"POST", "/openai/v1/chat/completions",
       R"({"model":"gpt-9","stream":true,"messages":[{"role":"user","content":"hi"}]})", 404,
       "invalid_request_error", "model_not_found"},
      {"POST", "/openai/v1/completions", R"({"model":"gpt-9","prompt":"hi"})", 404,
       "invalid_request_error", "model_not_found"},
      {"POST", "/openai/v1/responses", R"({"model":"gpt-9","input":"hi"})", 404,
       "invalid_request_error", "model_not_found"},
      {"GET", "/openai/v1/models/gpt-9", "", 404, "invalid_request_error", "model_not_found"},
      {"POST", "/openai/v1/chat/completions", "{", 400, "invalid_request_error", ""},
      {"POST", "/openai/v1/chat/completions", R"({"model":"auto","messages":[]})", 400,
       "invalid_request_error", ""},
      {"POST", "/openai/v1/embeddings", R"({"input":[1,2,3]})", 400, "invalid_request_error", ""},
      {"POST", "/openai/v1/embeddings", R"({"input":)" + manyInputs + "}", 400,
       "invalid_request_error", ""},
      {"POST", "/openai/v1/embeddings",
       R"({"input":)" + manyInputs.substr(0, 4 * 64) + R"(],"dimensions":65536})", 400,
       "invalid_request_error", ""},
      {"GET", "/openai/v1/chat/completions", "", 405, "invalid_request_error",
       "method_not_allowed"},
      {"POST", "/openai/v1/models", "", 405, "invalid_request_error", "method_not_allowed"},
      {"POST", "/openai/v1/nothing", "{}", 404, "invalid_request_error", ""},
      {"GET", "/openai/v1", "", 404, "invalid_request_error", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body.substr(0, 80));
    auto w = Do(c.method, c.path, c.body);
    EXPECT_EQ(w.Code(), c.status) << w.Body();
    EXPECT_EQ(w.HeaderMap().Get("Content-Type"), "application/json");
    expectCORS(w);
    ASSERT_TRUE(w.Body().ends_with("}\n")) << w.Body();
    const json::value doc = json::parse(w.Body());
    const json::object& err = doc.at("error").as_object();
    EXPECT_EQ(err.size(), 4u) << w.Body();
    EXPECT_FALSE(err.at("message").as_string().empty());
    EXPECT_EQ(err.at("type").as_string(), c.type);
    if (c.code.empty()) {
      EXPECT_TRUE(err.at("code").is_null()) << w.Body();
    } else {
      EXPECT_EQ(err.at("code").as_string(), c.code);
    }
  }
  EXPECT_EQ(engine_->TotalInferences(), 0);
}

TEST_F(OpenAIHandlersTest, PreflightAllowsTheHeadersTheBrowserAsksFor) {
  const std::string asked = "authorization, content-type, x-stainless-os, x-stainless-retry-count";
  for (const std::string path : {"/openai/v1/chat/completions", "/openai/v1/nothing"}) {
    auto w = Do("OPTIONS", path, "",
                {{"Origin", "http://localhost:3000"},
                 {"Access-Control-Request-Method", "POST"},
                 {"Access-Control-Request-Headers", asked}});
    EXPECT_EQ(w.Code(), 200) << path;
    EXPECT_EQ(w.Body(), "");
    expectCORS(w);
    EXPECT_EQ(w.HeaderMap().Get("Access-Control-Allow-Headers"), asked);
  }
  // Without the browser's list, the gateway's own; /v1 keeps its fixed list either way.
  EXPECT_EQ(Do("OPTIONS", "/openai/v1/models").HeaderMap().Get("Access-Control-Allow-Headers"),
            "Content-Type, Authorization, X-Tarnwick-Key, X-Tarnwick-Org");
  EXPECT_EQ(Do("OPTIONS", "/v1/chat/completions", "", {{"Access-Control-Request-Headers", asked}})
                .HeaderMap()
                .Get("Access-Control-Allow-Headers"),
            "Content-Type, Authorization, X-Tarnwick-Key, X-Tarnwick-Org");
  EXPECT_EQ(AuditText(), "") << "a preflight is not audited";
}

class OpenAIChecksTest : public OpenAIHandlersTest {
 protected:
  void SetUp() override { BuildStack("tw-openai-checks-test", {"k-1"}, 2); }
};

TEST_F(OpenAIChecksTest, KeysRateLimitAndAuditAsOnV1InTheSurfacesShape) {
  const std::pair<std::string, std::string> good{"Authorization", "Bearer k-1"};
  auto ok = Do("GET", "/openai/v1/models", "", {good});
  EXPECT_EQ(ok.Code(), 200) << ok.Body();

  auto refused = Do("GET", "/openai/v1/models", "", {{"Authorization", "Bearer wrong"}});
  EXPECT_EQ(refused.Code(), 401);
  expectCORS(refused);
  EXPECT_EQ(
      refused.Body(),
      R"({"error":{"message":"unauthorized or invalid API key","type":"invalid_request_error","param":null,"code":"invalid_api_key"}})"
      "\n");

  // The third request of this client in the window (rate limit 2).
  auto limited = Do("GET", "/openai/v1/models", "", {good});
  EXPECT_EQ(limited.Code(), 429);
  expectCORS(limited);
  EXPECT_EQ(limited.HeaderMap().Get("Retry-After"), "1");
  EXPECT_EQ(
      limited.Body(),
      R"({"error":{"message":"rate limit exceeded","type":"rate_limit_error","param":null,"code":"rate_limit_exceeded"}})"
      "\n");

  const std::string audit = AuditText();
  for (const std::string action : {"REQUEST_SUCCESS", "UNAUTHORIZED", "RATE_LIMIT_EXCEEDED"}) {
    EXPECT_NE(audit.find("Path: /openai/v1/models | Action: " + action), std::string::npos)
        << audit;
  }
}

}  // namespace
}  // namespace tw::gateway
