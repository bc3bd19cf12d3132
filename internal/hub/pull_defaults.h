#pragma once
// The models a fresh installation fetches before its server starts (`make serve`): a small chat
// model and an embedding model, each pulled from the hub unless the catalogue already has it
// with its weights file. A hub that cannot be reached is a warning, never a failure.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/hub/hub_client.h"
#include "internal/storage/model_store.h"

namespace tw::hub {

// The default chat model: converted to Q8_0 (the default for a model of its size), catalogue
// name "smollm2-135m-instruct".
inline constexpr std::string_view kDefaultChatReference =
    "hf.co/HuggingFaceTB/SmolLM2-135M-Instruct";
// The default embedding model: converted to F16, catalogue name "all-minilm-l6-v2".
inline constexpr std::string_view kDefaultEmbeddingReference =
    "hf.co/sentence-transformers/all-MiniLM-L6-v2";

struct EnsureOutcome {
  std::string reference;
  std::string name;      // the catalogue name
  bool present = false;  // there already: nothing was fetched
  bool pulled = false;   // fetched now
  std::string warning;   // why it could not be fetched; empty otherwise
};

// Pulls each of `references` ("hf.co/<org>/<repo>[:<type>]") into `store` unless an entry of its
// catalogue name exists with a `<name>.gguf` file in the model folder. `say` gets one line per
// step ("fetching ...", "... is present", "warning: ..."). Never fails.
std::vector<EnsureOutcome> EnsureModels(const HubClient& client, storage::ModelStore& store,
                                        const std::vector<std::string>& references,
                                        const std::function<void(const std::string&)>& say);

}  // namespace tw::hub
