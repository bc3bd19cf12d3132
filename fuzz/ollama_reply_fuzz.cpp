// Fuzz target: the Ollama driver's reading of its upstream's generate reply. Input: one flag
// byte (bit 0: ask for a stream), then the reply body the upstream sends with status 200.
// Properties (besides those of every driver, see driver_reply.h): the answer is never empty (an
// empty upstream reply gives the driver's fixed text), and the streamed words are the words of
// the whole answer, in order.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/driver_reply.h"
#include "internal/inference/ollama_backend.h"
#include "internal/inference/stream_task.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool stream = (data[0] & 1) != 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  static tw::inference::OllamaBackend driver(tw::fuzz::Upstream().URL(), tw::fuzz::kExchangeLimit);

  const auto answer = tw::fuzz::Ask(driver, body, stream);
  TW_FUZZ_CHECK_MSG(!answer.reply.Choice.Content.empty(), "an answer is never empty");
  if (stream) {
    std::string streamed;
    for (const auto& c : answer.chunks) streamed += c.Delta.Content;
    TW_FUZZ_CHECK_MSG(tw::inference::splitWords(streamed) ==
                          tw::inference::splitWords(answer.reply.Choice.Content),
                      "the stream's words differ from the answer's");
  }
  return 0;
}
