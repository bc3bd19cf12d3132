/*
 * Builds requests from environment settings and prints the messages for failed exchanges. Server
 * requests are plain requests plus an optional bearer key, so a caller chooses by function whether
 * the key is sent. The environment is read on each call and nothing is cached.
 */
#include "apps/cli/server_client.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

namespace tw::cli {
namespace {

std::string envOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  // A variable set to the empty text counts as unset, so the fallback applies.
  return (v && *v) ? std::string(v) : std::string(fallback);
}

void printKeyHint(long status) {
  // Other statuses get no hint, since 401 is the one that concerns credentials. The text then
  // depends on whether a key was set at all.
  if (status != 401) return;
  const char* key = std::getenv("TARNWICK_API_KEY");
  if (key && *key) {
    std::fputs(
        "The server refused the key in TARNWICK_API_KEY: set it to a key the server "
        "accepts.\n",
        stdout);
  } else {
    std::fputs("The server requires an API key: set TARNWICK_API_KEY to a key it accepts.\n",
               stdout);
  }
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

http::Request NewServerRequest(std::string method, std::string url, std::string body,
                               std::string_view contentType) {
  http::Request req = NewRequest(std::move(method), std::move(url), std::move(body), contentType);
  const char* key = std::getenv("TARNWICK_API_KEY");
  if (key && *key) req.headers.emplace_back("Authorization", std::string("Bearer ") + key);
  return req;
}

void printContactError(const std::string& baseURL, const Error& err) {
  fmt::print(stdout, "Error contacting Tarnwick Engine server ({}): {}\nIs 'tw serve' running?\n",
             baseURL, err.message());
}

void printServerError(long status, std::string_view body) {
  // The body is an argument, not the format string, so braces in a JSON body are printed
  // unchanged.
  fmt::print(stdout, "Server returned error ({}): {}\n", status, body);
  printKeyHint(status);
}

}  // namespace tw::cli
