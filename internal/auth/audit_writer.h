#pragma once
// AuditWriter: writes audit lines from one thread of its own, in batches, so that a request
// never waits for the audit file or the console.
//
// Append copies a request's console line and file line into the pending batch and returns. A
// line that finds the writer idle is handed to the sinks at once. Lines that arrive while a
// batch is being written show load, and the next batch then gathers: the writer takes it once
// its first line has waited `maxDelay`, or at once when the batch holds `maxBatchBytes`, when
// Flush is called or when the writer is destroyed. A batch that finds nothing waiting behind it
// when it is done returns the writer to committing at once. The sinks get a batch in two calls:
// all its console lines, then all its file lines.
// Lines keep the order of the Append calls that made them and are never split or interleaved
// (a sink receives whole lines only). Destruction writes everything appended before it.
//
// While a batch is being written, at most `maxPendingBytes` may wait behind it; Append then
// waits for the writer, so a stalled disk bounds memory instead of growing it.
//
// Thread-safe.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace tw::auth {

struct AuditWriterOptions {
  std::chrono::milliseconds maxDelay{10};
  size_t maxBatchBytes = 64 * 1024;
  size_t maxPendingBytes = 4 * 1024 * 1024;
  // False gathers every batch for `maxDelay`, idle or not (the reference the benchmark measures
  // the default against).
  bool commitWhenIdle = true;
};

class AuditWriter {
 public:
  // Receives a run of whole lines, each ending with '\n'. Failures are the sink's to ignore.
  using Sink = std::function<void(std::string_view lines)>;

  // An empty `file` sink means console lines only (file lines are dropped).
  AuditWriter(Sink console, Sink file, AuditWriterOptions options = {});
  // Writes what is pending, then stops the writer thread.
  ~AuditWriter();
  AuditWriter(const AuditWriter&) = delete;
  AuditWriter& operator=(const AuditWriter&) = delete;

  // Queues one line for each sink. Either may be empty (nothing for that sink); a non-empty
  // one must end with '\n'.
  void Append(std::string_view consoleLine, std::string_view fileLine);

  // Returns once every line appended before the call has been handed to its sink.
  void Flush();

  // Batches handed to the sinks so far (observable for tests).
  uint64_t Batches() const;

 private:
  void run();

  Sink console_;
  Sink file_;
  AuditWriterOptions options_;

  mutable std::mutex mu_;
  std::condition_variable wake_;  // the writer: a first line, a full batch, a flush or the stop
  std::condition_variable done_;  // Flush and Append callers: a batch was written
  std::string consolePending_;
  std::string filePending_;
  std::chrono::steady_clock::time_point firstPendingAt_;
  uint64_t appended_ = 0;   // lines appended
  uint64_t written_ = 0;    // lines handed to the sinks
  uint64_t flushUpTo_ = 0;  // lines a Flush caller waits for
  uint64_t batches_ = 0;
  bool stopping_ = false;
  std::jthread thread_;  // last: started once everything above is in place
};

// A sink that writes to a file descriptor with one write call per batch (continuing after a
// short write); errors are ignored.
AuditWriter::Sink FdSink(int fd);

}  // namespace tw::auth
