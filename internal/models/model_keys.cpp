#include "internal/models/model_keys.h"

#include <fmt/format.h>

#include <cmath>

namespace tw::models {

std::unexpected<Error> InvalidModel(std::string_view what) {
  return Fail(fmt::format("invalid model file: {}", what));
}

Result<std::optional<int64_t>> IntKey(const gguf::File& file, const std::string& key, int64_t lo,
                                      int64_t hi) {
  const gguf::Value* v = file.Find(key);
  if (v == nullptr) return std::optional<int64_t>{};
  const auto n = v->AsInt();
  if (!n) return InvalidModel(fmt::format("{} is not an integer", key));
  if (*n < lo || *n > hi)
    return InvalidModel(fmt::format("{} = {} is not in [{}, {}]", key, *n, lo, hi));
  return std::optional<int64_t>(*n);
}

Result<int64_t> RequiredInt(const gguf::File& file, const std::string& key, int64_t lo,
                            int64_t hi) {
  auto v = IntKey(file, key, lo, hi);
  if (!v) return std::unexpected(v.error());
  if (!*v) return InvalidModel(fmt::format("missing {}", key));
  return **v;
}

Result<float> PositiveFloat(const gguf::File& file, const std::string& key, float fallback,
                            double hi) {
  const gguf::Value* v = file.Find(key);
  if (v == nullptr) return fallback;
  const auto f = v->AsFloat();
  if (!f) return InvalidModel(fmt::format("{} is not a number", key));
  if (!std::isfinite(*f) || *f <= 0 || *f > hi) {
    return InvalidModel(fmt::format("{} = {} is not in (0, {}]", key, *f, hi));
  }
  return static_cast<float>(*f);
}

}  // namespace tw::models
