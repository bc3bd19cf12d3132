#pragma once
// ServerProcess: runs the built `tw-server` (or another program of the build) as a child process
// for integration tests.
//
// The child gets a fresh temporary HOME (removed afterwards), TW_HOST=127.0.0.1 and
// TW_PORT=<a free port>, the test's extra environment variables and arguments, and every other
// TW_* variable of the test's own environment removed. Its standard output and error go to
// files, readable at any time. Start() waits (bounded) for the listening line and for the port
// to accept connections. The destructor kills the child (SIGKILL), reaps it and removes the
// temporary HOME. The child is also killed if the thread that started it ends (so start it
// from the test's own thread, not from a short-lived helper thread) or the test process dies.
//
//   auto srv = ServerProcess::Start({.env = {{"TW_API_KEYS", "k1"}}});
//   ASSERT_TRUE(srv) << srv.error().message();
//   auto reply = tw::http::Do({.url = (*srv)->URL("/health")});

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace tw::testing {

struct ProcessOptions {
  std::string program = "tw-server";  // a program in the build directory
  std::vector<std::string> args{};
  std::vector<std::pair<std::string, std::string>> env{};  // added after the defaults
  // Wait for the listening line and a connectable port before returning.
  bool waitListening = true;
  std::chrono::milliseconds startTimeout{10'000};
  // Files to create under the temporary HOME before start: relative path and content.
  std::vector<std::pair<std::string, std::string>> files{};
};

class ServerProcess {
 public:
  static Result<std::unique_ptr<ServerProcess>> Start(ProcessOptions options = {});
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  uint16_t Port() const { return port_; }
  // "http://127.0.0.1:<port><path>"
  std::string URL(std::string_view path = "") const;
  const std::string& Home() const { return home_; }
  pid_t Pid() const { return pid_; }

  // Everything the child has written so far.
  std::string Stdout() const;
  std::string Stderr() const;
  // Waits until the child's standard error contains `text`; false on timeout.
  bool WaitForStderr(std::string_view text, std::chrono::milliseconds timeout) const;

  // Waits for the child to end; its exit status (128+signal when killed), or nothing when the
  // timeout passes first.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout);
  // Sends SIGTERM and waits up to `grace` for the exit status; then SIGKILL (and nothing).
  std::optional<int> Stop(std::chrono::milliseconds grace);

 private:
  ServerProcess() = default;
  pid_t pid_ = -1;
  std::optional<int> exitStatus_;
  uint16_t port_ = 0;
  std::unique_ptr<TempDir> homeDir_;
  std::string home_;
  std::string stdoutPath_;
  std::string stderrPath_;
};

// A test fixture around one running server: Start launches it (failing the test when it does
// not come up) and the fixture stops it at the end of the test.
class ServerTest : public ::testing::Test {
 protected:
  void Start(ProcessOptions options = {});
  std::unique_ptr<ServerProcess> srv_;
};

// Runs a program of the build to completion with `args` (HOME set to a fresh temporary
// directory, every TW_* variable of the test's environment removed), capturing its output;
// bounded by `timeout` (killed after it).
Result<RunResult> RunProgram(const std::string& program, const std::vector<std::string>& args,
                             std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace tw::testing
