#pragma once
// The web console: a page and its scripts, styles and icon, compiled into the server so that it
// needs nothing installed and nothing from the network. The page holds no data; everything it
// shows comes from the API, through the API's own key check.
//
// Paths: "/" is the page itself, "/ui/<file>" any file of the console (the page included, as
// "/ui/index.html"). Every reply should carry kContentSecurityPolicy: it admits the console's own
// scripts and styles and nothing inline, so text from the server can never run as script.

#include <span>
#include <string_view>

namespace tw::webui {

struct Asset {
  std::string_view name;         // file name, such as "app.js"
  std::string_view contentType;  // the Content-Type to send
  std::string_view body;         // the file's bytes
};

inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// The files change only with the binary, but a browser should still ask again after an upgrade.
inline constexpr std::string_view kCacheControl = "no-cache";

// The path prefix of the console's files.
inline constexpr std::string_view kAssetPrefix = "/ui/";

// The asset for a request path (without its query), or nullptr: "/" and "/ui/<file>" where
// <file> is exactly one of the embedded names. Anything else misses, including "/ui/",
// "/ui/../x" and names with a further slash.
const Asset* FindAsset(std::string_view path);

// Every embedded asset, sorted by name.
std::span<const Asset> Assets();

// The Content-Type for a file name, by its extension ("application/octet-stream" when unknown).
std::string_view ContentTypeFor(std::string_view name);

}  // namespace tw::webui
