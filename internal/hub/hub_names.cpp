#include "internal/hub/hub_names.h"

#include <fmt/format.h>

#include "internal/base/ascii.h"

namespace tw::hub {
namespace {

constexpr std::string_view kPrefixes[] = {"hf.co/", "huggingface.co/"};
constexpr std::string_view kScheme = "https://";

bool isIdByte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

bool checkSegment(std::string_view s) {
  if (s.empty() || s.size() > 96) return false;
  if (s.front() == '.' || s.front() == '-') return false;
  if (s.find("..") != std::string_view::npos) return false;
  for (char c : s) {
    if (!isIdByte(c)) return false;
  }
  return true;
}

// The reference without its scheme and host prefix, or nothing when it has none.
std::optional<std::string_view> stripPrefix(std::string_view text) {
  if (ascii::StartsWithIgnoreCase(text, kScheme)) text.remove_prefix(kScheme.size());
  for (std::string_view p : kPrefixes) {
    if (ascii::StartsWithIgnoreCase(text, p)) return text.substr(p.size());
  }
  return std::nullopt;
}

}  // namespace

bool IsHubReference(std::string_view text) { return stripPrefix(text).has_value(); }

Result<RepoRef> ParseHubReference(std::string_view text) {
  auto invalid = [&](std::string_view why) {
    return Fail(fmt::format("invalid hub reference {}: {}", text, why));
  };
  auto rest = stripPrefix(text);
  if (!rest) return invalid("it does not start with hf.co/");
  RepoRef ref;
  std::string_view body = *rest;
  if (const size_t colon = body.find(':'); colon != std::string_view::npos) {
    ref.type = std::string(body.substr(colon + 1));
    body = body.substr(0, colon);
    if (!CheckType(ref.type)) return invalid("the type after ':' must be letters, digits or '_'");
  }
  while (body.ends_with('/')) body.remove_suffix(1);
  if (!CheckRepoId(body)) return invalid("expected hf.co/<organisation>/<repository>");
  ref.repo = std::string(body);
  return ref;
}

Status CheckRepoId(std::string_view repo) {
  const size_t slash = repo.find('/');
  if (slash == std::string_view::npos || !checkSegment(repo.substr(0, slash)) ||
      !checkSegment(repo.substr(slash + 1))) {
    return Fail(fmt::format("invalid repository id {}", repo));
  }
  return {};
}

Status CheckRevision(std::string_view revision) {
  bool ok = !revision.empty() && revision.size() <= 255 && revision.front() != '/' &&
            revision.back() != '/' && revision.find("..") == std::string_view::npos &&
            revision.find("//") == std::string_view::npos;
  for (char c : revision) ok = ok && (isIdByte(c) || c == '/');
  if (!ok) return Fail(fmt::format("invalid revision {}", revision));
  return {};
}

Status CheckRepoPath(std::string_view path) {
  auto invalid = [&] { return Fail(fmt::format("invalid file path {}", path)); };
  if (path.empty() || path.size() > 1024) return invalid();
  for (char c : path) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '\\') return invalid();
  }
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view seg = path.substr(start, end - start);
    if (seg.empty() || seg == "." || seg == "..") return invalid();
    start = end + 1;
  }
  return {};
}

Status CheckType(std::string_view type) {
  bool ok = !type.empty() && type.size() <= 32;
  for (char c : type) {
    ok = ok &&
         ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_');
  }
  if (!ok) return Fail(fmt::format("invalid model type {}", type));
  return {};
}

std::string CatalogueName(std::string_view userName, std::string_view repo, std::string_view type) {
  if (!userName.empty()) return std::string(userName);
  const size_t slash = repo.rfind('/');
  std::string name(slash == std::string_view::npos ? repo : repo.substr(slash + 1));
  if (!type.empty()) {
    name += '-';
    name += type;
  }
  for (char& c : name) c = ascii::ToLower(c);
  return name;
}

std::optional<gguf::WeightType> ConversionType(std::string_view type) {
  struct Named {
    std::string_view name;
    gguf::WeightType type;
  };
  static constexpr Named kTypes[] = {{"f32", gguf::WeightType::F32},
                                     {"f16", gguf::WeightType::F16},
                                     {"q8_0", gguf::WeightType::Q8_0},
                                     {"q4_0", gguf::WeightType::Q4_0}};
  for (const auto& t : kTypes) {
    if (ascii::EqualsIgnoreCase(type, t.name)) return t.type;
  }
  return std::nullopt;
}

std::string EscapeURLPath(std::string_view path, bool keepSlash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    if (isIdByte(static_cast<char>(c)) || c == '~' || (keepSlash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace tw::hub
