#include "internal/hub/pull.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "internal/base/files.h"
#include "internal/hub/convert.h"
#include "internal/hub/hf_config.h"
#include "internal/hub/hub_names.h"
#include "internal/storage/model_file_facts.h"

namespace tw::hub {
namespace {

std::unexpected<PullError> Refuse(PullFault fault, Error e) {
  return std::unexpected<PullError>(PullError{fault, std::move(e)});
}

// A hub error as the fault it is.
std::unexpected<PullError> HubFailure(Error e) {
  switch (FaultOf(e)) {
    case HubFault::kNotFound:
      return Refuse(PullFault::kNotFound, std::move(e));
    case HubFault::kRefused:
      return Refuse(PullFault::kRefused, std::move(e));
    case HubFault::kOther:
      break;
  }
  return Refuse(PullFault::kUnreachable, std::move(e));
}

const RepoFile* FindPlanned(const FetchPlan& plan, std::string_view path) {
  for (const auto& f : plan.files) {
    if (f.path == path) return &f;
  }
  return nullptr;
}

// The entry of a published pull: the fixed fields of a hub pull, and the rest read from the
// file. `knownChecksum` is the SHA-256 the download was checked against, when there was one.
// A file that is not a GGUF model the server can read fails the pull.
Result<types::ModelManifest> EntryFor(const PreparedPull& pull, const std::string& path,
                                      std::optional<std::string> knownChecksum) {
  auto facts = storage::DescribeModelFile(path, std::move(knownChecksum));
  if (!facts) return Fail(facts.error());
  if (facts->kind != storage::ModelFileKind::GGUF || !facts->ggufError.empty()) {
    return Fail(fmt::format(
        "{} is not a GGUF model this server can run{}{}",
        pull.plan.kind == RepoKind::kGGUF ? pull.plan.ggufFile : std::string("the converted file"),
        facts->ggufError.empty() ? "" : ": ", facts->ggufError));
  }
  types::ModelManifest m;
  m.Name = pull.catalogueName;
  m.Tag = "latest";
  m.Version = "1.0.0";
  m.Backend = "llamacpp";
  m.CreatedAt = types::Timestamp::Now();
  m.UpdatedAt = types::Timestamp::Now();
  storage::ApplyModelFileFacts(*facts, m);
  return m;
}

}  // namespace

bool IsHubPull(std::string_view name, std::string_view repo) {
  return !repo.empty() || IsHubReference(name);
}

Result<PullTarget> ResolvePullTarget(std::string_view name, std::string_view repo,
                                     std::string_view revision, std::string_view file,
                                     std::string_view quantization) {
  PullTarget target;
  target.revision = revision.empty() ? std::string("main") : std::string(revision);
  target.file = std::string(file);
  target.type = std::string(quantization);
  std::string_view ref = repo;
  if (repo.empty()) {
    ref = name;
  } else {
    target.name = std::string(name);
  }
  if (IsHubReference(ref)) {
    auto parsed = ParseHubReference(ref);
    if (!parsed) return Fail(parsed.error());
    target.repo = parsed->repo;
    if (target.type.empty()) target.type = parsed->type;
  } else {
    target.repo = std::string(ref);
  }
  if (auto st = CheckRepoId(target.repo); !st) return Fail(st.error());
  if (auto st = CheckRevision(target.revision); !st) return Fail(st.error());
  if (!target.file.empty()) {
    if (auto st = CheckRepoPath(target.file); !st) return Fail(st.error());
  }
  if (!target.type.empty()) {
    if (auto st = CheckType(target.type); !st) return Fail(st.error());
  }
  return target;
}

std::expected<PreparedPull, PullError> PreparePull(const HubClient& client, PullTarget target,
                                                   const ContextPtr& ctx) {
  PreparedPull pull;
  pull.catalogueName = CatalogueName(target.name, target.repo, target.type);
  if (auto stem = storage::ModelStem(pull.catalogueName); !stem || *stem != pull.catalogueName) {
    return Refuse(PullFault::kInvalid,
                  Error(fmt::format("invalid model name {}", pull.catalogueName)));
  }
  const auto known = KnownFileNames();
  auto listing = client.List(target.repo, target.revision, known, ctx);
  if (!listing) return HubFailure(listing.error());
  auto plan = PlanFetch(*listing, target.type, target.file);
  if (!plan) {
    return Refuse(PullFault::kInvalid,
                  Error::Wrap(fmt::format("repository {}", target.repo), plan.error()));
  }
  pull.plan = std::move(*plan);

  if (pull.plan.kind == RepoKind::kGGUF) {
    pull.target = std::move(target);
    return pull;
  }

  // Safetensors weights: config.json alone first, so that an architecture the converter does
  // not know is refused before any weight is fetched.
  auto folder = CacheFolder(target.repo, target.revision);
  if (!folder) return Refuse(PullFault::kInvalid, folder.error());
  pull.cacheFolder = std::move(*folder);
  const RepoFile* config = FindPlanned(pull.plan, "config.json");
  if (config == nullptr) {
    return Refuse(PullFault::kInvalid, Error("the repository has no config.json"));
  }
  FetchOptions fetch;
  fetch.ctx = ctx;
  if (auto st =
          FetchMissing(client, target.repo, target.revision, {*config}, pull.cacheFolder, fetch);
      !st) {
    return HubFailure(st.error());
  }
  auto cfg = ReadModelConfig(pull.cacheFolder);
  if (!cfg) return Refuse(PullFault::kInvalid, cfg.error());
  pull.embedding = cfg->family == ModelFamily::Bert;

  if (!target.type.empty()) {
    pull.convertTo = *ConversionType(target.type);  // PlanFetch accepted it as one
  } else if (pull.embedding) {
    pull.convertTo = gguf::WeightType::F16;
  } else {
    int64_t weightBytes = 0;
    for (const auto& f : pull.plan.files) {
      if (f.path.ends_with(".safetensors") && f.size > 0) weightBytes += f.size;
    }
    pull.convertTo =
        weightBytes / 2 > kQ8DefaultMaxParameters ? gguf::WeightType::Q4_0 : gguf::WeightType::Q8_0;
  }
  pull.target = std::move(target);
  return pull;
}

Status RunPull(const HubClient& client, const PreparedPull& pull, storage::ModelStore& store,
               const RunPullOptions& options) {
  FetchOptions fetch;
  fetch.ctx = options.ctx;
  fetch.stallTimeout = options.stallTimeout;
  fetch.maxBytes = options.maxBytes;
  const std::string partPath = store.PartPathFor(pull.catalogueName);
  const PullTarget& target = pull.target;

  if (pull.plan.kind == RepoKind::kGGUF) {
    fetch.progress = options.progress;
    if (auto st =
            FetchFileTo(client, target.repo, target.revision, pull.plan.files[0], partPath, fetch);
        !st) {
      return Fail(st.error());
    }
    const RepoFile& file = pull.plan.files[0];
    auto entry =
        EntryFor(pull, partPath, file.sha256.empty() ? std::nullopt : std::optional(file.sha256));
    if (!entry) {
      ::unlink(partPath.c_str());
      return Fail(entry.error());
    }
    return store.PublishModelFile(partPath, std::move(*entry));
  }

  // Files already in the cache count as fetched from the start.
  int64_t cached = 0;
  std::vector<RepoFile> missing;
  for (const auto& f : pull.plan.files) {
    struct stat sb {};
    const std::string path = pull.cacheFolder + "/" + f.path;
    if (::stat(path.c_str(), &sb) == 0 && S_ISREG(sb.st_mode) &&
        (f.size < 0 || sb.st_size == f.size)) {
      cached += sb.st_size;
    } else {
      missing.push_back(f);
    }
  }
  const int64_t total = pull.plan.totalBytes;
  if (options.progress) {
    fetch.progress = [&](int64_t done, int64_t) { options.progress(cached + done, total); };
    if (cached > 0) options.progress(cached, total);
  }
  if (!missing.empty()) {
    if (auto st =
            FetchFiles(client, target.repo, target.revision, missing, pull.cacheFolder, fetch);
        !st) {
      return Fail(st.error());
    }
  }
  if (options.ctx && options.ctx->Done()) return Fail(options.ctx->ErrText());

  if (options.converting) options.converting(pull.convertTo);
  ConvertOptions convert;
  convert.name = pull.catalogueName;
  convert.progress = [&](size_t done, size_t count) {
    if (options.convertProgress) options.convertProgress(done, count);
  };
  auto summary = ConvertModelFolder(pull.cacheFolder, pull.convertTo, partPath, convert);
  if (!summary) {
    ::unlink(partPath.c_str());
    return Fail(Error::Wrap(fmt::format("failed converting {}", target.repo), summary.error()));
  }
  if (options.ctx && options.ctx->Done()) {
    ::unlink(partPath.c_str());
    return Fail(options.ctx->ErrText());
  }
  auto entry = EntryFor(pull, partPath, std::nullopt);
  if (!entry) {
    ::unlink(partPath.c_str());
    return Fail(entry.error());
  }
  return store.PublishModelFile(partPath, std::move(*entry));
}

}  // namespace tw::hub
