#pragma once
// Writing the replies of the OpenAI-compatible surface: chat completions and their chunk
// streams, legacy text completions and their streams, embedding lists and model objects.
// Single replies are compact JSON with one newline after them; stream events are
// "data: <compact JSON>\n\n" and a stream ends with "data: [DONE]\n\n".

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/openai/requests.h"
#include "pkg/types/records.h"

namespace tw::openai {

inline constexpr std::string_view kDoneEvent = "data: [DONE]\n\n";

// What every reply of one request shares: its id, creation time (Unix seconds) and the name of
// the model that answered.
struct ReplyHead {
  std::string ID;
  int64_t Created = 0;
  std::string Model;
};

// {"id","object":"chat.completion","created","model","choices":[{"index":0,"message":{"role":
// "assistant","content"},"finish_reason":"stop"}],"usage":{...}}; an empty finish reason is
// "stop".
std::string WriteChatCompletion(const ReplyHead& head, std::string_view content,
                                const types::UsageMetrics& usage,
                                std::string_view finishReason = "stop");

// {"id","object":"text_completion","created","model","choices":[{"text","index","logprobs":
// null,"finish_reason":"stop"},...],"usage":{...}}: one choice per text, in order. The finish
// reason of choice i is finishReasons[i] when given and non-empty, else "stop".
std::string WriteTextCompletion(const ReplyHead& head, std::span<const std::string> texts,
                                const types::UsageMetrics& usage,
                                std::span<const std::string> finishReasons = {});

// Turns the engine's chunks of one answer into chat.completion.chunk events: the first event's
// delta carries the role (and empty content), the following ones the text; Finish writes a
// chunk with an empty delta and the finish reason, a usage chunk (empty "choices") when usage
// was asked for, and the [DONE] marker. With include_usage every chunk carries "usage": null.
class ChatCompletionStream {
 public:
  // `promptTokens` is the prompt's token estimate, reported in the usage chunk.
  ChatCompletionStream(ReplyHead head, bool includeUsage, int64_t promptTokens);

  // The role event; written once, before the first text (OnChunk writes it when needed).
  std::string Begin();
  // The events for one engine chunk: empty when the chunk adds no text. Token counts that the
  // chunk carries replace the estimate.
  std::string OnChunk(const types::StreamChunk& chunk);
  // The closing events, [DONE] included.
  std::string Finish(std::string_view finishReason = "stop");
  // The text streamed so far.
  const std::string& Text() const { return text_; }

 private:
  std::string event(std::string_view role, std::string_view content, bool emptyDelta,
                    std::string_view finishReason) const;

  ReplyHead head_;
  bool includeUsage_;
  bool begun_ = false;
  std::string text_;
  types::UsageMetrics usage_;
  bool driverUsage_ = false;
};

// The legacy completions stream: text_completion objects whose choice carries "text" and
// "index"; each prompt's choice ends with an empty text and its finish reason; then an optional
// usage object and [DONE].
class TextCompletionStream {
 public:
  TextCompletionStream(ReplyHead head, bool includeUsage);

  std::string OnText(size_t index, std::string_view text);
  std::string EndChoice(size_t index, std::string_view finishReason = "stop");
  // The usage object (when asked for) and [DONE].
  std::string Finish(const types::UsageMetrics& usage);

 private:
  std::string event(size_t index, std::string_view text, std::string_view finishReason) const;

  ReplyHead head_;
  bool includeUsage_;
};

// The vector as little-endian float32 values in standard base64 (with padding), the encoding
// of "encoding_format": "base64".
std::string Float32Base64(std::span<const double> vector);

// {"object":"list","data":[{"object":"embedding","index":i,"embedding":[...] or "<base64>"}],
// "model","usage":{"prompt_tokens","total_tokens"}}
std::string WriteEmbeddingList(std::string_view model, std::span<const std::vector<double>> vectors,
                               EncodingFormat format, int64_t promptTokens);

// One catalogue entry as a model object: {"id","object":"model","created","owned_by"}.
struct ModelEntry {
  std::string ID;
  int64_t Created = 0;
};
std::string WriteModel(const ModelEntry& model);
// {"object":"list","data":[...]}; an empty catalogue gives "data": [].
std::string WriteModelList(std::span<const ModelEntry> models);

// The owner every model object names.
inline constexpr std::string_view kOwnedBy = "tarnwick";

}  // namespace tw::openai
