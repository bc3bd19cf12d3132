#pragma once
// HTTP calls of the integration tests against the running tw-server.

#include <chrono>
#include <string>
#include <string_view>

#include "internal/base/http_client.h"

namespace tw::testing {

// Performs `req` with `timeout`; a failed exchange fails the test and gives an empty response
// (status 0), so the test's own checks report what was missing.
http::Response MustDo(http::Request req,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20));

// The body of an API error reply: the compact JSON line of the error writer.
std::string ErrorBody(int code, std::string_view status, std::string_view message,
                      std::string_view type);

}  // namespace tw::testing
