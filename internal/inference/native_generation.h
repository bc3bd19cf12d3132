#pragma once
// Generation with a model run from its GGUF file: the prompt as the model sees it, and the loop
// that samples the reply token by token, cuts it at the stop strings and hands it out in pieces.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/inference/generation_settings.h"
#include "internal/inference/native_runtime.h"
#include "pkg/types/records.h"

namespace tw::inference {

struct NativePrompt {
  std::string text;             // the formatted prompt
  std::vector<int32_t> tokens;  // its tokens, BOS included where the model wants one
};

// The system turn a chat request gets: its own system message (left in the messages), else the
// request's SystemPrompt, else the entry's `entrySystemPrompt`, else the text the model's chat
// template writes when the messages hold none, else none.
//
// Chat requests are formatted with the model's chat template and the generation prompt; a
// `Prompt` without `Messages` is one user turn. A raw request (the legacy completions route) is
// its `Prompt` as it is, with BOS when the model asks for it.
NativePrompt BuildNativePrompt(const NativeModel& model, const types::InferRequest& request,
                               std::string_view entrySystemPrompt);

struct NativeReply {
  std::string text;
  int64_t promptTokens = 0;
  int64_t reusedTokens = 0;  // of the prompt, whose KV entries came from the prefix cache
  int64_t completionTokens = 0;
  std::string finishReason = "stop";  // "length" at the token limit or the generation timeout
  int64_t promptNanos = 0;            // submission to the first token: queue and prompt
  int64_t evalNanos = 0;              // the first token to the end
};

// Receives each piece of the reply once it is final: valid UTF-8, never part of a stop string.
// Returning false stops the generation (the reader has gone).
using PieceSink = std::function<bool(std::string_view piece)>;

// Runs one generation on the model's batch scheduler, stepping together with the model's other
// generations, and waits for it on the calling thread, which detokenises, cuts at the stop
// strings and calls `sink` (which may be empty). The tokens are those the generation would give
// alone. The context is checked before every step: cancelled, the generation fails with 499;
// past its deadline, the reply ends there with finish reason "length". A prompt that leaves no
// room in the context fails with 400 "prompt is too long: N tokens, the context is M".
std::expected<NativeReply, types::APIError> GenerateNative(const ContextPtr& ctx,
                                                           const NativeModel& model,
                                                           const NativePrompt& prompt,
                                                           const GenerationSettings& settings,
                                                           const PieceSink& sink);

}  // namespace tw::inference
