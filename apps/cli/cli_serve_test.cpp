// `tw serve`: finding and running the server program.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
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

TEST(CliServeTest, RunsTwServerFromPathWithTheWords) {
  TempDir bin, cwd;
  bin.WriteFile("tw-server", fakeServer(0), 0755);
  RunOptions o;
  o.cwd = cwd.Path();
  // A relative PATH entry naming the working directory is never used.
  cwd.WriteFile("tw-server", "#!/bin/sh\necho wrong server\n", 0755);
  o.env["PATH"] = ".:" + bin.Path() + ":/usr/bin:/bin";
  RunResult r = RunTw({"serve", "-config", "a b", ""}, o);
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.out, "Starting Tarnwick Engine Server daemon...\nfake server ran\n");
  EXPECT_EQ(ReadFile(cwd.Path() + "/server-args"), "-config\na b\n\n");
}

TEST(CliServeTest, FailingServerIsReportedAndStillExitsZero) {
  TempDir bin;
  bin.WriteFile("tw-server", fakeServer(2), 0755);
  RunOptions o;
  o.env["PATH"] = bin.Path() + ":/usr/bin:/bin";
  RunResult r = RunTw({"serve"}, o);
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.out,
            "Starting Tarnwick Engine Server daemon...\nfake server ran\n"
            "Error executing tw-server: exit status 2\n");

  bin.WriteFile("tw-server", "#!/bin/sh\nkill -9 $$\n", 0755);
  r = RunTw({"serve"}, o);
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.out,
            "Starting Tarnwick Engine Server daemon...\n"
            "Error executing tw-server: signal: killed\n");
}

TEST(CliServeTest, FallsBackToTheServerBesideTheClient) {
  // A copy of the client in a directory of its own, with or without a tw-server next to it.
  TempDir dir, cwd;
  std::filesystem::copy_file(TwBinary(), dir.Path() + "/tw");
  std::filesystem::permissions(dir.Path() + "/tw", std::filesystem::perms::owner_all);
  RunOptions o;
  o.cwd = cwd.Path();
  o.env["PATH"] = "/usr/bin:/bin";
  o.binary = dir.Path() + "/tw";
  RunResult missing = RunTw({"serve", "x"}, o);
  EXPECT_EQ(missing.exitStatus, 0);
  EXPECT_EQ(missing.out,
            "Starting Tarnwick Engine Server daemon...\n"
            "Error running server: tw-server not found on PATH or beside this executable (" +
                dir.Path() + "/tw-server)\n");

  dir.WriteFile("tw-server", fakeServer(0), 0755);
  RunResult ran = RunTw({"serve", "x", "y"}, o);
  EXPECT_EQ(ran.exitStatus, 0);
  EXPECT_EQ(ran.out, "Starting Tarnwick Engine Server daemon...\nfake server ran\n");
  EXPECT_EQ(ReadFile(cwd.Path() + "/server-args"), "x\ny\n");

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

// `tw serve` started in the background with only PATH and HOME set, its output in files (so
// that nothing `tw` or its server leaves behind holds the test's own output open, which a runner
// such as ctest waits on until its time limit). The destructor kills what is left.
class BackgroundServe {
 public:
  BackgroundServe(const std::string& dir, const std::string& path)
      : out_(dir + "/tw.out"), err_(dir + "/tw.err") {
    auto pid = tw::testing::Spawn(
        {.path = TwBinary(), .args = {"serve"}, .env = {"PATH=" + path, "HOME=" + dir}}, out_,
        err_);
    if (pid) pid_ = *pid;
  }
  ~BackgroundServe() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool ok() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // The exit status once `tw` has ended; -1 when it has not ended within `limit` (it is killed).
  int Wait(std::chrono::seconds limit) {
    auto status = tw::testing::WaitExit(pid_, limit);
    if (!status) return -1;
    reaped_ = true;
    return *status;
  }
  std::string Output() const { return ReadFile(out_); }
  std::string Errors() const { return ReadFile(err_); }

 private:
  std::string out_;
  std::string err_;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// SIGTERM and SIGINT sent to `tw serve` reach its server, and `tw` waits for the server to end.
TEST(CliServeTest, PassesTerminationSignalsToTheServerAndWaits) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    TempDir bin, work;
    const std::string ready = work.Path() + "/ready";
    ASSERT_EQ(::mkfifo(ready.c_str(), 0600), 0);
    // The fake server reports each signal it gets, and takes a moment to shut down.
    bin.WriteFile("tw-server",
                  "#!/bin/sh\n"
                  "d='" +
                      work.Path() +
                      "'\n"
                      "echo $$ > \"$d/pid\"\n"
                      "trap 'echo TERM >> \"$d/got\"; kill $!; sleep 0.2; echo bye; exit 0' TERM\n"
                      "trap 'echo INT >> \"$d/got\"; kill $!; sleep 0.2; echo bye; exit 0' INT\n"
                      "{ echo up > \"$d/ready\"; exec sleep 600; } </dev/null >/dev/null 2>&1 &\n"
                      "wait $!\n",
                  0755);
    BackgroundServe tw(work.Path(), bin.Path() + ":/usr/bin:/bin");
    ASSERT_TRUE(tw.ok());
    ASSERT_EQ(readFifoLine(ready, std::chrono::seconds(20)), std::optional<std::string>("up"))
        << "the server did not start; tw wrote: " << tw.Output() << tw.Errors();
    ASSERT_EQ(::kill(tw.pid(), sig), 0);
    EXPECT_EQ(tw.Wait(std::chrono::seconds(20)), 0) << tw.Errors();
    EXPECT_EQ(ReadFile(work.Path() + "/got"), std::string(sig == SIGTERM ? "TERM" : "INT") + "\n");
    EXPECT_EQ(tw.Output(), "Starting Tarnwick Engine Server daemon...\nbye\n");
    // The server has ended and was reaped: nothing is left running.
    const pid_t server = std::stoi(ReadFile(work.Path() + "/pid"));
    EXPECT_EQ(::kill(server, 0), -1);
  }
}

}  // namespace
}  // namespace tw::cli::testing
