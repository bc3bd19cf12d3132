/*
 * Checks the responses API bytes in two ways: the finished object is compared with literal JSON
 * text, and a stream is cut back into events whose order, numbering and contents are then checked.
 * The stream tests hand the joined output of the stream's methods to parseEvents, which also
 * checks the framing. chunk builds the input, and kHead supplies the same ids and model name
 * throughout, so the expected ids can be written as literals.
 */
#include "internal/openai/responses.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <vector>

namespace tw::openai {
namespace {

namespace json = boost::json;

// Empty Instructions and a MaxOutputTokens of 0 are what make both fields come out as null in the
// first test.
const ResponseHead kHead{"resp_tw_1", "msg_tw_1", 1700000000, "tarnwick-llama3", "", 0};

TEST(OpenAIResponsesTest, CompletedResponseBytes) {
  EXPECT_EQ(WriteResponse(kHead, "Hello", {2, 1, 3}),
            R"({"id":"resp_tw_1","object":"response","created_at":1700000000,)"
            R"("status":"completed","error":null,"incomplete_details":null,"instructions":null,)"
            R"("max_output_tokens":null,"model":"tarnwick-llama3","output":[{"type":"message",)"
            R"("id":"msg_tw_1","status":"completed","role":"assistant","content":[{"type":)"
            R"("output_text","text":"Hello","annotations":[]}]}],"usage":{"input_tokens":2,)"
            R"("output_tokens":1,"total_tokens":3}})"
            "\n");
  // The second call sets both optional fields on a copy, since kHead is shared; only their
  // fragment is looked for, so this part does not pin the rest of the object.
  ResponseHead withLimits = kHead;
  withLimits.Instructions = "Be kind";
  withLimits.MaxOutputTokens = 40;
  const std::string text = WriteResponse(withLimits, "", {});
  EXPECT_NE(text.find(R"("instructions":"Be kind","max_output_tokens":40,)"), std::string::npos);
}

struct Event {
  std::string name;
  json::object data;
};

// Splits a stream into its events, checking the framing of each.
std::vector<Event> parseEvents(std::string_view text) {
  std::vector<Event> events;
  while (!text.empty()) {
    const size_t end = text.find("\n\n");
    EXPECT_NE(end, std::string_view::npos) << text;
    // EXPECT_NE records a failure without leaving the function, so the loop has to stop here: npos
    // + 2 wraps round to 1, and parsing would go on from the next byte.
    if (end == std::string_view::npos) break;
    std::string_view block = text.substr(0, end);
    text.remove_prefix(end + 2);
    EXPECT_TRUE(block.starts_with("event: ")) << block;
    const size_t nl = block.find('\n');
    Event e;
    // "event: " is 7 characters long, so the name runs from index 7 for nl - 7 characters, up to
    // the line break.
    e.name = std::string(block.substr(7, nl - 7));
    std::string_view data = block.substr(nl + 1);
    EXPECT_TRUE(data.starts_with("data: ")) << block;
    e.data = json::parse(data.substr(6)).as_object();
    EXPECT_EQ(e.data.at("type").as_string(), e.name);
    events.push_back(std::move(e));
  }
  return events;
}

types::StreamChunk chunk(std::string content) {
  types::StreamChunk c;
  c.Delta = {"assistant", std::move(content), "", {}};
  return c;
}

TEST(OpenAIResponsesTest, StreamEventsInOrderWithTheAssembledText) {
  ResponseStream s(kHead, /*promptTokens=*/5);
  std::string out = s.Begin();
  out += s.OnChunk(chunk("Hello"));
  out += s.OnChunk(chunk(""));
  out += s.OnChunk(chunk(" there"));
  out += s.Finish();

  const std::vector<Event> events = parseEvents(out);
  std::vector<std::string> names;
  for (const auto& e : events) names.push_back(e.name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"response.created", "response.in_progress",
                                      "response.output_item.added", "response.content_part.added",
                                      "response.output_text.delta", "response.output_text.delta",
                                      "response.output_text.done", "response.content_part.done",
                                      "response.output_item.done", "response.completed"}));
  // Numbering starts at 0 and has no gap: the empty chunk, which yields no event, must not use up
  // a number either.
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].data.at("sequence_number").as_int64(), static_cast<int64_t>(i));
  }
  EXPECT_EQ(events[0].data.at("response").at("status").as_string(), "in_progress");
  EXPECT_TRUE(events[0].data.at("response").at("usage").is_null());
  EXPECT_EQ(events[2].data.at("item").at("id").as_string(), "msg_tw_1");
  EXPECT_EQ(events[4].data.at("item_id").as_string(), "msg_tw_1");
  EXPECT_EQ(events[4].data.at("delta").as_string(), "Hello");
  EXPECT_EQ(events[5].data.at("delta").as_string(), " there");
  EXPECT_EQ(events[6].data.at("text").as_string(), "Hello there");

  const json::value& done = events.back().data.at("response");
  EXPECT_EQ(done.at("status").as_string(), "completed");
  EXPECT_EQ(done.at("output").at(0).at("content").at(0).at("text").as_string(), "Hello there");
  EXPECT_EQ(done.at("usage").at("input_tokens").as_int64(), 5);
  EXPECT_EQ(done.at("usage").at("output_tokens").as_int64(), 2);  // 11 bytes / 4
  EXPECT_EQ(done.at("usage").at("total_tokens").as_int64(), 7);
  EXPECT_EQ(s.Text(), "Hello there");
}

TEST(OpenAIResponsesTest, AStreamWithoutTextStillOpensAndCompletes) {
  ResponseStream s(kHead, 0);
  const std::vector<Event> events = parseEvents(s.Finish());
  // Finish is called without Begin or any chunk, so it must write the four opening events itself;
  // with the four closing ones and no delta that makes 8.
  ASSERT_EQ(events.size(), 8u);
  EXPECT_EQ(events.front().name, "response.created");
  EXPECT_EQ(events.back().name, "response.completed");
}

}  // namespace
}  // namespace tw::openai
