#pragma once
// The command line of tw-server: `tw-server [-config <path>]`. The option is written
// "-config <path>" or "-config=<path>", with one dash or two; the argument after a separate
// "-config" is its value even when it starts with a dash, and a repeated option keeps its last
// value. "-h" or "-help" (one dash or two) prints the usage and ends with status 0. An undefined
// option, "-config" with nothing after it, or a name that starts with a third dash or with "="
// prints an error and the usage and ends with status 2. The first argument that is not an
// option ("-" included), or "--", ends the options; everything after it is ignored.

#include <optional>
#include <string>
#include <vector>

namespace tw::server {

struct ServerFlags {
  std::string configPath;  // "" when not given
};

struct FlagOutcome {
  std::optional<ServerFlags> flags;  // set when start-up goes on
  int exitCode = 0;                  // the status to end with when `flags` is empty
  std::string message;               // what to print on standard error before ending
};

FlagOutcome ParseServerFlags(const std::string& program, const std::vector<std::string>& args);

// "Usage of <program>:\n  -config string\n    \tPath to tarnwick configuration file\n"
std::string ServerUsage(const std::string& program);

}  // namespace tw::server
