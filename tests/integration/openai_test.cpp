// The OpenAI-compatible surface under /openai/v1 through the running tw-server: reply and stream
// shapes, the error shape with its statuses, CORS on every reply, and the one addition to /v1
// ("encoding_format": "base64" on /v1/embeddings).

#include <gtest/gtest.h>

#include <bit>
#include <boost/json.hpp>
#include <cmath>
#include <regex>

#include "internal/base/http_client.h"
#include "tests/support/http_calls.h"
#include "tests/support/raw_http.h"
#include "tests/support/server_process.h"

namespace tw::testing {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

// Starts a server process in each test with kKey as its API key, sends it requests and checks the
// replies. Start has to run before Do, since Do builds its URL from the srv_ it fills. Replies are
// matched as exact text where the layout matters and as parsed JSON where single fields do. Engine
// output is not spelled out: the chat test takes the expected answer from /v1 on the same server,
// and the embeddings test compares two encodings of one input.
const char* const kKey = "k-1";

class OpenAISurfaceTest : public ServerTest {
 protected:
  // Adds the key to whatever environment and config a test passes in. The qualified call below is
  // needed, as a plain Start would find this function again and recurse.
  void Start(ProcessOptions options = {}) {
    options.env.emplace_back("TW_API_KEYS", kKey);
    ServerTest::Start(std::move(options));
  }
  // Sends the key unless a test passes its own headers. Those replace the default list instead of
  // adding to it, so an empty list makes a request without a key.
  http::Response Do(std::string method, std::string path, std::string body = "",
                    http::Headers headers = {{"Authorization", std::string("Bearer ") + kKey}}) {
    return MustDo({.method = std::move(method),
                   .url = srv_->URL(path),
                   .headers = std::move(headers),
                   .body = std::move(body)});
  }
};

// Uses EXPECT, so a failure here is reported with `what` and the caller's other checks still run.
void expectCORS(const http::Response& r, std::string_view what) {
  EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "*") << what;
  EXPECT_FALSE(r.Header("Access-Control-Allow-Methods").empty()) << what;
}

// The same messages go to /v1, to the OpenAI route and to its stream. The test needs the engine to
// answer equal messages with equal text.
TEST_F(OpenAISurfaceTest, ChatReplyAndStreamCarryTheEnginesAnswer) {
  Start();
  const std::string messages = R"("messages":[{"role":"user","content":"Say hello"}])";
  auto own = Do("POST", "/v1/chat/completions", R"({"model":"tarnwick-llama3",)" + messages + "}");
  ASSERT_EQ(own.status, 200);
  const std::string answer(json::parse(own.body).at("choice").at("content").as_string());

  auto single =
      Do("POST", "/openai/v1/chat/completions", R"({"model":"tarnwick-llama3",)" + messages + "}");
  ASSERT_EQ(single.status, 200) << single.body;
  EXPECT_EQ(single.Header("Content-Type"), "application/json");
  expectCORS(single, "chat");
  // regex_match has to cover the whole body, including the member order and the final newline. The
  // one captured group is the answer; it stops at the first quote, so the prompt must give a reply
  // without quotes. The re delimiter is needed because the pattern itself contains a parenthesis
  // followed by a quote.
  const std::regex shape(
      R"re(\{"id":"chatcmpl-tw-\d+","object":"chat\.completion","created":\d+,"model":"tarnwick-llama3","choices":\[\{"index":0,"message":\{"role":"assistant","content":"([^"]*)"\},"finish_reason":"stop"\}\],"usage":\{"prompt_tokens":\d+,"completion_tokens":\d+,"total_tokens":\d+\}\}\n)re");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(single.body, m, shape)) << single.body;
  EXPECT_EQ(m[1].str(), answer);

  auto stream = Do("POST", "/openai/v1/chat/completions",
                   R"({"model":"tarnwick-llama3","stream":true,"stream_options":)"
                   R"({"include_usage":true},)" +
                       messages + "}");
  ASSERT_EQ(stream.status, 200);
  EXPECT_EQ(stream.Header("Content-Type"), "text/event-stream");
  expectCORS(stream, "stream");
  std::vector<json::object> chunks;
  // A view into stream.body, which has to stay alive and unchanged while the loop cuts events off
  // the front.
  std::string_view rest = stream.body;
  while (!rest.empty()) {
    // A blank line ends each event. For "data: {}\n\ndata: [DONE]\n\n" the first find gives 8, and
    // removing 10 characters leaves the next event at the front. Text without that ending fails
    // the test instead of looping forever.
    const size_t end = rest.find("\n\n");
    ASSERT_NE(end, std::string_view::npos) << stream.body;
    std::string_view event = rest.substr(0, end);
    rest.remove_prefix(end + 2);
    ASSERT_TRUE(event.starts_with("data: ")) << event;
    event.remove_prefix(6);
    // Handled before the parse because the end marker is not JSON.
    if (event == "[DONE]") {
      EXPECT_TRUE(rest.empty()) << "events after [DONE]";
      break;
    }
    chunks.push_back(json::parse(event).as_object());
  }
  // The index checks below need this minimum. With four chunks, 0 and 1 carry text, 2 has the
  // finish reason and 3 the usage.
  ASSERT_GE(chunks.size(), 4u);
  const std::string id(chunks[0].at("id").as_string());
  std::string text;
  for (size_t i = 0; i < chunks.size(); ++i) {
    EXPECT_EQ(chunks[i].at("id").as_string(), id) << "one id for the whole stream";
    EXPECT_EQ(chunks[i].at("object").as_string(), "chat.completion.chunk");
    EXPECT_EQ(chunks[i].at("model").as_string(), "tarnwick-llama3");
    const json::array& choices = chunks[i].at("choices").as_array();
    // Comes first in the loop because this chunk has no choices, so choices.at(0) below would
    // throw.
    if (i + 1 == chunks.size()) {  // the usage chunk
      EXPECT_TRUE(choices.empty());
      EXPECT_GT(chunks[i].at("usage").at("completion_tokens").as_int64(), 0);
      continue;
    }
    // The member must be present and null: at() throws if it is left out.
    EXPECT_TRUE(chunks[i].at("usage").is_null());
    const json::object& delta = choices.at(0).at("delta").as_object();
    if (i == 0) {
      EXPECT_EQ(delta.at("role").as_string(), "assistant");
    }
    // The chunk before the usage one closes the answer: its delta is empty and only here is
    // finish_reason set.
    if (i + 2 == chunks.size()) {
      EXPECT_TRUE(delta.empty());
      EXPECT_EQ(choices.at(0).at("finish_reason").as_string(), "stop");
    } else {
      EXPECT_TRUE(choices.at(0).at("finish_reason").is_null());
      // Also runs for chunk 0, so the first delta must hold content beside its role, even if that
      // content is empty.
      text += delta.at("content").as_string();
    }
  }
  EXPECT_EQ(text, answer);
}

TEST_F(OpenAISurfaceTest, ErrorsHaveTheOpenAIShapeAndCORS) {
  Start();
  struct Case {
    std::string method;
    std::string path;
    std::string body;
    bool withKey;
    int status;
    // Expected body without its final newline. Empty skips the exact comparison, as for the 405
    // and 401 cases, and leaves just the shape checks.
    std::string errorBody;
  };
  const Case cases[] = {
      {"POST", "/openai/v1/chat/completions",
       R"({"model":"gpt-9","messages":[{"role":"user","content":"hi"}]})", true, 404,
       R"({"error":{"message":"The model 'gpt-9' does not exist","type":"invalid_request_error","param":"model","code":"model_not_found"}})"},
      {"GET", "/openai/v1/models/gpt-9", "", true, 404,
       R"({"error":{"message":"The model 'gpt-9' does not exist","type":"invalid_request_error","param":"model","code":"model_not_found"}})"},
      {"POST", "/openai/v1/embeddings", R"({"input":[1,2,3]})", true, 400,
       R"({"error":{"message":"Token arrays are not supported for 'input': send the text as a string or an array of strings.","type":"invalid_request_error","param":"input","code":null}})"},
      {"GET", "/openai/v1/chat/completions", "", true, 405, ""},
      {"POST", "/openai/v1/nothing", "{}", true, 404,
       R"j({"error":{"message":"Invalid URL (POST /openai/v1/nothing)","type":"invalid_request_error","param":null,"code":null}})j"},
      {"GET", "/openai/v1", "", true, 404,
       R"j({"error":{"message":"Invalid URL (GET /openai/v1)","type":"invalid_request_error","param":null,"code":null}})j"},
      {"GET", "/openai/v1/models", "", false, 401, ""},
  };
  for (const auto& c : cases) {
    http::Headers headers;
    // The list is passed to Do even when empty, which keeps the default key out of the 401 case.
    if (c.withKey) headers.emplace_back("Authorization", std::string("Bearer ") + kKey);
    auto r = Do(c.method, c.path, c.body, headers);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << ": " << r.body;
    EXPECT_EQ(r.Header("Content-Type"), "application/json") << c.path;
    expectCORS(r, c.path);
    auto parsed = json::parse(r.body);
    const json::object& err = parsed.at("error").as_object();
    // param and code count towards the four even when they are null, so a reply may not drop them.
    EXPECT_EQ(err.size(), 4u) << r.body;
    EXPECT_TRUE(err.at("message").is_string()) << r.body;
    EXPECT_TRUE(err.at("type").is_string()) << r.body;
    if (!c.errorBody.empty()) {
      EXPECT_EQ(r.body, c.errorBody + "\n");
    }
  }
}

// The preflight carries no key although the server has one configured, so it must be answered
// ahead of the key check.
TEST_F(OpenAISurfaceTest, PreflightAllowsTheHeadersTheBrowserAsksFor) {
  Start();
  const std::string asked = "authorization, content-type, x-stainless-os, x-stainless-retry-count";
  auto r = Do("OPTIONS", "/openai/v1/chat/completions", "",
              {{"Origin", "http://localhost:3000"},
               {"Access-Control-Request-Method", "POST"},
               {"Access-Control-Request-Headers", asked}});
  EXPECT_TRUE(r.status == 200 || r.status == 204) << r.status;
  expectCORS(r, "preflight");
  // The requested names come back unchanged, in the same order and spacing, so headers the server
  // has no list of are allowed too.
  EXPECT_EQ(r.Header("Access-Control-Allow-Headers"), asked);
  EXPECT_EQ(r.body, "");

  // /v1 keeps its fixed list.
  auto own = Do("OPTIONS", "/v1/chat/completions", "", {{"Access-Control-Request-Headers", asked}});
  EXPECT_EQ(own.status, 200);
  EXPECT_EQ(own.Header("Access-Control-Allow-Headers"),
            "Content-Type, Authorization, X-Tarnwick-Key, X-Tarnwick-Org");
}

TEST_F(OpenAISurfaceTest, RateLimitedRepliesSayWhenToRetry) {
  // The limit comes from a config file, while the key still comes from the environment that Start
  // fills.
  Start({.args = {"-config", "tw.json"}, .files = {{"tw.json", R"({"rate_limit_rps": 1})"}}});
  auto c = RawConn::Dial(srv_->Port());
  ASSERT_TRUE(c);
  const std::string req = std::string("GET /openai/v1/models HTTP/1.1\r\nHost: x\r\n") +
                          "Authorization: Bearer " + kKey + "\r\n\r\n";
  // Both requests leave in one write on one connection, so the second follows at once and finds
  // the one-per-second allowance used up. Two separate calls could drift apart and both pass.
  ASSERT_TRUE((*c)->Send(req + req));
  auto first = (*c)->ReadResponse();
  auto second = (*c)->ReadResponse();
  // Both replies must exist before they are dereferenced below.
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(second->status, 429);
  EXPECT_EQ(second->Header("Retry-After"), "1");
  EXPECT_EQ(second->Header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(
      second->body,
      R"({"error":{"message":"rate limit exceeded","type":"rate_limit_error","param":null,"code":"rate_limit_exceeded"}})"
      "\n");
}

TEST_F(OpenAISurfaceTest, ModelsListAndRetrieve) {
  Start();
  auto list = Do("GET", "/openai/v1/models");
  ASSERT_EQ(list.status, 200);
  auto doc = json::parse(list.body);
  EXPECT_EQ(doc.at("object").as_string(), "list");
  std::vector<std::string> ids;
  for (const auto& m : doc.at("data").as_array()) {
    EXPECT_EQ(m.at("object").as_string(), "model");
    EXPECT_EQ(m.at("owned_by").as_string(), "tarnwick");
    ids.emplace_back(m.at("id").as_string());
  }
  // Counts the models the server starts with; adding one to its catalogue means changing this
  // number.
  EXPECT_EQ(ids.size(), 4u);
  auto one = Do("GET", "/openai/v1/models/tarnwick-coder");
  ASSERT_EQ(one.status, 200);
  EXPECT_TRUE(std::regex_match(
      one.body,
      std::regex(
          R"(\{"id":"tarnwick-coder","object":"model","created":\d+,"owned_by":"tarnwick"\}\n)")))
      << one.body;
}

// The value of the cache-hit counter on the metrics page.
int64_t cacheHits(const std::string& page) {
  // The leading newline ties the match to the start of a line, so a comment line that mentions the
  // metric is not taken for its value. The trailing space rules out longer names with the same
  // beginning.
  constexpr std::string_view kName = "\ntarnwick_cache_hits_total ";
  const size_t at = page.find(kName);
  // A missing counter gives -1, which the caller's check for at least 0 turns into a failure.
  if (at == std::string::npos) return -1;
  // stoll stops at the first character that is not a digit: "7\nnext" gives 7.
  return std::stoll(page.substr(at + kName.size()));
}

TEST_F(OpenAISurfaceTest, CacheHitsCountOnTheMetricsPageAsOnV1) {
  Start();
  const std::string body =
      R"({"model":"tarnwick-llama3","messages":[{"role":"user","content":"Count me"}]})";
  ASSERT_EQ(Do("POST", "/openai/v1/chat/completions", body).status, 200);
  // Read after the first request has filled the cache, so just the two repeats below count.
  // Comparing with this value avoids relying on the counter's starting point.
  const int64_t before = cacheHits(Do("GET", "/metrics").body);
  ASSERT_GE(before, 0);
  // The same request through either surface is now a hit on the same cache entry.
  ASSERT_EQ(Do("POST", "/openai/v1/chat/completions", body).status, 200);
  ASSERT_EQ(Do("POST", "/v1/chat/completions", body).status, 200);
  EXPECT_EQ(cacheHits(Do("GET", "/metrics").body), before + 2);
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
    // Each character adds 6 bits, and a byte is taken once 8 are there. "AACAPw==" leaves 4, 2 and
    // 0 spare bits after its first three bytes, 00 00 80, then w completes 3f and the last 4 bits
    // are dropped as padding. Old bits shifted out of the top of acc do no harm, since just the
    // newest ones are read.
    acc = (acc << 6) | uint32_t(alphabet.find(ch));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  std::vector<float> out;
  for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    uint32_t v = 0;
    // The lowest byte comes first: 00 00 80 3f becomes 0x3f800000, which is 1.0f. Without the
    // uint8_t cast a byte such as 80 could be sign-extended and set the bits above it.
    for (int b = 0; b < 4; ++b) v |= uint32_t(uint8_t(bytes[i + b])) << (8 * b);
    out.push_back(std::bit_cast<float>(v));
  }
  return out;
}

TEST_F(OpenAISurfaceTest, EmbeddingsInBothEncodingsOnBothSurfaces) {
  Start();
  for (const std::string path : {"/openai/v1/embeddings", "/v1/embeddings"}) {
    auto floats = Do("POST", path, R"({"input":"hello","model":"m"})");
    auto packed = Do("POST", path, R"({"input":"hello","model":"m","encoding_format":"base64"})");
    ASSERT_EQ(floats.status, 200) << path;
    ASSERT_EQ(packed.status, 200) << path;
    // Both documents are kept in named values because `want` refers into floatDoc; parsing inside
    // that expression would leave it dangling.
    const json::value floatDoc = json::parse(floats.body);
    const json::value packedDoc = json::parse(packed.body);
    const json::array& want = floatDoc.at("data").at(0).at("embedding").as_array();
    const std::vector<float> got =
        decodeFloat32Base64(packedDoc.at("data").at(0).at("embedding").as_string());
    // Both lengths are asserted before the loop, which indexes the two arrays together.
    ASSERT_EQ(got.size(), 384u) << path;
    ASSERT_EQ(want.size(), 384u) << path;
    for (size_t i = 0; i < got.size(); ++i) {
      // The decimal text is narrowed to float before comparing, so equality is exact. to_number
      // also accepts a value written as an integer, such as 0, where as_double would throw.
      EXPECT_EQ(got[i], static_cast<float>(want[i].to_number<double>())) << path << " " << i;
    }
  }
  auto list = Do("POST", "/openai/v1/embeddings", R"({"input":["a","bb"]})");
  ASSERT_EQ(list.status, 200);
  const json::value listDoc = json::parse(list.body);
  const json::array& data = listDoc.at("data").as_array();
  ASSERT_EQ(data.size(), 2u);
  // The index ties each result to its input, here "bb".
  EXPECT_EQ(data[1].at("index").as_int64(), 1);
}

}  // namespace
}  // namespace tw::testing
