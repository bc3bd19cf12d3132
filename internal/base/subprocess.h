#pragma once
// Starting a program as a child process without a shell, and reaping it.
//
// Spawn holds the posix_spawn set-up every caller needs (argument vector, where the standard
// streams go, process group, signal dispositions); what happens while the child runs (reading
// its output against a deadline, passing signals on) stays with the caller, which then calls
// Wait. Thread safety: Spawn and Wait may be called from any thread; a Child is owned by one.

#include <signal.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/files.h"

namespace tw::subprocess {

// Where a standard output or error stream of the child goes.
enum class Output {
  kInherit,  // this process's stream
  kNull,     // the null device
  kPipe,     // a pipe whose read end the Child holds (standard output only)
};

struct SpawnOptions {
  // Look the program up on the PATH of the environment (otherwise argv[0] is the path).
  bool searchPath = false;
  Output stdoutTo = Output::kInherit;
  Output stderrTo = Output::kInherit;
  // Put the child in a process group of its own, so the caller can signal the whole group.
  bool ownProcessGroup = false;
  // Signals the child handles by default even where this process catches them.
  std::optional<sigset_t> defaultSignals;
  // The child's signal mask (otherwise this thread's mask at the time of the spawn).
  std::optional<sigset_t> signalMask;
};

// A started child. Standard input is always the null device.
struct Child {
  pid_t pid = -1;
  files::Fd stdoutPipe;  // read end, with Output::kPipe
};

// Starts `argv` (argv[0] is the program) with this process's environment and working directory.
// Fails when the program cannot be started; the error's text is the system's reason alone, for
// the caller to put in context.
Result<Child> Spawn(const std::vector<std::string>& argv, const SpawnOptions& options);

// Waits for `pid` to end and returns its raw wait status; an interrupted wait is resumed. Fails
// with "wait: <reason>".
Result<int> Wait(pid_t pid);

// The outcome of a raw wait status as the client and the server report it: success for exit
// status 0, "exit status N" for another status, "signal: <name>" (lower case) for a child ended
// by a signal, "child ended abnormally" otherwise.
Status ExitStatus(int rawStatus);

}  // namespace tw::subprocess
