#pragma once
// LlamaCppBackend: the built-in default driver. It composes its reply locally from two fixed texts
// chosen by the prompt, reports simulated timing and token figures, and streams the reply word by
// word at a pace of 15 ms per word.

#include <chrono>
#include <string>
#include <string_view>

#include "internal/inference/backend.h"

namespace tw::inference {

// The code block answered to prompts mentioning "go" or "code" (160 bytes, 22 words).
inline constexpr std::string_view kLlamaCppCodeReply =
    "```go\n"
    "// Accelerated llama.cpp output for Tarnwick Engine\n"
    "package main\n"
    "\n"
    "import \"fmt\"\n"
    "\n"
    "func main() {\n"
    "    fmt.Println(\"High speed GGUF inference complete!\")\n"
    "}\n"
    "```";
// The sentence answered to every other prompt (81 bytes, 10 words).
inline constexpr std::string_view kLlamaCppSentenceReply =
    "Tarnwick Engine llama.cpp driver processed your query with hardware acceleration.";

// The reply text for `promptText`: the code block when the lower-cased prompt contains "go" or
// "code" anywhere, otherwise the sentence. `model` does not influence the result.
std::string generateLlamaCppOutput(std::string_view model, std::string_view promptText);

class LlamaCppBackend : public Backend {
 public:
  // Fixed figures of the simulated run.
  static constexpr int64_t kLoadDurationNs = 12000000;
  static constexpr int64_t kVRAMUsageMB = 5600;
  static constexpr auto kWordPace = std::chrono::milliseconds(15);

  LlamaCppBackend() = default;

  // Returns at once and never fails. With a stream, a background task sends one chunk per word
  // (15 ms apart), then a final chunk with the speed, then closes the stream; when `ctx` ends it
  // closes the stream without a final chunk.
  Result<types::InferResponse> Generate(const ContextPtr& ctx, const types::InferRequest& request,
                                        ChunkQueuePtr stream) override;
  // The stream as a paced source: one chunk per word, the first at once and each later one
  // 15 ms after the one before, then the final chunk with the speed 15 ms after the last word.
  std::unique_ptr<ChunkSource> OpenPacedStream(const types::InferRequest& request) override;
  std::string ID() const override { return "llamacpp"; }
  std::string Name() const override { return "llama.cpp GGUF Native Driver"; }
};

}  // namespace tw::inference
