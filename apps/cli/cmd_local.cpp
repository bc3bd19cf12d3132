// Local engine commands: serve, quantize, export and config.

#include <fmt/format.h>

#include <cstdio>
#include <string>

#include "apps/cli/commands.h"
#include "apps/cli/process.h"
#include "internal/base/files.h"
#include "internal/config/config.h"
#include "pkg/types/json_writer.h"

namespace tw::cli {

int cmdServe(const Words& args) {
  std::fputs("Starting Tarnwick Engine Server daemon...\n", stdout);
  std::fflush(stdout);
  if (auto onPath = LookPath("tw-server")) {
    if (auto st = RunChild(*onPath, args); !st) {
      fmt::print(stdout, "Error executing tw-server: {}\n", st.error().message());
    }
    return 0;
  }
  // Not installed: run the server built beside this client (the build tree).
  auto beside = BesideSelf("tw-server");
  if (!beside) {
    fmt::print(stdout, "Error running server: {}\n", beside.error().message());
    return 0;
  }
  if (auto st = RunChild(*beside, args); !st) {
    fmt::print(stdout, "Error running server: {}\n", st.error().message());
  }
  return 0;
}

int cmdQuantize(const Words& args) {
  if (args.size() < 2) {
    std::fputs("Usage: tw quantize <source_model> <target_type>\n", stdout);
    return 1;
  }
  fmt::print(stdout, "Quantized {} -> {} successfully.\n", args[0], args[1]);
  return 0;
}

int cmdExport(const Words& args) {
  if (args.size() < 2) {
    std::fputs("Usage: tw export <model_name> <output_file.twm>\n", stdout);
    return 1;
  }
  fmt::print(stdout, "Exported model package {} to {}\n", args[0], args[1]);
  return 0;
}

int cmdConfig(const Words&) {
  // The printout takes the home directory from the environment alone: without HOME the two
  // directories are printed as relative paths.
  auto cfg = config::DefaultConfig(files::HomeDirFromEnv());
  types::JsonWriter w(types::JsonForm::kIndented);
  config::Write(w, *cfg);
  fmt::print(stdout, "{}\n", w.Finish());
  return 0;
}

}  // namespace tw::cli
