/*
 * Starts child processes and collects how they ended and what they wrote. Run and Spawn both open
 * the child's streams first and then go through forkExec, which gives the child a reset signal
 * state and ties its life to the parent. Run drains both streams until they end and only then
 * waits for the exit, since a child blocked on a full pipe would never finish. One deadline covers
 * both phases, and passing it leads to a kill and a final reap. With Spawn, the caller has to reap
 * the child, for instance through WaitExit.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>

extern char** environ;

namespace tw::testing {

namespace {

using Clock = std::chrono::steady_clock;

std::string errnoText(std::string_view what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// Follows the shell's numbering: an exit with 3 gives 3, and death by SIGKILL (9) gives 128 + 9 =
// 137.
int decodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Clamped at zero because poll takes a negative timeout as "wait forever".
std::chrono::milliseconds left(Clock::time_point deadline) {
  return std::max(std::chrono::milliseconds(0),
                  std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
}

// Owns a descriptor; closes it on every exit path.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int Get() const { return fd_; }
  // For calls that store a descriptor through a pointer. The old value is overwritten without
  // being closed, so use it on an empty Fd.
  int* Out() { return &fd_; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Forks and execs `cmd` with the given standard streams. Everything the child needs is prepared
// before fork: after it only system calls run.
Result<pid_t> forkExec(const Command& cmd, int in, int out, int err) {
  // The pointers borrow the strings inside cmd, which must stay unchanged until the fork; the
  // child then has its own copy of that memory.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(cmd.path.c_str()));
  for (const auto& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : cmd.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  // Read before the fork, so that the child has a value to compare its parent with.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return Fail(errnoText("fork"));
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before the prctl call took effect, the death signal would never come. The
    // child then already has another parent, so it ends itself here.
    if (::getppid() != parent) ::_exit(127);
    if (cmd.ownGroup) ::setpgid(0, 0);
    // A clean signal state, whatever the test runner passed down to this process: nothing
    // blocked, default handling of the signals tests send.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    // A duplicate made by dup2 does not inherit close-on-exec, so streams 0 to 2 survive the exec
    // while the originals close.
    if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(127);
    // Happens before execve, so a relative program path is resolved from cwd. Status 126 tells
    // this failure apart from the 127 used for the other setup steps.
    if (!cmd.cwd.empty() && ::chdir(cmd.cwd.c_str()) != 0) ::_exit(126);
    ::execve(cmd.path.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

}  // namespace

std::string BinaryDir() {
  if (const char* dir = std::getenv("TW_BINARY_DIR"); dir && *dir) return dir;
  return TW_DEFAULT_BINARY_DIR;
}

std::vector<std::string> ChildEnvironment(
    const std::vector<std::pair<std::string, std::string>>& set,
    const std::function<bool(std::string_view name)>& drop) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    const size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view name = entry.substr(0, eq);
    if (drop && drop(name)) continue;
    vars[std::string(name)] = std::string(entry.substr(eq + 1));
  }
  // Applied after the filter, so a name that was dropped can come back with a new value. With
  // {"A","1"} and {"A","2"} in set, the child sees A=2.
  for (const auto& [k, v] : set) vars[k] = v;
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

Result<pid_t> Spawn(const Command& cmd, const std::string& outPath, const std::string& errPath) {
  Fd in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  Fd out(::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  Fd err(::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (in.Get() < 0 || out.Get() < 0 || err.Get() < 0) return Fail(errnoText("open"));
  return forkExec(cmd, in.Get(), out.Get(), err.Get());
}

// The child is checked before the deadline, so even a zero timeout reaps one that has already
// ended.
std::optional<int> WaitExit(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // A pidfd becomes readable when the child ends, so the wait needs no polling interval.
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return decodeStatus(status);
    // For example, the pid is not a child of this process or was reaped earlier. Waiting longer
    // would not help, so the answer is -1 rather than "still running".
    if (r < 0 && errno != EINTR) return -1;
    if (Clock::now() >= deadline) return std::nullopt;
    if (pidfd.Get() >= 0) {
      pollfd p{pidfd.Get(), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left(deadline).count()));
    } else {
      // Kernels without pidfd_open: look again shortly.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

Result<RunResult> Run(const RunOptions& options) {
  Fd outRead, outWrite, errRead, errWrite;
  if (options.terminal) {
    // Raw mode, so the bytes arrive unchanged.
    termios raw{};
    ::cfmakeraw(&raw);
    // The first descriptor is the terminal's master side, which the test reads; the second is the
    // side the child writes to.
    if (::openpty(outRead.Out(), outWrite.Out(), nullptr, &raw, nullptr) != 0) {
      return Fail(errnoText("openpty"));
    }
  } else {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return Fail(errnoText("pipe"));
    *outRead.Out() = p[0];
    *outWrite.Out() = p[1];
  }
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return Fail(errnoText("pipe"));
  *errRead.Out() = p[0];
  *errWrite.Out() = p[1];
  Fd in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (in.Get() < 0) return Fail(errnoText("open /dev/null"));

  auto pid = forkExec(options.child, in.Get(), outWrite.Get(), errWrite.Get());
  if (!pid) return Fail(pid.error());
  // The parent must give up its copies of the write ends. While they stay open the streams never
  // report their end, and the loop below would run into the time limit.
  outWrite.Reset();
  errWrite.Reset();

  RunResult res;
  const auto deadline = Clock::now() + options.timeout;
  pollfd fds[2] = {{outRead.Get(), POLLIN, 0}, {errRead.Get(), POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    const auto wait = left(deadline);
    if (wait.count() <= 0) {
      res.timedOut = true;
      break;
    }
    const int n = ::poll(fds, 2, static_cast<int>(wait.count()));
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // POLLHUP can arrive without POLLIN, and only a read then shows the end of the stream.
      // Finished entries have fd -1, which poll ignores.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      const ssize_t r = ::read(fds[i].fd, buf, sizeof(buf));
      if (r <= 0) {
        // End of output (a pseudo-terminal reports EIO once the child side is closed).
        fds[i].fd = -1;
        --open;
      } else {
        (i == 0 ? res.out : res.err).append(buf, static_cast<size_t>(r));
      }
    }
  }
  if (!res.timedOut) {
    // The output is closed; the child may still be ending.
    if (auto status = WaitExit(*pid, left(deadline))) {
      res.exitStatus = *status;
      return res;
    }
    res.timedOut = true;
  }
  ::kill(options.child.ownGroup ? -*pid : *pid, SIGKILL);
  // Reaps the killed child so that no zombie stays behind. Its status is discarded: a timeout is
  // reported as -1, not as 137.
  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
  }
  res.exitStatus = -1;
  return res;
}

}  // namespace tw::testing
