/*
 * Carries out HTTP exchanges whose failure is recorded without stopping the calling test, and
 * formats the exact error text that replies are compared with.
 */
#include "tests/support/http_calls.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tw::testing {

http::Response MustDo(http::Request req, std::chrono::milliseconds timeout) {
  req.timeout = timeout;
  auto r = http::Do(req);
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : http::Response{};
}

std::string ErrorBody(int code, std::string_view status, std::string_view message,
                      std::string_view type) {
  // Doubled braces print as single ones; the arguments go in without JSON escaping.
  return fmt::format(R"({{"code":{},"status":"{}","message":"{}","type":"{}"}})", code, status,
                     message, type) +
         "\n";
}

}  // namespace tw::testing
