#include "internal/hub/hub_client.h"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <utility>

#include "internal/base/ascii.h"
#include "internal/hub/hub_names.h"
#include "pkg/types/json_reader.h"

namespace tw::hub {
namespace {

// The starts of the refusal and not-found errors, which FaultOf recognises.
constexpr std::string_view kRefusedPrefix = "the hub refused access to ";
constexpr std::string_view kNotFoundInfix = " was not found on ";
constexpr int kMaxRedirects = 10;
// Bounds of a listing: one page's bytes, the pages followed, and the files kept.
constexpr size_t kMaxListingBytes = size_t{16} << 20;
constexpr int kMaxListingPages = 100;
constexpr size_t kMaxListedFiles = 100'000;
// API requests are small; they get an overall limit, downloads do not.
constexpr std::chrono::seconds kAPITimeout{120};

std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? std::string(v) : std::string();
}

bool isHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii::ToLower(c);
  return out;
}

// An entity tag's value without W/ and quotes, when it is a SHA-256.
std::string shaFromETag(std::string_view tag) {
  if (tag.starts_with("W/")) tag.remove_prefix(2);
  if (tag.size() >= 2 && tag.front() == '"' && tag.back() == '"')
    tag = tag.substr(1, tag.size() - 2);
  return isHex64(tag) ? lower(tag) : std::string();
}

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

int64_t intOf(const boost::json::value* v) {
  if (v == nullptr) return -1;
  if (v->is_int64()) return v->get_int64() >= 0 ? v->get_int64() : -1;
  if (v->is_uint64()) {
    return v->get_uint64() <= static_cast<uint64_t>(INT64_MAX)
               ? static_cast<int64_t>(v->get_uint64())
               : -1;
  }
  return -1;
}

std::string stringOf(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return (v != nullptr && v->is_string()) ? std::string(v->get_string()) : std::string();
}

// One listed file from a tree entry ({"type","path","size","lfs":{"oid","size"}}) or a sibling
// ({"rfilename","size","lfs":{"sha256","size"}}); nothing for directories and unusable entries.
std::optional<RepoFile> fileOf(const boost::json::value& v) {
  const auto* o = v.if_object();
  if (o == nullptr) return std::nullopt;
  if (const auto* type = o->if_contains("type");
      type && type->is_string() && type->get_string() != "file") {
    return std::nullopt;
  }
  RepoFile f;
  f.path = stringOf(*o, "path");
  if (f.path.empty()) f.path = stringOf(*o, "rfilename");
  if (!CheckRepoPath(f.path)) return std::nullopt;
  f.size = intOf(o->if_contains("size"));
  if (const auto* lfs = o->if_contains("lfs"); lfs && lfs->is_object()) {
    std::string oid = stringOf(lfs->get_object(), "oid");
    if (oid.empty()) oid = stringOf(lfs->get_object(), "sha256");
    if (oid.starts_with("sha256:")) oid = oid.substr(7);
    if (isHex64(oid)) f.sha256 = lower(oid);
    if (const int64_t s = intOf(lfs->get_object().if_contains("size")); s >= 0) f.size = s;
  }
  return f;
}

// The rel="next" target of a Link header, or "".
std::string nextLink(std::string_view link) {
  size_t pos = 0;
  while (pos < link.size()) {
    const size_t open = link.find('<', pos);
    if (open == std::string_view::npos) break;
    const size_t close = link.find('>', open);
    if (close == std::string_view::npos) break;
    size_t end = link.find(',', close);
    if (end == std::string_view::npos) end = link.size();
    const std::string_view params = link.substr(close + 1, end - close - 1);
    if (params.find("rel=\"next\"") != std::string_view::npos ||
        params.find("rel=next") != std::string_view::npos) {
      return std::string(link.substr(open + 1, close - open - 1));
    }
    pos = end + 1;
  }
  return "";
}

}  // namespace

HubConfig HubConfigFromEnv() {
  HubConfig cfg;
  std::string base = envOr("TW_HUB_URL");
  if (base.empty()) base = envOr("HF_ENDPOINT");
  if (!base.empty()) cfg.baseURL = std::move(base);
  while (cfg.baseURL.ends_with('/')) cfg.baseURL.pop_back();
  cfg.token = envOr("HF_TOKEN");
  return cfg;
}

std::string URLOrigin(std::string_view url) {
  std::string scheme;
  if (ascii::StartsWithIgnoreCase(url, "https://")) {
    scheme = "https";
  } else if (ascii::StartsWithIgnoreCase(url, "http://")) {
    scheme = "http";
  } else {
    return "";
  }
  std::string_view rest = url.substr(scheme.size() + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string host = lower(rest);
  // A port is what follows the last ':' outside an IPv6 literal's brackets.
  const size_t colon = host.rfind(':');
  const size_t bracket = host.rfind(']');
  if (colon == std::string::npos || (bracket != std::string::npos && colon < bracket)) {
    host += scheme == "https" ? ":443" : ":80";
  }
  return scheme + "://" + host;
}

std::string ResolveLocation(std::string_view base, std::string_view location) {
  if (ascii::StartsWithIgnoreCase(location, "http://") ||
      ascii::StartsWithIgnoreCase(location, "https://")) {
    return std::string(location);
  }
  const size_t schemeEnd = base.find("://");
  if (schemeEnd == std::string_view::npos) return std::string(location);
  if (location.starts_with("//"))
    return std::string(base.substr(0, schemeEnd + 1)) + std::string(location);
  const size_t pathStart = base.find_first_of("/?#", schemeEnd + 3);
  const std::string_view origin = base.substr(0, pathStart);
  if (location.starts_with('/')) return std::string(origin) + std::string(location);
  std::string_view path = pathStart == std::string_view::npos ? "/" : base.substr(pathStart);
  path = path.substr(0, path.find_first_of("?#"));
  path = path.substr(0, path.rfind('/') + 1);
  return std::string(origin) + std::string(path) + std::string(location);
}

HubClient::HubClient(HubConfig config) : config_(std::move(config)) {
  while (config_.baseURL.ends_with('/')) config_.baseURL.pop_back();
  origin_ = URLOrigin(config_.baseURL);
}

std::string HubClient::ResolveURL(std::string_view repo, std::string_view revision,
                                  std::string_view path) const {
  return fmt::format("{}/{}/resolve/{}/{}", config_.baseURL, EscapeURLPath(repo),
                     EscapeURLPath(revision, false), EscapeURLPath(path));
}

HubFault FaultOf(const Error& e) {
  const std::string& text = e.root().message();
  if (text.starts_with(kRefusedPrefix)) return HubFault::kRefused;
  if (text.starts_with("repository ") && text.find(kNotFoundInfix) != std::string::npos) {
    return HubFault::kNotFound;
  }
  return HubFault::kOther;
}

Error HubClient::AccessError(std::string_view repo, long status) const {
  if (config_.token.empty()) {
    return Error(fmt::format(
        "{}{} (HTTP {}): the repository does not exist, or is gated or private; check the name, "
        "or set HF_TOKEN to a token that may read it",
        kRefusedPrefix, repo, status));
  }
  return Error(fmt::format(
      "{}{} (HTTP {}): the repository does not exist, or the token in HF_TOKEN may not read it "
      "(gated repositories must be accepted on the hub first)",
      kRefusedPrefix, repo, status));
}

Result<http::Response> HubClient::Exchange(http::Request request) const {
  std::string url = request.url;
  const http::Headers baseHeaders = request.headers;
  const auto finalHead = std::move(request.on_head);
  request.max_redirects = 0;
  for (int hop = 0;; ++hop) {
    request.url = url;
    request.headers = baseHeaders;
    if (!config_.token.empty() && !origin_.empty() && URLOrigin(url) == origin_) {
      request.headers.emplace_back("Authorization", "Bearer " + config_.token);
    }
    std::string location;
    request.on_head = [&](const http::Response& head) {
      if (isRedirect(head.status)) {
        location = head.Header("Location");
        if (!location.empty()) return false;
      }
      return finalHead ? finalHead(head) : true;
    };
    auto resp = http::Do(request);
    if (location.empty()) return resp;
    if (hop + 1 >= kMaxRedirects) {
      return Fail(fmt::format("{} \"{}\": too many redirects", request.method, request.url));
    }
    url = ResolveLocation(url, location);
    if (request.method == "POST") request.method = "GET";
  }
}

Result<std::optional<http::Response>> HubClient::getAPI(std::string_view repo,
                                                        const std::string& url,
                                                        const ContextPtr& ctx) const {
  http::Request req;
  req.url = url;
  req.ctx = ctx;
  req.timeout = kAPITimeout;
  req.headers.emplace_back("Accept", "application/json");
  std::string body;
  bool tooLarge = false;
  req.on_data = [&](std::string_view piece) {
    if (body.size() + piece.size() > kMaxListingBytes) {
      tooLarge = true;
      return false;
    }
    body.append(piece);
    return true;
  };
  auto resp = Exchange(std::move(req));
  if (tooLarge)
    return Fail(
        fmt::format("the hub's listing at {} is larger than {} bytes", url, kMaxListingBytes));
  if (!resp) return Fail(resp.error());
  if (resp->status == 401 || resp->status == 403) return Fail(AccessError(repo, resp->status));
  if (resp->status == 404) return std::optional<http::Response>();
  if (resp->status != 200) {
    return Fail(fmt::format("the hub answered HTTP {} for {}", resp->status, url));
  }
  resp->body = std::move(body);
  return std::optional<http::Response>(std::move(*resp));
}

Result<std::optional<RepoListing>> HubClient::listTree(std::string_view repo,
                                                       std::string_view revision,
                                                       const ContextPtr& ctx) const {
  std::string url = fmt::format("{}/api/models/{}/tree/{}?recursive=true", config_.baseURL,
                                EscapeURLPath(repo), EscapeURLPath(revision, false));
  RepoListing listing;
  for (int page = 0; page < kMaxListingPages && !url.empty(); ++page) {
    auto resp = getAPI(repo, url, ctx);
    if (!resp) return Fail(resp.error());
    if (!*resp) {
      if (page == 0) return std::optional<RepoListing>();
      return Fail(fmt::format("the hub's listing page {} was not found", url));
    }
    auto doc = types::ParseJSON((*resp)->body);
    if (!doc || !doc->is_array()) {
      // Not the tree listing's shape: this hub serves another API here.
      if (page == 0) return std::optional<RepoListing>();
      return Fail(fmt::format("the hub's listing at {} is not a JSON array", url));
    }
    for (const auto& item : doc->get_array()) {
      if (auto f = fileOf(item)) {
        if (listing.files.size() >= kMaxListedFiles) {
          return Fail(fmt::format("repository {} lists more than {} files", repo, kMaxListedFiles));
        }
        listing.files.push_back(std::move(*f));
      }
    }
    std::string next = nextLink((*resp)->Header("Link"));
    if (!next.empty()) next = ResolveLocation(url, next);
    // Further pages come from the hub itself, never from an address it names elsewhere.
    url = (!next.empty() && URLOrigin(next) == origin_) ? next : std::string();
  }
  return std::optional<RepoListing>(std::move(listing));
}

Result<std::optional<RepoListing>> HubClient::listRevision(std::string_view repo,
                                                           std::string_view revision,
                                                           const ContextPtr& ctx) const {
  const std::string url = fmt::format("{}/api/models/{}/revision/{}?blobs=true", config_.baseURL,
                                      EscapeURLPath(repo), EscapeURLPath(revision, false));
  auto resp = getAPI(repo, url, ctx);
  if (!resp) return Fail(resp.error());
  if (!*resp) return std::optional<RepoListing>();
  auto doc = types::ParseJSON((*resp)->body);
  const boost::json::value* siblings =
      (doc && doc->is_object()) ? doc->get_object().if_contains("siblings") : nullptr;
  if (siblings == nullptr || !siblings->is_array()) return std::optional<RepoListing>();
  RepoListing listing;
  for (const auto& item : siblings->get_array()) {
    if (auto f = fileOf(item)) {
      if (listing.files.size() >= kMaxListedFiles) {
        return Fail(fmt::format("repository {} lists more than {} files", repo, kMaxListedFiles));
      }
      listing.files.push_back(std::move(*f));
    }
  }
  return std::optional<RepoListing>(std::move(listing));
}

Result<RepoListing> HubClient::List(std::string_view repo, std::string_view revision,
                                    std::span<const std::string_view> knownNames,
                                    const ContextPtr& ctx) const {
  if (auto st = CheckRepoId(repo); !st) return Fail(st.error());
  if (auto st = CheckRevision(revision); !st) return Fail(st.error());
  auto tree = listTree(repo, revision, ctx);
  if (!tree) return Fail(tree.error());
  if (*tree) return std::move(**tree);
  auto rev = listRevision(repo, revision, ctx);
  if (!rev) return Fail(rev.error());
  if (*rev) return std::move(**rev);
  RepoListing probed;
  probed.probed = true;
  for (std::string_view name : knownNames) {
    auto f = Probe(repo, revision, name, ctx);
    if (!f) return Fail(f.error());
    if (*f) probed.files.push_back(std::move(**f));
  }
  if (probed.files.empty()) {
    return Fail(fmt::format("repository {} at revision {}{}{}", repo, revision, kNotFoundInfix,
                            config_.baseURL));
  }
  return probed;
}

Result<std::optional<RepoFile>> HubClient::Probe(std::string_view repo, std::string_view revision,
                                                 std::string_view path,
                                                 const ContextPtr& ctx) const {
  if (auto st = CheckRepoPath(path); !st) return Fail(st.error());
  // The first answer of the hub carries the LFS facts; the storage it redirects to may not.
  RepoFile f;
  f.path = std::string(path);
  std::string url = ResolveURL(repo, revision, path);
  for (int hop = 0; hop < kMaxRedirects; ++hop) {
    http::Request req;
    req.method = "HEAD";
    req.ctx = ctx;
    req.timeout = kAPITimeout;
    req.url = url;
    if (!config_.token.empty() && URLOrigin(url) == origin_) {
      req.headers.emplace_back("Authorization", "Bearer " + config_.token);
    }
    auto resp = http::Do(req);
    if (!resp) return Fail(resp.error());
    if (resp->status == 401 || resp->status == 403) return Fail(AccessError(repo, resp->status));
    if (resp->status == 404) return std::optional<RepoFile>();
    if (f.sha256.empty()) f.sha256 = shaFromETag(resp->Header("X-Linked-Etag"));
    if (f.size < 0) {
      const std::string linked = resp->Header("X-Linked-Size");
      if (!linked.empty()) {
        char* end = nullptr;
        const long long n = std::strtoll(linked.c_str(), &end, 10);
        if (end != nullptr && *end == '\0' && n >= 0) f.size = n;
      }
    }
    if (isRedirect(resp->status)) {
      const std::string location = resp->Header("Location");
      if (location.empty()) break;
      url = ResolveLocation(url, location);
      continue;
    }
    if (resp->status != 200) {
      return Fail(fmt::format("the hub answered HTTP {} for HEAD {}", resp->status, url));
    }
    if (f.sha256.empty()) f.sha256 = shaFromETag(resp->Header("ETag"));
    if (f.size < 0) f.size = resp->content_length;
    return std::optional<RepoFile>(std::move(f));
  }
  return Fail(fmt::format("HEAD \"{}\": too many redirects", url));
}

}  // namespace tw::hub
