#pragma once
// Reading a driver's or the engine's chunk stream to its end in tests, bounded in time.

#include <chrono>
#include <vector>

#include "pkg/types/records.h"

namespace tw::testing {

struct Drained {
  std::vector<types::StreamChunk> chunks;
  bool closed = false;  // the producer closed the stream within the time limit
};

// Receives chunks until the stream is closed and drained, or `limit` passes.
Drained DrainStream(types::ChunkQueue& q,
                    std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace tw::testing
