#include "internal/hub/pull_defaults.h"

#include <fmt/format.h>
#include <unistd.h>

#include "internal/hub/hub_names.h"
#include "internal/hub/pull.h"

namespace tw::hub {

std::vector<EnsureOutcome> EnsureModels(const HubClient& client, storage::ModelStore& store,
                                        const std::vector<std::string>& references,
                                        const std::function<void(const std::string&)>& say) {
  std::vector<EnsureOutcome> outcomes;
  for (const std::string& reference : references) {
    EnsureOutcome& out = outcomes.emplace_back();
    out.reference = reference;
    auto target = ResolvePullTarget("", reference, "", "", "");
    if (!target) {
      out.warning = target.error().message();
      say(fmt::format("warning: cannot fetch {}: {}", reference, out.warning));
      continue;
    }
    out.name = CatalogueName("", target->repo, target->type);
    const std::string file = store.ModelDir() + "/" + out.name + ".gguf";
    if (store.GetModel(out.name) != nullptr && ::access(file.c_str(), R_OK) == 0) {
      out.present = true;
      say(fmt::format("{} is present", out.name));
      continue;
    }
    say(fmt::format("fetching {} as {}", reference, out.name));
    auto prepared = PreparePull(client, *target, Context::Background());
    Status done = prepared ? Status{} : Status{Fail(prepared.error().error)};
    if (done) {
      RunPullOptions options;
      options.stallTimeout = store.Limits().stallTimeout;
      options.maxBytes = store.Limits().maxBytes;
      // A line at every tenth of the download, so a long first fetch shows it is moving.
      int64_t nextTenth = 1;
      options.progress = [&](int64_t done, int64_t total) {
        if (total <= 0 || done * 10 < nextTenth * total) return;
        nextTenth = done * 10 / total + 1;
        say(fmt::format("{}: {} of {} MiB", out.name, done >> 20, total >> 20));
      };
      done = RunPull(client, *prepared, store, options);
    }
    if (!done) {
      out.warning = done.error().message();
      say(fmt::format("warning: could not fetch {}: {}", reference, out.warning));
      continue;
    }
    out.pulled = true;
    say(fmt::format("{} is ready", out.name));
  }
  return outcomes;
}

}  // namespace tw::hub
