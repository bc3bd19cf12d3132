#pragma once
// Real models for the tests: a hub repository at a pinned commit, downloaded into the download
// cache (hub::CacheDir()) and converted there once per commit and weight type.

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/gguf/weight_type.h"

namespace tw::testing {

// The folder of `repo` at `revision` in the download cache, fetched when not there yet.
Result<std::string> FetchedModel(std::string_view repo, std::string_view revision);

// The GGUF conversion of that folder at `type`:
// <cache>/converted/<org>--<name>-<revision>-<tag>-<TYPE>.gguf, made when absent. `tag` names the
// converter's output format, so a file an older converter made is not reused.
Result<std::string> ConvertedModel(std::string_view repo, std::string_view revision,
                                   gguf::WeightType type);

}  // namespace tw::testing
