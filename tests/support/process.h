#pragma once
// Child processes for tests: one fork/exec path for every program a test runs, either to
// completion with its output captured (Run) or in the background with its output in files
// (Spawn, used by ServerProcess).
//
//   auto r = Run({.child = {.path = BinaryDir() + "/tw", .args = {"version"},
//                           .env = ChildEnvironment({})}});
//   ASSERT_TRUE(r) << r.error().message();
//   EXPECT_EQ(r->exitStatus, 0);
//
// Every child has standard input on /dev/null, is killed (SIGKILL) when the thread that started
// it ends or the test process dies, and every wait is bounded by a time limit.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace tw::testing {

// The directory of the built programs: $TW_BINARY_DIR, else the build directory the tests were
// compiled in.
std::string BinaryDir();

// The environment of this process with the variables for which `drop` answers true removed,
// then `set` applied (later entries win), as "NAME=value" entries.
std::vector<std::string> ChildEnvironment(
    const std::vector<std::pair<std::string, std::string>>& set,
    const std::function<bool(std::string_view name)>& drop = nullptr);

struct Command {
  std::string path{};  // the program file
  std::vector<std::string> args{};
  std::vector<std::string> env{};  // the whole environment, "NAME=value"
  std::string cwd{};               // empty: the test's own
  // A process group of its own, so that a timed-out child and its children end together.
  bool ownGroup = false;
};

// Starts a child with standard output and error appended to the files at `outPath` and
// `errPath` (created or truncated).
Result<pid_t> Spawn(const Command& cmd, const std::string& outPath, const std::string& errPath);

// The exit status of `pid` once it ends (128+signal when a signal ended it), or nothing when
// `timeout` passes first; the child is reaped only in the first case.
std::optional<int> WaitExit(pid_t pid, std::chrono::milliseconds timeout);

struct RunOptions {
  Command child{};
  std::chrono::milliseconds timeout{20'000};
  // Standard output on a pseudo-terminal in raw mode instead of a pipe.
  bool terminal = false;
};

struct RunResult {
  int exitStatus = -1;  // 128+signal when a signal ended it; -1 when the time limit did
  bool timedOut = false;
  std::string out;
  std::string err;
};

// Runs a child to completion, capturing both output streams. After `timeout` the child's whole
// process group (or the child alone) is killed and the result says so.
Result<RunResult> Run(const RunOptions& options);

}  // namespace tw::testing
