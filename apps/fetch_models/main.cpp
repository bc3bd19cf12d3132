// tw-fetch-models: fetches models from the hub into the server's model folder before the server
// starts, each skipped when the catalogue already has it. Without references it fetches the
// default chat and embedding models. A model that cannot be fetched (the hub unreachable, say)
// is a warning: the program still exits 0, so that `make serve` goes on to start the server.
//
//   tw-fetch-models [-config <file>] [hf.co/<org>/<repo>[:<type>] ...]

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "internal/config/config.h"
#include "internal/hub/pull_defaults.h"

int main(int argc, char** argv) {
  using namespace tw;
  std::string configPath;
  std::vector<std::string> references;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "-config" || arg == "--config") && i + 1 < argc) {
      configPath = argv[++i];
    } else if (!arg.empty() && arg[0] == '-') {
      std::fputs("Usage: tw-fetch-models [-config <file>] [hf.co/<org>/<repo>[:<type>] ...]\n",
                 stderr);
      return 2;
    } else {
      references.push_back(arg);
    }
  }
  if (references.empty()) {
    references = {std::string(hub::kDefaultChatReference),
                  std::string(hub::kDefaultEmbeddingReference)};
  }
  auto say = [](const std::string& line) {
    std::fprintf(stdout, "[MODELS] %s\n", line.c_str());
    std::fflush(stdout);
  };
  auto cfg = config::LoadConfig(configPath);
  if (!cfg) {
    say("warning: " + cfg.error().message() + "; no model fetched");
    return 0;
  }
  auto store = storage::NewModelStore(
      (*cfg)->ModelDir, {.maxConcurrent = 1,
                         .stallTimeout = std::chrono::seconds((*cfg)->PullStallTimeoutSeconds),
                         .maxBytes = (*cfg)->PullMaxBytes});
  if (!store) {
    say("warning: " + store.error().message() + "; no model fetched");
    return 0;
  }
  const hub::HubClient client(hub::HubConfigFromEnv());
  hub::EnsureModels(client, **store, references, say);
  return 0;
}
