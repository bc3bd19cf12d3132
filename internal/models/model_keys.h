#pragma once
// Checked reads of a GGUF file's hyperparameter keys, shared by the architectures' loaders: a
// key of the wrong kind or out of its range is "invalid model file: <what>", so nothing sized or
// divided by it is reached with a hostile value.

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/gguf/gguf.h"

namespace tw::models {

// "invalid model file: <what>".
std::unexpected<Error> InvalidModel(std::string_view what);

// An integer key: nothing when absent, an error when present with another kind of value or out
// of [lo, hi].
Result<std::optional<int64_t>> IntKey(const gguf::File& file, const std::string& key, int64_t lo,
                                      int64_t hi);
// The same for a key the model needs ("invalid model file: missing <key>" when absent).
Result<int64_t> RequiredInt(const gguf::File& file, const std::string& key, int64_t lo, int64_t hi);
// A positive finite float key at most `hi`, or `fallback` when absent.
Result<float> PositiveFloat(const gguf::File& file, const std::string& key, float fallback,
                            double hi);

}  // namespace tw::models
