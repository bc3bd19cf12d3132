#include "apps/server/server_flags.h"

#include <string_view>

namespace tw::server {

std::string ServerUsage(const std::string& program) {
  return "Usage of " + program + ":\n  -config string\n    \tPath to tarnwick configuration file\n";
}

FlagOutcome ParseServerFlags(const std::string& program, const std::vector<std::string>& args) {
  ServerFlags flags;
  auto failure = [&](const std::string& text) {
    FlagOutcome out;
    out.exitCode = 2;
    out.message = text + "\n" + ServerUsage(program);
    return out;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-option ("-" included) ends options
    std::string_view name = arg.substr(1);
    if (name[0] == '-') {
      name.remove_prefix(1);
      if (name.empty()) break;  // "--" ends the options
    }
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return failure("bad flag syntax: " + std::string(arg));
    }
    std::optional<std::string_view> value;
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "h" || name == "help") {
      FlagOutcome out;
      out.exitCode = 0;
      out.message = ServerUsage(program);
      return out;
    }
    if (name != "config") {
      return failure("flag provided but not defined: -" + std::string(name));
    }
    if (!value) {
      if (i + 1 >= args.size()) return failure("flag needs an argument: -config");
      value = args[++i];
    }
    flags.configPath = std::string(*value);
  }
  FlagOutcome out;
  out.flags = std::move(flags);
  return out;
}

}  // namespace tw::server
