#pragma once
// Finding and running the server program as a child process.

#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace tw::cli {

// The first executable regular file named `name` in the directories of PATH, or nullopt.
// Relative and empty PATH entries are skipped, so a program in the working directory is never
// picked up by accident.
std::optional<std::string> LookPath(const std::string& name);

// The path of an executable `name` in the directory of the running executable
// (/proc/self/exe); fails naming the path looked at when there is none.
Result<std::string> BesideSelf(const std::string& name);

// Runs `path` with `args` as its arguments (argument 0 is the path), sharing this process's
// environment, working directory, standard output and standard error, with standard input on
// /dev/null, and waits for it. SIGINT and SIGTERM sent to this process while the child runs are
// passed on to the child (one coming from the terminal already reached it through the process
// group and is not sent again), and the wait goes on until the child has ended. Fails when it
// cannot be started ("fork/exec <path>: <reason>"), exits with a non-zero status ("exit status
// N") or is ended by a signal ("signal: <name>").
Status RunChild(const std::string& path, const std::vector<std::string>& args);

}  // namespace tw::cli
