#include "internal/inference/llamacpp_backend.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <utility>
#include <vector>

#include "internal/base/ids.h"
#include "internal/inference/stream_task.h"

namespace tw::inference {
namespace {

int64_t nanosSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
}

}  // namespace

std::string generateLlamaCppOutput(std::string_view /*model*/, std::string_view promptText) {
  std::string lower(promptText);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower.find("go") != std::string::npos || lower.find("code") != std::string::npos) {
    return std::string(kLlamaCppCodeReply);
  }
  return std::string(kLlamaCppSentenceReply);
}

Result<types::InferResponse> LlamaCppBackend::Generate(const ContextPtr& ctx,
                                                       const types::InferRequest& request,
                                                       ChunkQueuePtr stream) {
  const Clock::time_point start = Clock::now();
  std::string id = NewID("chatcmpl-tw-");

  const std::string prompt = formatPromptText(request);
  std::string reply = generateLlamaCppOutput(request.Model, prompt);
  std::vector<std::string> words = splitWords(reply);

  if (stream) {
    ContextPtr c = ctx ? ctx : Context::Background();
    startStreamTask(stream, [c, id, model = request.Model, words, start](types::ChunkQueue& q) {
      for (size_t i = 0; i < words.size(); ++i) {
        if (c->Done()) return;
        types::StreamChunk chunk;
        chunk.ID = id;
        chunk.Model = model;
        chunk.Delta.Role = "assistant";
        chunk.Delta.Content = i == 0 ? words[i] : " " + words[i];
        if (!q.Send(std::move(chunk), c)) return;
        c->WaitFor(kWordPace);
      }
      types::StreamChunk last;
      last.ID = id;
      last.Model = model;
      last.Done = true;
      last.TokensPerSec = perSecond(static_cast<int64_t>(words.size()), nanosSince(start));
      q.Send(std::move(last), c);
    });
  }

  const int64_t total = nanosSince(start);
  types::InferResponse resp;
  resp.ID = std::move(id);
  resp.Object = "chat.completion";
  resp.Created = UnixNanos() / 1000000000;
  resp.Model = request.Model;
  resp.Choice.Role = "assistant";
  resp.Choice.Content = std::move(reply);
  resp.Done = true;
  resp.TotalDuration = total;
  resp.LoadDuration = kLoadDurationNs;
  resp.EvalDuration = total - kLoadDurationNs;
  resp.PromptEvalCount = EstimateTokens(prompt);
  resp.EvalCount = words.empty() ? 1 : static_cast<int64_t>(words.size());
  resp.TokensPerSec = perSecond(resp.EvalCount, total);
  resp.VRAMUsageMB = kVRAMUsageMB;
  resp.RoutingReason = "llama.cpp GGUF native backend execution";
  resp.Usage.PromptTokens = resp.PromptEvalCount;
  resp.Usage.CompletionTokens = resp.EvalCount;
  resp.Usage.TotalTokens = resp.PromptEvalCount + resp.EvalCount;
  return resp;
}

Status LlamaCppBackend::Initialize(const types::AnyMap& /*settings*/) { return {}; }

Status LlamaCppBackend::LoadModel(const ContextPtr& /*ctx*/, const types::ModelManifest& manifest) {
  std::lock_guard lock(mu_);
  loaded_[manifest.Name] = manifest;
  return {};
}

Status LlamaCppBackend::UnloadModel(const ContextPtr& /*ctx*/, const std::string& modelName) {
  std::lock_guard lock(mu_);
  loaded_.erase(modelName);
  return {};
}

}  // namespace tw::inference
