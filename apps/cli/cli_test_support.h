#pragma once
// Test support for the client's end-to-end tests: running the built `tw` as a subprocess in a
// temporary working directory and HOME, on top of the shared test-support library (fake HTTP
// server, temporary directories, child processes).

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "tests/support/fake_upstream.h"
#include "tests/support/process.h"
#include "tests/support/raw_http.h"
#include "tests/support/temp_dir.h"

namespace tw::cli::testing {

using tw::testing::CannedReply;
using tw::testing::FakeUpstream;
using tw::testing::FreePort;
using tw::testing::JsonReply;
using tw::testing::ReadFile;
using tw::testing::Request;
using tw::testing::RunResult;
using tw::testing::TempDir;
using tw::testing::UnusedURL;

struct RunOptions {
  std::map<std::string, std::string> env;  // variables set for the child
  std::vector<std::string> unsetEnv;       // variables removed from the child's environment
  std::string binary;                      // default: TwBinary()
  std::string cwd;                         // default: a fresh temp dir
  std::string home;                        // default: a fresh temp dir
  std::chrono::milliseconds timeout{20000};
  bool terminal = false;  // standard output on a pseudo-terminal instead of a pipe
};

// The built client: BinaryDir()/tw.
std::string TwBinary();

// Runs `tw args...` with stdin on /dev/null, capturing both output streams, in a process group
// of its own (killed whole after the time limit). TARNWICK_HOST and TARNWICK_CLOUD_HOST point at
// a closed local port unless `opts.env` sets them, so no test reaches a real server by accident;
// TARNWICK_API_KEY is unset unless `opts.env` sets it. A run that cannot start fails the test.
RunResult RunTw(const std::vector<std::string>& args, const RunOptions& opts = {});

}  // namespace tw::cli::testing
