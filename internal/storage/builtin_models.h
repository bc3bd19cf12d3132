#pragma once
// The four models every catalogue starts with.

#include <vector>

#include "pkg/types/records.h"
#include "pkg/types/timestamp.h"

namespace tw::storage {

// tarnwick-llama3, tarnwick-coder, tarnwick-reasoner and tarnwick-vision, in that order, all with
// backend "llamacpp", unpinned, without GGUF facts or benchmark history, and with CreatedAt and
// UpdatedAt both set to `now`.
std::vector<types::ModelManifest> BuiltinModels(const types::Timestamp& now);

}  // namespace tw::storage
