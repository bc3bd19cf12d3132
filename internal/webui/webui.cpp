#include "internal/webui/webui.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "internal/webui/embedded_files.h"

namespace tw::webui {
namespace {

constexpr std::string_view kIndexName = "index.html";

const std::vector<Asset>& table() {
  static const std::vector<Asset> assets = [] {
    std::vector<Asset> out;
    for (const EmbeddedFile& f : EmbeddedFiles()) {
      out.push_back(Asset{f.name, ContentTypeFor(f.name), f.bytes});
    }
    return out;
  }();
  return assets;
}

const Asset* byName(std::string_view name) {
  const std::vector<Asset>& assets = table();
  auto it = std::lower_bound(assets.begin(), assets.end(), name,
                             [](const Asset& a, std::string_view n) { return a.name < n; });
  if (it == assets.end() || it->name != name) return nullptr;
  return &*it;
}

}  // namespace

std::string_view ContentTypeFor(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kTypes = {{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".json", "application/json"},
  }};
  for (const auto& [ext, type] : kTypes) {
    if (name.ends_with(ext)) return type;
  }
  return "application/octet-stream";
}

const Asset* FindAsset(std::string_view path) {
  if (path == "/") return byName(kIndexName);
  if (!path.starts_with(kAssetPrefix)) return nullptr;
  path.remove_prefix(kAssetPrefix.size());
  // Only a plain embedded file name matches; the names themselves hold no slash.
  if (path.empty() || path.find('/') != std::string_view::npos) return nullptr;
  return byName(path);
}

std::span<const Asset> Assets() { return table(); }

}  // namespace tw::webui
