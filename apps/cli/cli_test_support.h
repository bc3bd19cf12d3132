#pragma once
// Test support for the client's end-to-end tests: running the built `tw` as a subprocess in a
// temporary working directory and HOME, and a small recording HTTP server on 127.0.0.1.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tw::cli::testing {

// A directory under the system temp dir, removed with its content on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes `content` to path()/name with the given mode and returns the full path.
  std::string WriteFile(const std::string& name, const std::string& content, unsigned mode = 0644);

 private:
  std::string path_;
};

struct RunResult {
  int exitCode = -1;  // -1 when killed by the time limit or a signal
  std::string out;
  std::string err;
};

struct RunOptions {
  std::map<std::string, std::string> env;  // variables set for the child
  std::vector<std::string> unsetEnv;       // variables removed from the child's environment
  std::string binary;                      // default: TwBinary()
  std::string cwd;                         // default: a fresh temp dir
  std::string home;                        // default: a fresh temp dir
  std::chrono::milliseconds timeout{20000};
  bool terminal = false;  // standard output on a pseudo-terminal instead of a pipe
};

// The built client: $TW_BINARY_DIR/tw.
std::string TwBinary();

// Runs `tw args...` with stdin on /dev/null, capturing both output streams. TARNWICK_HOST and
// TARNWICK_CLOUD_HOST point at a closed local port unless `opts.env` sets them, so no test
// reaches a real server by accident; TARNWICK_API_KEY is unset unless `opts.env` sets it.
RunResult RunTw(const std::vector<std::string>& args, const RunOptions& opts = {});

// A local port on which nothing listens (bound and closed again).
int ClosedPort();

struct RecordedRequest {
  std::string method;
  std::string target;                          // path and query as sent
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  // Written one after the other with `pause` in between, each flushed (for event streams).
  std::vector<std::string> pieces;
  std::chrono::milliseconds pause{0};
  // When false, no Content-Length is sent and the connection is closed after the pieces.
  bool contentLength = true;
};

Reply JsonReply(int status, std::string body);

// An HTTP/1.1 server on 127.0.0.1 with an ephemeral port, serving one request per connection on
// its own thread. Every request is recorded; the handler crafts the reply. Stops on destruction.
class FakeHttpServer {
 public:
  explicit FakeHttpServer(std::function<Reply(const RecordedRequest&)> handler);
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<RecordedRequest> requests() const;

 private:
  void serve();
  void handle(int fd);

  std::function<Reply(const RecordedRequest&)> handler_;
  int listenFd_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<RecordedRequest> requests_;
  std::thread thread_;
  bool stop_ = false;
};

}  // namespace tw::cli::testing
