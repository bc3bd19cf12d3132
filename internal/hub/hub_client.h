#pragma once
// HubClient: the model hub's HTTP surface, as the Hugging Face hub serves it.
//
//   listing   GET <hub>/api/models/<repo>/tree/<rev>?recursive=true (paged by Link: rel="next"),
//             else GET <hub>/api/models/<repo>/revision/<rev>?blobs=true ("siblings"),
//             else, where the hub serves neither, the known file names probed with HEAD
//   a file    GET/HEAD <hub>/<repo>/resolve/<rev>/<path>
//
// An LFS file's SHA-256 is taken from the listing ("lfs": {"oid"|"sha256"}) or, when probing,
// from the X-Linked-Etag header of the resolve URL's first answer (or an ETag of 64 hexadecimal
// digits). Redirects are followed here, at most 10, and the token (HF_TOKEN) is sent only to the
// hub's own origin (scheme, host and port of the hub address), never to the storage a resolve
// URL redirects to. A 401 or 403 fails with a message that names the repository and says that a
// token with access is needed.
//
// Thread-safe: a client holds only its configuration.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/http_client.h"

namespace tw::hub {

inline constexpr std::string_view kPublicHubURL = "https://huggingface.co";

struct HubConfig {
  std::string baseURL{kPublicHubURL};  // without a trailing '/'
  std::string token{};                 // empty: no token is sent
};

// The hub address is TW_HUB_URL, else HF_ENDPOINT, else the public hub (trailing '/' removed);
// the token is HF_TOKEN. Empty variables count as unset. Read anew on each call.
HubConfig HubConfigFromEnv();

struct RepoFile {
  std::string path;
  int64_t size = -1;   // -1 when not known
  std::string sha256;  // 64 lower-case hex digits for an LFS file; empty when not known
};

struct RepoListing {
  std::vector<RepoFile> files;
  // No listing was served: `files` are the known names that answered a HEAD probe.
  bool probed = false;
};

// "scheme://host:port" of an http(s) URL, lower-cased, with the default port made explicit; ""
// for anything else.
std::string URLOrigin(std::string_view url);
// `location` (a redirect target, absolute or relative) resolved against `base`.
std::string ResolveLocation(std::string_view base, std::string_view location);

// What kind of failure an error of HubClient (or of a fetch wrapping one) is.
enum class HubFault {
  kOther,     // transport errors, unexpected answers
  kNotFound,  // the repository (or revision) is not on the hub
  kRefused,   // 401 or 403: gated, private, or a token without access
};
HubFault FaultOf(const Error& e);

class HubClient {
 public:
  explicit HubClient(HubConfig config);

  const HubConfig& Config() const { return config_; }

  // <hub>/<repo>/resolve/<rev>/<path>, each part escaped.
  std::string ResolveURL(std::string_view repo, std::string_view revision,
                         std::string_view path) const;

  // The repository's files at `revision`. Without a listing, each of `knownNames` is probed with
  // HEAD and those that exist are returned (probed = true). Errors: "repository <repo> at
  // revision <rev> was not found on <hub>", the access message of a 401/403, or the transport
  // error.
  Result<RepoListing> List(std::string_view repo, std::string_view revision,
                           std::span<const std::string_view> knownNames,
                           const ContextPtr& ctx) const;

  // HEAD on the file's resolve URL: its size and checksum, or nothing when the hub answers 404.
  Result<std::optional<RepoFile>> Probe(std::string_view repo, std::string_view revision,
                                        std::string_view path, const ContextPtr& ctx) const;

  // Performs `request` at `url`, following redirects itself (at most 10); the token goes only to
  // the hub's origin. `request.on_head`, when set, sees the final answer only. The result is the
  // final answer, or the error of the last exchange.
  Result<http::Response> Exchange(http::Request request) const;

  // The error for a refused (401/403) request for `repo`.
  Error AccessError(std::string_view repo, long status) const;

 private:
  Result<std::optional<RepoListing>> listTree(std::string_view repo, std::string_view revision,
                                              const ContextPtr& ctx) const;
  Result<std::optional<RepoListing>> listRevision(std::string_view repo, std::string_view revision,
                                                  const ContextPtr& ctx) const;
  // GET of a JSON document of the hub's API (at most kMaxListingBytes); nothing on 404.
  Result<std::optional<http::Response>> getAPI(std::string_view repo, const std::string& url,
                                               const ContextPtr& ctx) const;

  HubConfig config_;
  std::string origin_;
};

}  // namespace tw::hub
