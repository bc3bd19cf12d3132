#pragma once
// The one upstream exchange the HTTP drivers make: POST a JSON body and take the reply body of a
// 200 answer.

#include <chrono>
#include <optional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/http_client.h"

namespace tw::inference {

// POSTs `body` to `url` within `timeout` and the context's deadline, following at most 10
// redirects. Returns the reply body of a 200 answer; a 200 whose body breaks off counts as an
// empty body. Returns std::nullopt when the exchange fails or the status is not 200, which is
// when the driver answers locally.
std::optional<std::string> postForReplyBody(const std::string& url, http::Headers headers,
                                            std::string body, std::chrono::milliseconds timeout,
                                            const ContextPtr& ctx);

}  // namespace tw::inference
