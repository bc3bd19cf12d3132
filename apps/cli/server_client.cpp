#include "apps/cli/server_client.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

namespace tw::cli {
namespace {

std::string envOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return (v && *v) ? std::string(v) : std::string(fallback);
}

}  // namespace

std::string getServerURL() { return envOr("TARNWICK_HOST", "http://localhost:11434"); }

std::string getCloudURL() { return envOr("TARNWICK_CLOUD_HOST", "http://localhost:8080"); }

http::Request NewRequest(std::string method, std::string url, std::string body,
                         std::string_view contentType) {
  http::Request req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.body = std::move(body);
  if (!contentType.empty()) req.headers.emplace_back("Content-Type", std::string(contentType));
  return req;
}

void printContactError(const std::string& baseURL, const Error& err) {
  fmt::print(stdout, "Error contacting Tarnwick Engine server ({}): {}\nIs 'tw serve' running?\n",
             baseURL, err.message());
}

void printServerError(long status, std::string_view body) {
  fmt::print(stdout, "Server returned error ({}): {}\n", status, body);
}

}  // namespace tw::cli
