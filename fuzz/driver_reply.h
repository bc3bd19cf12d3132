#pragma once
// What the upstream-driver fuzz targets share: a driver's answer to a request whose upstream
// replies with the fuzz input, with the stream it sent, and the properties every driver's
// answer keeps whatever the upstream said.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "fuzz/loopback_upstream.h"
#include "internal/inference/backend.h"
#include "pkg/types/json_records.h"

namespace tw::fuzz {

// Bounds one exchange with the loopback upstream; it answers at once, so only a fault waits.
inline constexpr std::chrono::seconds kExchangeLimit{10};

struct DriverAnswer {
  types::InferResponse reply;
  std::vector<types::StreamChunk> chunks;  // empty when no stream was asked for
};

// The one upstream of the process (it lives until exit, like the fuzzer's own state).
inline LoopbackUpstream& Upstream() {
  static auto* up = new LoopbackUpstream();
  return *up;
}

// Runs `driver` on a small chat request while the upstream answers 200 with `body`. With
// `stream`, the chunks are collected until the driver closes the stream.
inline DriverAnswer Ask(inference::Backend& driver, std::string_view body, bool stream) {
  Upstream().SetReply(LoopbackUpstream::OkReply(body, "application/json"));
  types::InferRequest request;
  request.Model = "fuzz-model";
  request.Prompt = "hello";
  auto ctx = Context::WithTimeout(Context::Background(), kExchangeLimit);
  auto queue = stream ? std::make_shared<types::ChunkQueue>(types::kChunkQueueCapacity) : nullptr;

  auto reply = driver.Generate(ctx, request, queue);
  TW_FUZZ_CHECK_MSG(reply.has_value(), "a driver answers every upstream reply");
  DriverAnswer out{std::move(*reply), {}};
  if (queue) {
    while (auto chunk = queue->Receive(ctx)) out.chunks.push_back(std::move(*chunk));
    TW_FUZZ_CHECK_MSG(queue->Drained(), "the driver must close its stream");
  }

  TW_FUZZ_CHECK_MSG(types::ToJSON(out.reply, types::JsonForm::kLine).has_value(),
                    "the answer must write as the reply body");
  if (stream) {
    TW_FUZZ_CHECK_MSG(!out.chunks.empty() && out.chunks.back().Done,
                      "a stream ends with its final chunk");
    for (const auto& c : out.chunks) {
      TW_FUZZ_CHECK_MSG(types::ToJSON(c, types::JsonForm::kCompact).has_value(),
                        "every chunk must write as an event");
    }
  }
  return out;
}

}  // namespace tw::fuzz
