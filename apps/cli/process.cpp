#include "apps/cli/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>

extern char** environ;

namespace tw::cli {
namespace {

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<std::string> LookPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string dirs(path);
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t colon = dirs.find(':', start);
    std::string dir =
        dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate = dir + "/" + name;
      if (isExecutableFile(candidate)) return candidate;
    }
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return std::nullopt;
}

Result<std::string> BesideSelf(const std::string& name) {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0)
    return Fail(std::string("cannot locate the running executable: ") + std::strerror(errno));
  std::string self(buf, static_cast<size_t>(n));
  std::string candidate = self.substr(0, self.rfind('/') + 1) + name;
  if (!isExecutableFile(candidate)) {
    return Fail(name + " not found on PATH or beside this executable (" + candidate + ")");
  }
  return candidate;
}

Status RunChild(const std::string& path, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // SIGINT and SIGTERM are taken synchronously below, so they reach the child instead of
  // ending this process with the child left running. Blocked before the spawn, so none is lost.
  sigset_t forwarded, old;
  sigemptyset(&forwarded);
  sigaddset(&forwarded, SIGINT);
  sigaddset(&forwarded, SIGTERM);
  sigaddset(&forwarded, SIGCHLD);
  sigprocmask(SIG_BLOCK, &forwarded, &old);
  struct MaskRestorer {
    sigset_t mask;
    ~MaskRestorer() { sigprocmask(SIG_SETMASK, &mask, nullptr); }
  } restore{old};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // The child starts with this process's original mask and default handling of the two
  // signals, so it can act on them itself.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &old);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Fail("fork/exec " + path + ": " + std::strerror(rc));

  int status = 0;
  for (;;) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return Fail(std::string("wait: ") + std::strerror(errno));
    // SIGCHLD wakes this wait when the child ends; the timeout only bounds a missed wake-up.
    const timespec tick{0, 200'000'000};
    siginfo_t info{};
    const int sig = sigtimedwait(&forwarded, &info, &tick);
    // A signal from the terminal reaches the child already (same process group); only one
    // sent to this process alone is passed on, so the child never gets it twice.
    if ((sig == SIGINT || sig == SIGTERM) && info.si_code != SI_KERNEL) kill(pid, sig);
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return Fail("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    const char* sig = strsignal(WTERMSIG(status));
    std::string text = sig ? sig : ("signal " + std::to_string(WTERMSIG(status)));
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return Fail("signal: " + text);
  }
  return Fail("child ended abnormally");
}

}  // namespace tw::cli
