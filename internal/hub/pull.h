#pragma once
// Pulling a model from the hub into the catalogue: a repository of safetensors weights, converted
// to GGUF, or one GGUF file of a repository, used as it is.
//
// A pull runs in two steps, so that a caller can refuse a request before it starts streaming:
//   PreparePull  lists the repository, chooses its files and, for safetensors weights, fetches
//                config.json alone and checks that the converter knows the architecture; no
//                weight byte is fetched;
//   RunPull      fetches the rest and publishes the file under the catalogue name.
//
// Safetensors repositories are fetched through the download cache (CacheFolder), so a second
// pull of the same repository at another type fetches nothing again; the conversion writes a
// temporary file in the model directory that ModelStore::PublishModelFile renames into place. A
// GGUF file is downloaded straight to such a temporary file. A failure, a stall or a cancel
// leaves neither an entry nor a file in the model directory, and a crash leaves only temporary
// files that the store removes at its next start.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/gguf/weight_type.h"
#include "internal/hub/fetch.h"
#include "internal/hub/hub_client.h"
#include "internal/storage/model_store.h"

namespace tw::hub {

// The fields of a pull request that asks the hub.
struct PullTarget {
  std::string name;               // the catalogue name asked for; empty: CatalogueName
  std::string repo;               // "<org>/<name>"
  std::string revision = "main";  // branch, tag or commit
  std::string file;               // a GGUF file to take; empty: chosen by PlanFetch
  std::string type;               // conversion type, or the quantisation of a GGUF file
};

// Whether a pull request's `name` and `repo` ask the hub: `repo` is set, or `name` is written as
// a hub reference ("hf.co/<org>/<repo>[:<type>]").
bool IsHubPull(std::string_view name, std::string_view repo);

// The target of a pull request's fields. `repo` may be written as a hub reference (its ":<type>"
// counts when `quantization` is empty); without `repo`, `name` is the reference and the
// catalogue name is derived. An empty revision is "main". Errors: the reference, id, revision,
// file or type is not valid (hub_names.h).
Result<PullTarget> ResolvePullTarget(std::string_view name, std::string_view repo,
                                     std::string_view revision, std::string_view file,
                                     std::string_view quantization);

// Why a pull could not start.
enum class PullFault {
  kInvalid,      // the request: a bad name or type, a missing file, an unsupported architecture
  kNotFound,     // the repository is not on the hub
  kRefused,      // the hub refused access (gated or private)
  kUnreachable,  // the hub could not be asked, or answered something unexpected
};

struct PullError {
  PullFault fault = PullFault::kInvalid;
  Error error;
};

// A pull that may start: what it fetches and what it becomes.
struct PreparedPull {
  PullTarget target;
  std::string catalogueName;  // a valid model stem
  FetchPlan plan;
  std::string cacheFolder;  // kSafetensors: where the files are fetched
  // kSafetensors: the weight type the conversion writes.
  gguf::WeightType convertTo = gguf::WeightType::Q8_0;
  bool embedding = false;  // kSafetensors: an embedding model (bert)
};

// The largest model, in parameters, that converts to Q8_0 by default; larger ones get Q4_0.
inline constexpr int64_t kQ8DefaultMaxParameters = 3'000'000'000;

// Lists `target.repo`, plans the files and, for safetensors weights, fetches config.json into the
// cache and checks it: an architecture the converter does not know is the error "unsupported
// architecture <name>" (kInvalid). The weight type is `target.type` when given; otherwise F16 for
// an embedding model and Q8_0 for a chat model up to kQ8DefaultMaxParameters (counted from the
// weights' listed bytes at two bytes a parameter), else Q4_0.
std::expected<PreparedPull, PullError> PreparePull(const HubClient& client, PullTarget target,
                                                   const ContextPtr& ctx);

struct RunPullOptions {
  ContextPtr ctx = Context::Background();  // a cancel stops the pull
  std::chrono::seconds stallTimeout{60};
  int64_t maxBytes = 0;  // of all files together; 0 or less: no bound
  // Bytes of all files fetched so far (those already in the cache count as fetched at once)
  // and their total (-1 when a size is not known); on the calling thread.
  std::function<void(int64_t done, int64_t total)> progress{};
  // Once, when the conversion starts, with its weight type; on the calling thread.
  std::function<void(gguf::WeightType type)> converting{};
  // After each tensor converted (done of total); on the calling thread.
  std::function<void(size_t done, size_t total)> convertProgress{};
};

// Fetches, converts when needed, and publishes the model under pull.catalogueName (replacing an
// entry of that name). The entry: tag "latest", version "1.0.0", backend "llamacpp", and the
// fields the file gives (storage::ApplyModelFileFacts: size, SHA-256, GGUF metadata, weight
// type, architecture, context window, VRAM estimate, capabilities). A GGUF file of the hub that
// does not parse fails the pull. Errors name the step that failed.
Status RunPull(const HubClient& client, const PreparedPull& pull, storage::ModelStore& store,
               const RunPullOptions& options);

}  // namespace tw::hub
