#include "apps/cli/process.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "internal/base/subprocess.h"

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

  // The child starts with this process's original mask and default handling of the two
  // signals, so it can act on them itself.
  subprocess::SpawnOptions options;
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  options.defaultSignals = defaults;
  options.signalMask = old;
  std::vector<std::string> argv{path};
  argv.insert(argv.end(), args.begin(), args.end());
  auto child = subprocess::Spawn(argv, options);
  if (!child) return Fail(Error::Wrap("fork/exec " + path, child.error()));
  const pid_t pid = child->pid;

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
  return subprocess::ExitStatus(status);
}

}  // namespace tw::cli
