/*
 * Sends one POST and reduces its outcome to a body or nullopt, using the status noted when the
 * head arrives to tell a broken-off 200 from other failures.
 */
#include "internal/inference/upstream_post.h"

#include <utility>

namespace tw::inference {

std::optional<std::string> postForReplyBody(const std::string& url, http::Headers headers,
                                            std::string body, std::chrono::milliseconds timeout,
                                            const ContextPtr& ctx) {
  http::Request req;
  req.method = "POST";
  req.url = url;
  req.headers = std::move(headers);
  req.body = std::move(body);
  req.timeout = timeout;
  req.ctx = ctx;
  req.max_redirects = 10;
  long headStatus = 0;
  req.on_head = [&headStatus](const http::Response& head) {
    headStatus = head.status;
    return true;
  };

  auto res = http::Do(req);
  if (res) {
    if (res->status != 200) return std::nullopt;
    return std::move(res->body);
  }
  // Reached when Do failed. A status still at 0 means no head was seen; 200 means only the body
  // was lost, which gives an empty string, distinct from nullopt.
  if (headStatus != 200) return std::nullopt;
  return std::string();
}

}  // namespace tw::inference
