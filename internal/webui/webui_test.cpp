#include "internal/webui/webui.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace tw::webui {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The directives of a policy: name to its source list.
std::vector<std::pair<std::string, std::string>> directives(std::string_view policy) {
  std::vector<std::pair<std::string, std::string>> out;
  std::stringstream ss{std::string(policy)};
  std::string part;
  while (std::getline(ss, part, ';')) {
    const size_t start = part.find_first_not_of(' ');
    if (start == std::string::npos) continue;
    part = part.substr(start);
    const size_t space = part.find(' ');
    out.emplace_back(part.substr(0, space),
                     space == std::string::npos ? "" : part.substr(space + 1));
  }
  return out;
}

TEST(WebConsolePolicy, AdmitsOnlyOwnScriptsAndStylesAndNothingInline) {
  const auto dirs = directives(kContentSecurityPolicy);
  std::set<std::string> names;
  for (const auto& [name, sources] : dirs) {
    EXPECT_TRUE(names.insert(name).second) << "repeated directive " << name;
    EXPECT_EQ(sources.find("unsafe-"), std::string::npos) << name << " " << sources;
    EXPECT_EQ(sources.find('*'), std::string::npos) << name << " " << sources;
    EXPECT_EQ(sources.find("data:"), std::string::npos) << name << " " << sources;
  }
  auto sourcesOf = [&](std::string_view name) -> std::string {
    for (const auto& [n, s] : dirs) {
      if (n == name) return s;
    }
    return "<absent>";
  };
  EXPECT_EQ(sourcesOf("default-src"), "'none'");
  EXPECT_EQ(sourcesOf("script-src"), "'self'");
  EXPECT_EQ(sourcesOf("style-src"), "'self'");
  EXPECT_EQ(sourcesOf("connect-src"), "'self'");
  EXPECT_EQ(sourcesOf("base-uri"), "'none'");
  EXPECT_EQ(sourcesOf("frame-ancestors"), "'none'");
}

// The files at the top of web/ as they are, and the bundled script as it was built; nothing else.
TEST(WebConsoleAssets, EveryFileUnderWebAndTheBundleAreServedByteForByte) {
  std::vector<std::pair<std::string, fs::path>> expected;
  for (const auto& entry : fs::directory_iterator(TW_WEB_SOURCE_DIR)) {
    if (entry.is_regular_file()) expected.emplace_back(entry.path().filename().string(), entry);
  }
  expected.emplace_back("app.js", TW_WEB_BUNDLE);
  std::set<std::string> names;
  for (const auto& [name, path] : expected) {
    EXPECT_TRUE(names.insert(name).second) << name << " twice";
    const Asset* asset = FindAsset(std::string(kAssetPrefix) + name);
    ASSERT_NE(asset, nullptr) << name;
    EXPECT_EQ(asset->name, name);
    const std::string bytes = readFile(path);
    EXPECT_FALSE(bytes.empty()) << path;
    EXPECT_EQ(asset->body, bytes) << name;
    EXPECT_NE(asset->contentType, "application/octet-stream") << name << " has no known type";
  }
  ASSERT_TRUE(names.contains("index.html"));
  std::set<std::string> embedded;
  for (const Asset& a : Assets()) embedded.insert(std::string(a.name));
  EXPECT_EQ(embedded, names);
}

TEST(WebConsoleAssets, RootIsThePage) {
  const Asset* root = FindAsset("/");
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->name, "index.html");
  EXPECT_EQ(root->contentType, "text/html; charset=utf-8");
  EXPECT_EQ(root, FindAsset("/ui/index.html"));
}

TEST(WebConsoleAssets, OtherPathsMiss) {
  for (std::string_view path :
       {"", "/index.html", "/ui", "/ui/", "/ui//app.js", "/ui/../index.html", "/ui/./app.js",
        "/ui/app.js/", "/ui/app.js?v=1", "/UI/app.js", "/uix/app.js", "/ui/nope.js", "/ui/APP.JS",
        "//", "/ui/%61pp.js", "/ui/web/app.js"}) {
    EXPECT_EQ(FindAsset(path), nullptr) << path;
  }
  EXPECT_NE(FindAsset("/ui/app.js"), nullptr);
}

TEST(WebConsoleAssets, ContentTypes) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a.html", "text/html; charset=utf-8"}, {"a.js", "text/javascript; charset=utf-8"},
      {"a.css", "text/css; charset=utf-8"},   {"a.svg", "image/svg+xml"},
      {"a.json", "application/json"},         {"a.txt", "application/octet-stream"},
      {"html", "application/octet-stream"},   {"a.js.map", "application/octet-stream"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(ContentTypeFor(name), type) << name;
}

// The policy refuses inline script and inline style, so markup that relied on them would
// silently do nothing in the browser: every script must come from a file, and no element may
// carry an event-handler or style attribute.
TEST(WebConsoleAssets, PageHoldsNothingThePolicyWouldBlock) {
  const Asset* page = FindAsset("/");
  ASSERT_NE(page, nullptr);
  const std::string html(page->body);
  const std::regex scriptTag(R"(<script\b[^>]*>)", std::regex::icase);
  int scripts = 0;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), scriptTag);
       it != std::sregex_iterator(); ++it) {
    ++scripts;
    const std::string tag = it->str();
    EXPECT_NE(tag.find("src=\"/ui/"), std::string::npos) << tag;
    // The element must be empty: <script src=...></script>.
    const size_t end = static_cast<size_t>(it->position() + it->length());
    EXPECT_EQ(html.compare(end, 9, "</script>"), 0) << tag;
  }
  EXPECT_GT(scripts, 0);
  const std::regex blocked(R"(<[^>]*\s(on[a-z]+|style)\s*=)", std::regex::icase);
  std::smatch m;
  EXPECT_FALSE(std::regex_search(html, m, blocked)) << m.str();
  EXPECT_EQ(html.find("<style"), std::string::npos);
  EXPECT_EQ(html.find("javascript:"), std::string::npos);
}

}  // namespace
}  // namespace tw::webui
