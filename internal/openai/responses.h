#pragma once
// The responses API objects: the response with one assistant message whose content is one
// "output_text" part, and its stream of named events
//   response.created, response.in_progress, response.output_item.added,
//   response.content_part.added, response.output_text.delta..., response.output_text.done,
//   response.content_part.done, response.output_item.done, response.completed
// each written as "event: <type>\ndata: <compact JSON>\n\n" with "type" and "sequence_number".
// The stream has no [DONE] marker.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "pkg/types/json_writer.h"
#include "pkg/types/records.h"

namespace tw::openai {

struct ResponseHead {
  std::string ID;         // "resp_..."
  std::string MessageID;  // "msg_..."
  int64_t CreatedAt = 0;  // Unix seconds
  std::string Model;
  std::string Instructions;     // null when empty
  int64_t MaxOutputTokens = 0;  // null when 0
};

// The completed response object, compact JSON with one newline after it. Usage is written as
// input_tokens / output_tokens / total_tokens.
std::string WriteResponse(const ResponseHead& head, std::string_view text,
                          const types::UsageMetrics& usage);

class ResponseStream {
 public:
  // `promptTokens` is the prompt's token estimate, reported as input_tokens.
  ResponseStream(ResponseHead head, int64_t promptTokens);

  // response.created to response.content_part.added.
  std::string Begin();
  // One response.output_text.delta for a chunk with text (preceded by Begin's events when they
  // were not written yet); empty otherwise.
  std::string OnChunk(const types::StreamChunk& chunk);
  // The text's done events and response.completed.
  std::string Finish();
  const std::string& Text() const { return text_; }

 private:
  std::string named(std::string_view type, const std::function<void(types::JsonWriter&)>& body);

  ResponseHead head_;
  types::UsageMetrics usage_;
  bool driverUsage_ = false;
  bool begun_ = false;
  int64_t sequence_ = 0;
  std::string text_;
};

}  // namespace tw::openai
