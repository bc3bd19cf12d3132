/*
 * Runs the client binary as a child process whose environment is built in layers: closed-port
 * hosts and a HOME first, then the caller's variables, then removals. The finished environment
 * goes to the shared process runner, and its result comes back by value.
 */
#include "apps/cli/cli_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tw::cli::testing {

std::string TwBinary() { return tw::testing::BinaryDir() + "/tw"; }

RunResult RunTw(const std::vector<std::string>& args, const RunOptions& opts) {
  TempDir cwd, home;
  const std::string closed = UnusedURL();
  // A key in the developer's shell must not change what is sent.
  std::vector<std::pair<std::string, std::string>> set = {
      {"TARNWICK_HOST", closed},
      {"TARNWICK_CLOUD_HOST", closed},
      {"HOME", opts.home.empty() ? home.Path() : opts.home}};
  // Appended after the defaults, so a TARNWICK_HOST in opts.env is the later of two pairs.
  set.insert(set.end(), opts.env.begin(), opts.env.end());
  auto env = tw::testing::ChildEnvironment(set, [&](std::string_view name) {
    return name == "TARNWICK_API_KEY" && !opts.env.contains("TARNWICK_API_KEY");
  });
  // Runs last, so it can also drop defaults and opts.env entries. The "=" keeps "HOME" from
  // matching "HOMEDIR=x".
  std::erase_if(env, [&](const std::string& entry) {
    return std::ranges::any_of(opts.unsetEnv,
                               [&](const std::string& k) { return entry.starts_with(k + "="); });
  });
  auto r = tw::testing::Run({.child = {.path = opts.binary.empty() ? TwBinary() : opts.binary,
                                       .args = args,
                                       .env = std::move(env),
                                       .cwd = opts.cwd.empty() ? cwd.Path() : opts.cwd,
                                       .ownGroup = true},
                             .timeout = opts.timeout,
                             .terminal = opts.terminal});
  EXPECT_TRUE(r) << r.error().message();
  // EXPECT_TRUE doesn't stop the test, so a failed start still needs a value to return.
  return r ? *r : RunResult{};
}

}  // namespace tw::cli::testing
