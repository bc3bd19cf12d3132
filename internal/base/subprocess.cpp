/*
 * Spawn turns the options into posix_spawn file actions and attributes, and returns the child's
 * pid with the pipe's read end if one was asked for. The caller later hands the pid to Wait and
 * the raw status to ExitStatus. Child does not reap anything itself, so a successful Spawn needs a
 * matching Wait, or the ended child stays a zombie.
 */
#include "internal/base/subprocess.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/base/ascii.h"

extern char** environ;

namespace tw::subprocess {
namespace {

// Releases the posix_spawn attribute objects on every exit path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  int initError = 0;
  bool actionsMade = false;
  bool attrMade = false;

  // The attributes are initialized only after the file actions succeed, and the two flags record
  // which of them the destructor has to destroy.
  SpawnSetup() {
    initError = posix_spawn_file_actions_init(&actions);
    actionsMade = initError == 0;
    if (initError == 0) initError = posix_spawnattr_init(&attr);
    attrMade = actionsMade && initError == 0;
  }
  ~SpawnSetup() {
    if (actionsMade) posix_spawn_file_actions_destroy(&actions);
    if (attrMade) posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

Result<Child> Spawn(const std::vector<std::string>& argv, const SpawnOptions& options) {
  if (argv.empty()) return Fail(std::strerror(EINVAL));
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  // The pointers refer to the caller's strings, which outlive the spawn call; the cast only
  // satisfies its signature.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  SpawnSetup s;
  if (s.initError != 0) return Fail(std::strerror(s.initError));

  Child child;
  files::Fd writeEnd;
  if (options.stdoutTo == Output::kPipe) {
    int fds[2];
    // Close-on-exec keeps both ends out of other programs started meanwhile; a stray write end
    // there would hold back end of file from the reader. The dup2 below gives the child a standard
    // output without that flag.
    if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(std::strerror(errno));
    child.stdoutPipe = files::Fd(fds[0]);
    writeEnd = files::Fd(fds[1]);
  }
  posix_spawn_file_actions_addopen(&s.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (options.stdoutTo == Output::kPipe) {
    posix_spawn_file_actions_adddup2(&s.actions, writeEnd.get(), STDOUT_FILENO);
  } else if (options.stdoutTo == Output::kNull) {
    posix_spawn_file_actions_addopen(&s.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  if (options.stderrTo == Output::kNull) {
    posix_spawn_file_actions_addopen(&s.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }

  short flags = 0;
  if (options.ownProcessGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 means a new group whose ID is the child's own pid, so the caller can signal it as
    // -pid.
    posix_spawnattr_setpgroup(&s.attr, 0);
  }
  if (options.defaultSignals) {
    flags |= POSIX_SPAWN_SETSIGDEF;
    posix_spawnattr_setsigdefault(&s.attr, &*options.defaultSignals);
  }
  if (options.signalMask) {
    flags |= POSIX_SPAWN_SETSIGMASK;
    posix_spawnattr_setsigmask(&s.attr, &*options.signalMask);
  }
  // Attribute values take effect only when their flag is set here.
  posix_spawnattr_setflags(&s.attr, flags);

  const int rc = options.searchPath
                     ? posix_spawnp(&child.pid, args[0], &s.actions, &s.attr, args.data(), environ)
                     : posix_spawn(&child.pid, args[0], &s.actions, &s.attr, args.data(), environ);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) return Fail(std::strerror(rc));
  return child;
}

Result<int> Wait(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Fail(std::string("wait: ") + std::strerror(errno));
  }
  return status;
}

Status ExitStatus(int rawStatus) {
  // On Linux, raw status 768 gives "exit status 3", and raw status 15 gives "signal: terminated".
  if (WIFEXITED(rawStatus)) {
    if (WEXITSTATUS(rawStatus) == 0) return {};
    return Fail("exit status " + std::to_string(WEXITSTATUS(rawStatus)));
  }
  if (WIFSIGNALED(rawStatus)) {
    const char* name = ::strsignal(WTERMSIG(rawStatus));
    std::string text = name ? name : ("signal " + std::to_string(WTERMSIG(rawStatus)));
    for (auto& c : text) c = ascii::ToLower(c);
    return Fail("signal: " + text);
  }
  return Fail("child ended abnormally");
}

}  // namespace tw::subprocess
