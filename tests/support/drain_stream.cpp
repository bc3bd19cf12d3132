/*
 * Collects chunks under one deadline for the whole stream, then asks the queue whether closure or
 * the timeout ended the loop.
 */
#include "tests/support/drain_stream.h"

#include "internal/base/context.h"

namespace tw::testing {

Drained DrainStream(types::ChunkQueue& q, std::chrono::milliseconds limit) {
  Drained out;
  ContextPtr ctx = Context::WithTimeout(Context::Background(), limit);
  while (auto chunk = q.Receive(ctx)) out.chunks.push_back(std::move(*chunk));
  out.closed = q.Drained();
  return out;
}

}  // namespace tw::testing
