#include "internal/inference/stream_task.h"

#include <exception>
#include <system_error>
#include <thread>
#include <utility>

namespace tw::inference {
namespace {

// Length of the white-space character starting at text[i], or 0 when there is none.
size_t spaceLength(std::string_view t, size_t i) {
  auto b = [&](size_t k) -> unsigned {
    return i + k < t.size() ? static_cast<unsigned char>(t[i + k]) : 0u;
  };
  switch (b(0)) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
      return 1;
    case 0xC2:  // U+0085, U+00A0
      return (b(1) == 0x85 || b(1) == 0xA0) ? 2 : 0;
    case 0xE1:  // U+1680
      return (b(1) == 0x9A && b(2) == 0x80) ? 3 : 0;
    case 0xE2:  // U+2000..U+200A, U+2028, U+2029, U+202F, U+205F
      if (b(1) == 0x80 &&
          ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF)) {
        return 3;
      }
      return (b(1) == 0x81 && b(2) == 0x9F) ? 3 : 0;
    case 0xE3:  // U+3000
      return (b(1) == 0x80 && b(2) == 0x80) ? 3 : 0;
    default:
      return 0;
  }
}

}  // namespace

std::vector<std::string> splitWords(std::string_view text) {
  std::vector<std::string> words;
  size_t i = 0;
  size_t start = std::string_view::npos;
  while (i < text.size()) {
    size_t n = spaceLength(text, i);
    if (n > 0) {
      if (start != std::string_view::npos) {
        words.emplace_back(text.substr(start, i - start));
        start = std::string_view::npos;
      }
      i += n;
    } else {
      if (start == std::string_view::npos) start = i;
      ++i;
    }
  }
  if (start != std::string_view::npos) words.emplace_back(text.substr(start));
  return words;
}

void startStreamTask(ChunkQueuePtr stream, std::function<void(types::ChunkQueue&)> task) {
  if (!stream) return;
  try {
    // Detached: Generate returns before the stream ends, and nobody waits for this thread. It owns
    // everything it touches (its task's copies, the context, a reference to the queue), never
    // touches the driver, and ends by itself: after the last chunk, or as soon as the request
    // context ends (every send and pause is bounded by it) or the queue is closed.
    std::thread([stream, task = std::move(task)] {
      try {
        task(*stream);
      } catch (const std::exception&) {
        // A failed chunk-writing task ends the stream early; the reply itself was already given.
      }
      stream->Close();
    }).detach();
  } catch (const std::system_error&) {
    stream->Close();
  }
}

void sendFinalChunk(const ContextPtr& ctx, ChunkQueuePtr stream, types::StreamChunk chunk) {
  startStreamTask(std::move(stream), [ctx, chunk = std::move(chunk)](types::ChunkQueue& q) mutable {
    q.Send(std::move(chunk), ctx);
  });
}

double perSecond(int64_t count, int64_t nanos) {
  if (nanos < 1) nanos = 1;
  return static_cast<double>(count) / (static_cast<double>(nanos) / 1e9);
}

}  // namespace tw::inference
