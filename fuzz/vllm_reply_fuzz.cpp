// Fuzz target: the vLLM driver's reading of its upstream's completions reply. Input: one flag
// byte (bit 0: ask for a stream), then the reply body the upstream sends with status 200.
// Properties (besides those of every driver, see driver_reply.h): a stream carries the whole
// answer as its one final chunk. The answer may be empty: a first choice whose "text" is empty
// is the reply text as it stands.

#include <cstddef>
#include <cstdint>

#include "fuzz/driver_reply.h"
#include "internal/inference/vllm_backend.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool stream = (data[0] & 1) != 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  static tw::inference::VLLMBackend driver(tw::fuzz::Upstream().URL(), tw::fuzz::kExchangeLimit);

  const auto answer = tw::fuzz::Ask(driver, body, stream);
  if (stream) {
    TW_FUZZ_CHECK_MSG(
        answer.chunks.size() == 1 && answer.chunks[0].Delta.Content == answer.reply.Choice.Content,
        "the stream must carry the whole answer in one chunk");
  }
  return 0;
}
