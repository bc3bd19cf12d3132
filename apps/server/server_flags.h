#pragma once
// The command line of tw-server: `tw-server [-config <path>]`, parsed like the platform's
// standard flag parser: "-config <path>", "-config=<path>", and the same with a double dash;
// "-h"/"-help" print the usage and end with status 0; an undefined option prints an error and
// the usage and ends with status 2; the first argument that is not an option, or "--", ends the
// options and everything after it is ignored.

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
