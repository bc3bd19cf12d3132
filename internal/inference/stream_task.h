#pragma once
// Helpers shared by the drivers for writing streams: word splitting and the chunk-writing task.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/inference/backend.h"
#include "pkg/types/records.h"

namespace tw::inference {

// The words of `text`, split at runs of white space (ASCII white space and the Unicode
// White_Space characters, encoded as UTF-8). Leading and trailing white space gives no empty word.
std::vector<std::string> splitWords(std::string_view text);

// Runs `task` beside the caller on its own thread and closes `stream` when the task ends, on every
// path (also when the thread cannot be started, or the task throws). The thread holds its own
// reference to `stream`; `task` must own everything else it uses (copies, not references into the
// caller's frame or into the driver).
void startStreamTask(ChunkQueuePtr stream, std::function<void(types::ChunkQueue&)> task);

// Starts a task that sends the one chunk `chunk` (waiting for room unless `ctx` ends first) and
// then closes `stream`.
void sendFinalChunk(const ContextPtr& ctx, ChunkQueuePtr stream, types::StreamChunk chunk);

// Tokens per second for `count` units over `nanos` nanoseconds. A duration below one nanosecond
// (a clock that did not advance) counts as one nanosecond, so the figure stays finite.
double perSecond(int64_t count, int64_t nanos);

}  // namespace tw::inference
