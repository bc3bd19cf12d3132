#pragma once
// Test helpers of the driver tests.
//
// FakeUpstream: a minimal HTTP/1.1 server on 127.0.0.1 for driver tests: it records each request
// and answers with a canned reply. One connection at a time, "Connection: close" on every reply;
// every wait is bounded so a test never hangs.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "pkg/types/records.h"

namespace tw::inference::testing {

struct Drained {
  std::vector<types::StreamChunk> chunks;
  bool closed = false;  // the producer closed the stream within the time limit
};

// Receives chunks until the stream is closed and drained, or `limit` passes.
Drained DrainStream(types::ChunkQueue& q,
                    std::chrono::milliseconds limit = std::chrono::seconds(5));

struct RecordedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // First value of the named header (case-insensitive), or "" when absent.
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
};

struct CannedReply {
  CannedReply(int status = 200, std::string body = "",
              std::chrono::milliseconds delay = std::chrono::milliseconds(0), std::string raw = "")
      : status(status), body(std::move(body)), delay(delay), raw(std::move(raw)) {}

  int status;
  std::string body;
  // Wait this long before answering (cut short when the server stops).
  std::chrono::milliseconds delay;
  // When set, these bytes are written instead of a well-formed reply (for broken replies).
  std::string raw;
};

class FakeUpstream {
 public:
  FakeUpstream();
  ~FakeUpstream();
  FakeUpstream(const FakeUpstream&) = delete;
  FakeUpstream& operator=(const FakeUpstream&) = delete;

  // "http://127.0.0.1:<port>"
  std::string BaseURL() const;
  void SetReply(CannedReply reply);
  std::vector<RecordedRequest> Requests() const;

 private:
  void serve();
  void handle(int fd);

  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::condition_variable stopCv_;
  CannedReply reply_;
  std::vector<RecordedRequest> requests_;
  std::thread thread_;
};

// A 127.0.0.1 URL on which nothing listens (a port that was just free).
std::string UnreachableURL();

}  // namespace tw::inference::testing
