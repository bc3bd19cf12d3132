#pragma once
// How the client reaches the server and the cluster control plane, and the messages it prints
// when an exchange fails.

#include <cstdio>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/http_client.h"
#include "pkg/types/json_records.h"

namespace tw::cli {

// TARNWICK_HOST when set and not empty, otherwise "http://localhost:11434". Read anew on each
// call. Request URLs are this text with the path appended as is.
std::string getServerURL();

// TARNWICK_CLOUD_HOST when set and not empty, otherwise "http://localhost:8080".
std::string getCloudURL();

// A request with no overall time limit, no redirects followed, no credentials, and no headers
// beyond a Content-Type when `contentType` is not empty.
http::Request NewRequest(std::string method, std::string url, std::string body = "",
                         std::string_view contentType = "");

// NewRequest for the server: with "Authorization: Bearer <key>" when TARNWICK_API_KEY is set and
// not empty (read anew on each call), without credentials otherwise. Requests to other hosts
// (the cluster control plane) use NewRequest, so the key never leaves for them.
http::Request NewServerRequest(std::string method, std::string url, std::string body = "",
                               std::string_view contentType = "");

// Prints "Error contacting Tarnwick Engine server (<base>): <err>\nIs 'tw serve' running?\n".
void printContactError(const std::string& baseURL, const Error& err);

// Prints "Server returned error (<status>): <body>\n" with the body unchanged, and, for a 401, how
// to give the server a key: set TARNWICK_API_KEY, or another key when the one set was refused.
void printServerError(long status, std::string_view body);

// Reads the first JSON value of `body` into `out` by the shared reading rules; fails when the
// body holds no well-formed JSON value or a field has the wrong kind.
template <class T>
Status DecodeFirst(std::string_view body, T& out) {
  auto value = types::ParseFirstJSONValue(body);
  if (!value) return Fail(value.error());
  return types::FromJSONValue(*value, out);
}

// Sends `req` to the server at `baseURL` and reads its 200 reply into `out`. Any other outcome
// prints what went wrong (printContactError, printServerError, or "Error parsing response:
// <why>\n") and returns false.
template <class T>
bool FetchRecord(const std::string& baseURL, const http::Request& req, T& out) {
  auto resp = http::Do(req);
  if (!resp) {
    printContactError(baseURL, resp.error());
    return false;
  }
  if (resp->status != 200) {
    printServerError(resp->status, resp->body);
    return false;
  }
  if (auto st = DecodeFirst(resp->body, out); !st) {
    std::fputs(("Error parsing response: " + st.error().message() + "\n").c_str(), stdout);
    return false;
  }
  return true;
}

}  // namespace tw::cli
