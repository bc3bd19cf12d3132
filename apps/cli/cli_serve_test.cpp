// `tw serve`: finding and running the server program.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "apps/cli/cli_test_support.h"

namespace tw::cli::testing {
namespace {

// A fake server program that records its arguments and exits with the given status.
std::string fakeServer(int exitStatus) {
  return "#!/bin/sh\n"
         "printf '%s\\n' \"$@\" > \"$PWD/server-args\"\n"
         "read line && echo 'stdin was not empty'\n"
         "echo 'fake server ran'\n"
         "exit " +
         std::to_string(exitStatus) + "\n";
}

std::string readFile(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

TEST(CliServeTest, RunsTwServerFromPathWithTheWords) {
  TempDir bin, cwd;
  bin.WriteFile("tw-server", fakeServer(0), 0755);
  RunOptions o;
  o.cwd = cwd.path();
  // A relative PATH entry naming the working directory is never used.
  cwd.WriteFile("tw-server", "#!/bin/sh\necho wrong server\n", 0755);
  o.env["PATH"] = ".:" + bin.path() + ":/usr/bin:/bin";
  RunResult r = RunTw({"serve", "-config", "a b", ""}, o);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "Starting Tarnwick Engine Server daemon...\nfake server ran\n");
  EXPECT_EQ(readFile(cwd.path() + "/server-args"), "-config\na b\n\n");
}

TEST(CliServeTest, FailingServerIsReportedAndStillExitsZero) {
  TempDir bin;
  bin.WriteFile("tw-server", fakeServer(2), 0755);
  RunOptions o;
  o.env["PATH"] = bin.path() + ":/usr/bin:/bin";
  RunResult r = RunTw({"serve"}, o);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out,
            "Starting Tarnwick Engine Server daemon...\nfake server ran\n"
            "Error executing tw-server: exit status 2\n");

  bin.WriteFile("tw-server", "#!/bin/sh\nkill -9 $$\n", 0755);
  r = RunTw({"serve"}, o);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out,
            "Starting Tarnwick Engine Server daemon...\n"
            "Error executing tw-server: signal: killed\n");
}

TEST(CliServeTest, FallsBackToTheServerBesideTheClient) {
  // A copy of the client in a directory of its own, with or without a tw-server next to it.
  TempDir dir, cwd;
  std::filesystem::copy_file(TwBinary(), dir.path() + "/tw");
  std::filesystem::permissions(dir.path() + "/tw", std::filesystem::perms::owner_all);
  RunOptions o;
  o.cwd = cwd.path();
  o.env["PATH"] = "/usr/bin:/bin";
  o.binary = dir.path() + "/tw";
  RunResult missing = RunTw({"serve", "x"}, o);
  EXPECT_EQ(missing.exitCode, 0);
  EXPECT_EQ(missing.out,
            "Starting Tarnwick Engine Server daemon...\n"
            "Error running server: tw-server not found on PATH or beside this executable (" +
                dir.path() + "/tw-server)\n");

  dir.WriteFile("tw-server", fakeServer(0), 0755);
  RunResult ran = RunTw({"serve", "x", "y"}, o);
  EXPECT_EQ(ran.exitCode, 0);
  EXPECT_EQ(ran.out, "Starting Tarnwick Engine Server daemon...\nfake server ran\n");
  EXPECT_EQ(readFile(cwd.path() + "/server-args"), "x\ny\n");

  dir.WriteFile("tw-server", fakeServer(3), 0755);
  RunResult failed = RunTw({"serve"}, o);
  EXPECT_EQ(failed.out,
            "Starting Tarnwick Engine Server daemon...\nfake server ran\n"
            "Error running server: exit status 3\n");
}

// The first line written to the FIFO at `path`, or nullopt when none arrives within `limit`.
// The FIFO is opened without blocking, so a writer that never comes cannot hang the test.
std::optional<std::string> readFifoLine(const std::string& path, std::chrono::seconds limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string text;
  bool seenWriter = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buf[256];
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n > 0) {
      seenWriter = true;
      text.append(buf, static_cast<size_t>(n));
      if (text.find('\n') != std::string::npos) break;
    } else if (n == 0) {
      // End of file: the writer has closed (a FIFO is only reported readable once one opened).
      if (seenWriter || (p.revents & POLLHUP)) {
        seenWriter = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } else if (errno != EAGAIN && errno != EINTR) {
      break;
    }
  }
  ::close(fd);
  if (!seenWriter) return std::nullopt;
  return text.substr(0, text.find('\n'));
}

// `tw serve` started in the background, its output in a file. The destructor kills what is left.
class BackgroundServe {
 public:
  BackgroundServe(const std::string& dir, const std::string& path)
      : out_(dir + "/tw.out"), err_(dir + "/tw.err") {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Standard error goes to a file too: nothing `tw` or its server leaves behind may hold the
    // test's own output open, which a runner such as ctest waits on until its time limit.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // `tw` starts with nothing blocked and default handling of SIGINT and SIGTERM, whatever the
    // test runner passed down to this process.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    const std::string bin = TwBinary();
    const std::string pathVar = "PATH=" + path;
    const std::string home = "HOME=" + dir;
    char* argv[] = {const_cast<char*>(bin.c_str()), const_cast<char*>("serve"), nullptr};
    char* envp[] = {const_cast<char*>(pathVar.c_str()), const_cast<char*>(home.c_str()), nullptr};
    ok_ = posix_spawn(&pid_, bin.c_str(), &actions, &attr, argv, envp) == 0;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  ~BackgroundServe() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool ok() const { return ok_; }
  pid_t pid() const { return pid_; }
  // The exit status once `tw` has ended; -1 when it has not ended within `limit`.
  int Wait(std::chrono::seconds limit) {
    std::atomic<bool> done{false};
    std::jthread watchdog([&](std::stop_token st) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      if (!cv.wait_for(lock, st, limit, [] { return false; }) && !done) ::kill(pid_, SIGKILL);
    });
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    done = true;
    watchdog.request_stop();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string Output() const { return readFile(out_); }
  std::string Errors() const { return readFile(err_); }

 private:
  std::string out_;
  std::string err_;
  pid_t pid_ = -1;
  bool ok_ = false;
  bool reaped_ = false;
};

// SIGTERM and SIGINT sent to `tw serve` reach its server, and `tw` waits for the server to end.
TEST(CliServeTest, PassesTerminationSignalsToTheServerAndWaits) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    TempDir bin, work;
    const std::string ready = work.path() + "/ready";
    ASSERT_EQ(::mkfifo(ready.c_str(), 0600), 0);
    // The fake server reports each signal it gets, and takes a moment to shut down.
    bin.WriteFile("tw-server",
                  "#!/bin/sh\n"
                  "d='" +
                      work.path() +
                      "'\n"
                      "echo $$ > \"$d/pid\"\n"
                      "trap 'echo TERM >> \"$d/got\"; kill $!; sleep 0.2; echo bye; exit 0' TERM\n"
                      "trap 'echo INT >> \"$d/got\"; kill $!; sleep 0.2; echo bye; exit 0' INT\n"
                      "{ echo up > \"$d/ready\"; exec sleep 600; } </dev/null >/dev/null 2>&1 &\n"
                      "wait $!\n",
                  0755);
    BackgroundServe tw(work.path(), bin.path() + ":/usr/bin:/bin");
    ASSERT_TRUE(tw.ok());
    ASSERT_EQ(readFifoLine(ready, std::chrono::seconds(20)), std::optional<std::string>("up"))
        << "the server did not start; tw wrote: " << tw.Output() << tw.Errors();
    ASSERT_EQ(::kill(tw.pid(), sig), 0);
    EXPECT_EQ(tw.Wait(std::chrono::seconds(20)), 0) << tw.Errors();
    EXPECT_EQ(readFile(work.path() + "/got"), std::string(sig == SIGTERM ? "TERM" : "INT") + "\n");
    EXPECT_EQ(tw.Output(), "Starting Tarnwick Engine Server daemon...\nbye\n");
    // The server has ended and was reaped: nothing is left running.
    const pid_t server = std::stoi(readFile(work.path() + "/pid"));
    EXPECT_EQ(::kill(server, 0), -1);
  }
}

}  // namespace
}  // namespace tw::cli::testing
