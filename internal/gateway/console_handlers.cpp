// The web console: "/" and "/ui/<file>", outside the middleware. The page holds no data; every
// call it makes goes to the API routes and through their key check.

#include <string>

#include "internal/gateway/errors.h"
#include "internal/gateway/handlers.h"
#include "internal/gateway/router.h"
#include "internal/webui/webui.h"

namespace tw::gateway {

Response handleConsole(Request& r) {
  // "/" is the route table's catch-all, so every path no other pattern claims arrives here.
  const webui::Asset* asset = webui::FindAsset(r.path);
  if (asset == nullptr) return NotFound();
  if (r.method != "GET" && r.method != "HEAD") {
    Reply reply = writeAPIError(ApiError::kInvalidMethod, "method not allowed");
    reply.fields.set(http::field::allow, "GET, HEAD");
    return reply;
  }
  // A HEAD gets the reply of the GET; the connection sends its head alone, Content-Length
  // included.
  Reply reply{200, {}, std::string(asset->body)};
  reply.fields.set(http::field::content_type, asset->contentType);
  reply.fields.set("Content-Security-Policy", webui::kContentSecurityPolicy);
  reply.fields.set(http::field::cache_control, webui::kCacheControl);
  return reply;
}

}  // namespace tw::gateway
