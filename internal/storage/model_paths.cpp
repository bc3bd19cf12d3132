// The file stem of a requested model name.

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "internal/base/files.h"
#include "internal/base/utf8.h"
#include "internal/storage/model_store.h"

namespace tw::storage {

Status CheckModelName(std::string_view name) {
  if (!utf8::Valid(name)) return Fail("model name must be valid UTF-8");
  return {};
}

Result<std::string> ModelStem(std::string_view name) {
  // Checking the encoding first means the error below, which quotes the name, only ever quotes
  // valid UTF-8.
  if (auto st = CheckModelName(name); !st) return Fail(st.error());
  const std::string cleaned = files::CleanPath(name);
  const size_t slash = cleaned.rfind('/');
  std::string stem = slash == std::string::npos ? cleaned : cleaned.substr(slash + 1);
  // A cleaned name of "/" has its slash at 0, so the stem is empty and is refused. An embedded NUL
  // is refused because it would cut the path short once passed as a C string.
  if (stem.empty() || stem == "." || stem == ".." || stem.find('\0') != std::string::npos) {
    return Fail(fmt::format("invalid model name \"{}\"", name));
  }
  return stem;
}

}  // namespace tw::storage
