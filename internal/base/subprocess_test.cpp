#include "internal/base/subprocess.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tw::subprocess {
namespace {

// Reads the child's standard output to its end.
std::string ReadAll(files::Fd& fd) {
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fd.get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// Runs `argv` found on the PATH, its standard output captured, and returns what it printed and
// how it ended.
std::pair<std::string, Status> RunCaptured(const std::vector<std::string>& argv,
                                           SpawnOptions options = {}) {
  options.searchPath = true;
  options.stdoutTo = Output::kPipe;
  auto child = Spawn(argv, options);
  if (!child) return {"", Fail(child.error())};
  std::string out = ReadAll(child->stdoutPipe);
  auto raw = Wait(child->pid);
  if (!raw) return {out, Fail(raw.error())};
  return {out, ExitStatus(*raw)};
}

TEST(SubprocessTest, CapturesOutputAndReportsHowTheChildEnded) {
  struct Case {
    std::string script, wantOut, wantError;  // wantError "" for success
  };
  const std::vector<Case> cases = {
      {"echo hello; echo world", "hello\nworld\n", ""},
      {"echo partial; exit 3", "partial\n", "exit status 3"},
      {"kill -TERM $$", "", "signal: terminated"},
      {"kill -KILL $$", "", "signal: killed"},
      // Standard input is the null device: reading it ends at once.
      {"cat; echo after", "after\n", ""},
      // Standard error stays apart from the captured output.
      {"echo to-stderr >&2; echo to-stdout", "to-stdout\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    SpawnOptions options;
    options.stderrTo = Output::kNull;
    auto [out, st] = RunCaptured({"sh", "-c", c.script}, options);
    EXPECT_EQ(out, c.wantOut);
    if (c.wantError.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().message();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message(), c.wantError);
    }
  }
}

TEST(SubprocessTest, AProgramThatCannotStartGivesTheSystemReason) {
  struct Case {
    std::vector<std::string> argv;
    bool searchPath;
  };
  for (const auto& c : std::vector<Case>{{{"tw-no-such-program-on-path"}, true},
                                         {{"/nonexistent/tw-program"}, false}}) {
    SCOPED_TRACE(c.argv[0]);
    SpawnOptions options;
    options.searchPath = c.searchPath;
    auto child = Spawn(c.argv, options);
    ASSERT_FALSE(child.has_value());
    EXPECT_EQ(child.error().message(), "No such file or directory");
  }
}

TEST(SubprocessTest, OwnProcessGroupLetsTheCallerEndTheWholeGroup) {
  SpawnOptions options;
  options.searchPath = true;
  options.ownProcessGroup = true;
  options.stdoutTo = Output::kPipe;
  // The shell starts a grandchild that holds the pipe open; only a signal to the group ends
  // both, so reading to the end below returns only when the group was reached.
  auto child = Spawn({"sh", "-c", "sleep 300 & wait"}, options);
  ASSERT_TRUE(child.has_value()) << child.error().message();
  EXPECT_EQ(::getpgid(child->pid), child->pid);
  ASSERT_EQ(::kill(-child->pid, SIGKILL), 0);
  EXPECT_EQ(ReadAll(child->stdoutPipe), "");
  auto raw = Wait(child->pid);
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(ExitStatus(*raw).error().message(), "signal: killed");
}

// The value of a hexadecimal signal set line ("SigBlk:", "SigIgn:") of /proc/<pid>/status.
uint64_t SignalSet(const std::string& status, const std::string& key) {
  const size_t at = status.find(key + ":\t");
  if (at == std::string::npos) return ~uint64_t{0};
  return std::stoull(status.substr(at + key.size() + 2, 16), nullptr, 16);
}

TEST(SubprocessTest, TheChildGetsTheGivenSignalMaskAndDefaults) {
  constexpr uint64_t kUsr1 = uint64_t{1} << (SIGUSR1 - 1);
  constexpr uint64_t kUsr2 = uint64_t{1} << (SIGUSR2 - 1);
  // Ignored here; an ignored signal stays ignored across exec unless reset to its default.
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGUSR2, &ignore, &old), 0);

  struct Case {
    std::string name;
    bool setMaskAndDefaults;
    uint64_t wantBlocked, wantIgnored;  // the SIGUSR1 and SIGUSR2 bits only
  };
  const std::vector<Case> cases = {
      {"inherited", false, 0, kUsr2},
      {"given", true, kUsr1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SpawnOptions options;
    if (c.setMaskAndDefaults) {
      sigset_t mask, defaults;
      sigemptyset(&mask);
      sigaddset(&mask, SIGUSR1);
      sigemptyset(&defaults);
      sigaddset(&defaults, SIGUSR2);
      options.signalMask = mask;
      options.defaultSignals = defaults;
    }
    // Run directly: a shell may set its own mask.
    auto [out, st] = RunCaptured({"cat", "/proc/self/status"}, options);
    ASSERT_TRUE(st.has_value()) << st.error().message();
    EXPECT_EQ(SignalSet(out, "SigBlk") & (kUsr1 | kUsr2), c.wantBlocked);
    EXPECT_EQ(SignalSet(out, "SigIgn") & (kUsr1 | kUsr2), c.wantIgnored);
  }
  ::sigaction(SIGUSR2, &old, nullptr);
}

}  // namespace
}  // namespace tw::subprocess
