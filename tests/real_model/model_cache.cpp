#include "tests/real_model/model_cache.h"

#include <sys/stat.h>

#include "internal/hub/convert.h"
#include "internal/hub/fetch.h"
#include "internal/hub/hub_client.h"

namespace tw::testing {
namespace {

// Changed whenever the converter writes something different.
constexpr std::string_view kConversionTag = "c2";

}  // namespace

Result<std::string> FetchedModel(std::string_view repo, std::string_view revision) {
  hub::CacheFetchOptions opts;
  opts.revision = std::string(revision);
  auto dir = hub::FetchToCache(hub::HubClient(hub::HubConfigFromEnv()), repo, opts);
  if (!dir) return Fail(Error::Wrap("fetching " + std::string(repo), std::move(dir.error())));
  return *dir;
}

Result<std::string> ConvertedModel(std::string_view repo, std::string_view revision,
                                   gguf::WeightType type) {
  auto folder = FetchedModel(repo, revision);
  if (!folder) return folder;
  std::string flat(repo);
  if (const size_t slash = flat.find('/'); slash != std::string::npos) flat.replace(slash, 1, "--");
  const std::string dir = hub::CacheDir() + "/converted";
  const std::string path = dir + "/" + flat + "-" + std::string(revision) + "-" +
                           std::string(kConversionTag) + "-" +
                           std::string(gguf::LayoutOf(type).name) + ".gguf";
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return path;
  ::mkdir(dir.c_str(), 0755);
  auto summary = hub::ConvertModelFolder(*folder, type, path);
  if (!summary) return Fail(Error::Wrap("converting " + *folder, std::move(summary.error())));
  return path;
}

}  // namespace tw::testing
