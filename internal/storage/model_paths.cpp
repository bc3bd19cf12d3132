// Lexical path cleaning and the file stem of a requested model name.

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/utf8.h"
#include "internal/storage/model_store.h"

namespace tw::storage {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view elem = path.substr(pos, slash - pos);
    pos = slash + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }  // ".." at the root stays at the root
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(parts[i]);
  }
  if (out.empty()) out = ".";
  return out;
}

Status CheckModelName(std::string_view name) {
  if (!utf8::Valid(name)) return Fail("model name must be valid UTF-8");
  return {};
}

Result<std::string> ModelStem(std::string_view name) {
  if (auto st = CheckModelName(name); !st) return Fail(st.error());
  const std::string cleaned = CleanPath(name);
  const size_t slash = cleaned.rfind('/');
  std::string stem = slash == std::string::npos ? cleaned : cleaned.substr(slash + 1);
  if (stem.empty() || stem == "." || stem == ".." || stem.find('\0') != std::string::npos) {
    return Fail(fmt::format("invalid model name \"{}\"", name));
  }
  return stem;
}

}  // namespace tw::storage
