#pragma once
// Reading the request bodies of the OpenAI-compatible surface into the engine's InferRequest.
//
// Keys are matched exactly, as the OpenAI API does; unknown keys (logit_bias, ...) are accepted
// and ignored. A key of the wrong JSON kind is a 400 naming the key in "param". null counts as
// absent. Whether the settings read can be served (n, tools, logprobs, ranges) is the engine's
// check (inference::CheckGenerationSettings), which both surfaces run.
//
// Shared mapping: "model" as sent (IsRouterChoice tells whether the router picks), "temperature",
// "top_p", "max_tokens" or "max_completion_tokens" (the latter wins when both are set), "stop"
// (a string or a list of strings), "stream", "stream_options.include_usage", "user", which
// names the end user and so scopes the conversation memory (SessionID), and the sampling
// settings "top_k", "min_p", "seed", "frequency_penalty", "presence_penalty",
// "repetition_penalty", with "n", "tools", "tool_choice", "logprobs" and "response_format" kept
// for the engine's check. A request without "temperature" samples at 1, as the OpenAI API does
// (TemperatureDefaultsToOne). Legacy completions send their prompts raw (RawPrompt).
//
// Message content is a string, null, or a list of content parts: the text of "text",
// "input_text" and "output_text" parts is joined with line feeds, the URLs of "image_url" and
// "input_image" parts become the message's images. Any other part type is a 400.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "internal/openai/errors.h"
#include "pkg/types/records.h"

namespace tw::openai {

template <class T>
using Parsed = std::expected<T, OpenAIError>;

// Whether `model` leaves the choice to the router: "", "auto" or "default".
bool IsRouterChoice(std::string_view model);

// POST /chat/completions. "messages" is required and must not be empty.
struct ChatCompletionRequest {
  types::InferRequest Infer;
  bool IncludeUsage = false;
};
Parsed<ChatCompletionRequest> ReadChatCompletionRequest(std::string_view body);

// POST /completions. "prompt" is a string or a non-empty list of strings; token lists are
// refused. One completion per prompt: Infer carries everything but the prompt.
struct CompletionRequest {
  types::InferRequest Infer;
  std::vector<std::string> Prompts;
  bool IncludeUsage = false;
};
Parsed<CompletionRequest> ReadCompletionRequest(std::string_view body);

enum class EncodingFormat { kFloat, kBase64 };

// POST /embeddings. "input" is a string or a non-empty list of strings; token lists are refused.
// "encoding_format" is "float" (the default) or "base64"; "dimensions" a positive integer or
// absent (0: the provider's default).
struct EmbeddingRequest {
  std::string Model;
  std::vector<std::string> Inputs;
  EncodingFormat Format = EncodingFormat::kFloat;
  int Dimensions = 0;
};
Parsed<EmbeddingRequest> ReadEmbeddingRequest(std::string_view body);

// POST /responses. "input" is a string (one user message) or a list of message items;
// "instructions" becomes a leading system message; "max_output_tokens" sets MaxTokens.
struct ResponseRequest {
  types::InferRequest Infer;
  std::string Instructions;
};
Parsed<ResponseRequest> ReadResponseRequest(std::string_view body);

}  // namespace tw::openai
