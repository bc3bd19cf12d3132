/*
 * Runs a program of the build in a temporary home and, for a server, ties the process to an
 * object's lifetime. Start writes the files, picks the port and builds the environment before
 * spawning, then looks for the announcement and tries to connect until the server answers, exits
 * or runs out of time. Once exitStatus_ holds a value, WaitExit and Stop return it without
 * touching the pid again, and the destructor has nothing to stop. The output files lie inside the
 * temporary home, so read them while the object exists.
 */
#include "tests/support/server_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <thread>

#include "tests/support/raw_http.h"

namespace tw::testing {

namespace {

using Clock = std::chrono::steady_clock;

// The child's environment: ours without HOME and TW_*, then `set`.
std::vector<std::string> serverEnv(const std::vector<std::pair<std::string, std::string>>& set) {
  // Settings from the shell that runs the tests would otherwise change how the child behaves.
  return ChildEnvironment(
      set, [](std::string_view name) { return name == "HOME" || name.starts_with("TW_"); });
}

}  // namespace

Result<std::unique_ptr<ServerProcess>> ServerProcess::Start(ProcessOptions options) {
  // Every failure return below destroys this object. Until pid_ is set the destructor signals
  // nothing; afterwards it also stops a child that started but never listened.
  std::unique_ptr<ServerProcess> p(new ServerProcess());
  try {
    p->homeDir_ = std::make_unique<TempDir>();
    p->home_ = p->homeDir_->Path();
    for (const auto& [rel, content] : options.files) p->homeDir_->WriteFile(rel, content);
  } catch (const std::exception& e) {
    return Fail(std::string(e.what()));
  }
  p->port_ = FreePort();
  if (p->port_ == 0) return Fail("no free port");
  p->stdoutPath_ = p->home_ + "/.stdout.txt";
  p->stderrPath_ = p->home_ + "/.stderr.txt";
  std::vector<std::pair<std::string, std::string>> env = {
      {"HOME", p->home_}, {"TW_HOST", "127.0.0.1"}, {"TW_PORT", std::to_string(p->port_)}};
  // The test's entries come last and therefore win in the child. Overriding HOME or TW_PORT there
  // does not change home_ or port_, which Home, URL and the connection check use.
  env.insert(env.end(), options.env.begin(), options.env.end());
  auto pid = Spawn({.path = BinaryDir() + "/" + options.program,
                    .args = options.args,
                    .env = serverEnv(env),
                    .cwd = p->home_},
                   p->stdoutPath_, p->stderrPath_);
  if (!pid) return Fail(pid.error());
  p->pid_ = *pid;
  if (!options.waitListening) return p;

  const auto deadline = Clock::now() + options.startTimeout;
  bool announced = false;
  while (Clock::now() < deadline) {
    // The announcement is required first because the port was released before the spawn: a
    // connection alone could reach another process that took it.
    if (!announced) announced = p->Stdout().find("listening on http://") != std::string::npos;
    if (announced) {
      // Only a probe: the connection closes as soon as conn goes out of scope, without sending a
      // request.
      auto conn = RawConn::Dial(p->port_, std::chrono::milliseconds(200));
      if (conn) return p;
    }
    // Between looks at the output, an early exit ends the wait at once.
    if (auto status = testing::WaitExit(p->pid_, std::chrono::milliseconds(20))) {
      // Recorded before failing, so that the destructor does not try to stop a child that is
      // already reaped.
      p->exitStatus_ = status;
      return Fail("server exited with status " + std::to_string(*status) +
                  " before listening; stderr: " + p->Stderr());
    }
  }
  return Fail("server did not start listening in time; stdout: " + p->Stdout() +
              " stderr: " + p->Stderr());
}

std::optional<int> ServerProcess::Stop(std::chrono::milliseconds grace) {
  // The pid check matters because pid_ starts at -1, and kill with -1 signals every process the
  // user is allowed to signal.
  if (pid_ <= 0 || exitStatus_) return exitStatus_;
  ::kill(pid_, SIGTERM);
  exitStatus_ = testing::WaitExit(pid_, grace);
  if (!exitStatus_) {
    ::kill(pid_, SIGKILL);
    // SIGKILL cannot be caught, so this wait has no time limit. The forced end is reported as
    // nothing, not as 137.
    int raw = 0;
    ::waitpid(pid_, &raw, 0);
    return std::nullopt;
  }
  return exitStatus_;
}

ServerProcess::~ServerProcess() {
  if (pid_ > 0 && !exitStatus_) {
    // A clean stop, so that a sanitizer's exit checks (leaks) run in the server too; a server
    // that does not stop cleanly fails the test that started it.
    // A test may have killed it on purpose (SIGKILL shows as 137): only other endings fail.
    const auto status = Stop(std::chrono::seconds(20));
    // A server still running after the 20 seconds gives no status, which equals neither value, so
    // the test fails and the message shows -1.
    EXPECT_TRUE(status == 0 || status == 128 + SIGKILL)
        << "tw-server did not stop cleanly (" << status.value_or(-1) << "); stderr tail: "
        << Stderr().substr(Stderr().size() > 4000 ? Stderr().size() - 4000 : 0);
  }
}

void ServerTest::Start(ProcessOptions options) {
  auto srv = ServerProcess::Start(std::move(options));
  // A fatal assertion only leaves this function. The calling test goes on with srv_ unchanged
  // unless it checks for the failure itself.
  ASSERT_TRUE(srv) << srv.error().message();
  srv_ = std::move(*srv);
}

std::string ServerProcess::URL(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::string ServerProcess::Stdout() const { return ReadFile(stdoutPath_); }
std::string ServerProcess::Stderr() const { return ReadFile(stderrPath_); }

bool ServerProcess::WaitForStderr(std::string_view text, std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Looks before checking the time, so a zero timeout still gives one look. Each round reads the
    // whole file again.
    if (Stderr().find(text) != std::string::npos) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // polls the output file
  }
}

std::optional<int> ServerProcess::WaitExit(std::chrono::milliseconds timeout) {
  if (exitStatus_) return exitStatus_;
  exitStatus_ = testing::WaitExit(pid_, timeout);
  return exitStatus_;
}

Result<RunResult> RunProgram(const std::string& program, const std::vector<std::string>& args,
                             std::chrono::milliseconds timeout) {
  try {
    // Stays alive until Run has returned, so the program has its home and working directory for
    // the whole run.
    TempDir home;
    return Run({.child = {.path = BinaryDir() + "/" + program,
                          .args = args,
                          .env = serverEnv({{"HOME", home.Path()}}),
                          .cwd = home.Path()},
                .timeout = timeout});
  } catch (const std::exception& e) {
    return Fail(std::string(e.what()));
  }
}

}  // namespace tw::testing
