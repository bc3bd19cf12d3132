#include "internal/base/http_client.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "internal/base/ascii.h"
#include "internal/base/curl_library.h"
#include "internal/base/files.h"

namespace tw::http {
namespace {

std::string capitalized(std::string_view method) {
  std::string m(method);
  for (size_t i = 1; i < m.size(); ++i) m[i] = static_cast<char>(std::tolower(m[i]));
  return m;
}

struct Transfer {
  const Request* req;
  Response resp;
  bool headDelivered = false;
  bool abortedByCallback = false;
  bool malformed = false;  // the reply had no readable status line
  CURL* curl = nullptr;
  const CurlLibrary* api = nullptr;

  bool deliverHead() {
    if (headDelivered) return true;
    headDelivered = true;
    curl_off_t cl = -1;
    if (api->easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl) == CURLE_OK && cl >= 0) {
      resp.content_length = cl;
    }
    api->easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &resp.status);
    // curl lets some garbled status lines ("HTTP/200x") through with status 0. That is no HTTP
    // reply: the exchange fails rather than hand a status no caller can pass on.
    if (resp.status < 100 || resp.status > 999) {
      malformed = true;
      return false;
    }
    if (req->on_head && !req->on_head(resp)) {
      abortedByCallback = true;
      return false;
    }
    return true;
  }
};

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new response (after a redirect or an interim 1xx): forget the previous headers.
    t->resp.headers.clear();
    return size * n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
      value.remove_suffix(1);
    t->resp.headers.emplace_back(std::string(name), std::string(value));
  }
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (!t->deliverHead()) return CURL_WRITEFUNC_ERROR;
  if (t->req->on_data) {
    if (!t->req->on_data(std::string_view(data, len))) {
      t->abortedByCallback = true;
      return CURL_WRITEFUNC_ERROR;
    }
  } else {
    t->resp.body.append(data, len);
  }
  return len;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return (t->req->ctx && t->req->ctx->Done()) ? 1 : 0;
}

// Runs the transfer as curl_easy_perform would, through a multi handle, so that the caller learns
// where one batch of received bytes ends: one curl_multi_perform reads what the network has
// delivered so far (the connection is read until it would block) and hands it to the write
// callback, and the wait for more happens only between two such calls.
CURLcode perform(Transfer& t) {
  const CurlLibrary& api = *t.api;
  std::unique_ptr<CURLM, decltype(api.multi_cleanup)> multi(api.multi_init(), api.multi_cleanup);
  if (!multi) return CURLE_OUT_OF_MEMORY;
  CURLM* m = multi.get();
  if (api.multi_add_handle(m, t.curl) != CURLM_OK) return CURLE_FAILED_INIT;

  CURLcode rc = CURLE_OK;
  bool finished = false;
  while (!finished) {
    int running = 0;
    if (CURLMcode mc = api.multi_perform(m, &running); mc != CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      break;
    }
    if (t.req->on_data && t.req->on_received && !t.req->on_received()) {
      t.abortedByCallback = true;
      rc = CURLE_WRITE_ERROR;
      break;
    }
    int queued = 0;
    while (CURLMsg* msg = api.multi_info_read(m, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == t.curl) {
        rc = msg->data.result;
        finished = true;
      }
    }
    if (finished) break;
    if (running == 0) {
      // Not running, yet no outcome reported: never taken for success.
      rc = CURLE_RECV_ERROR;
      break;
    }
    // The same one-second bound curl_easy_perform uses, so that the progress callback (and with
    // it the context's cancellation) is looked at while the peer is silent.
    if (CURLMcode mc = api.multi_poll(m, nullptr, 0, 1000, nullptr); mc != CURLM_OK) {
      rc = CURLE_RECV_ERROR;
      break;
    }
  }
  api.multi_remove_handle(m, t.curl);
  return rc;
}

}  // namespace

std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (ascii::EqualsIgnoreCase(k, name)) return v;
  }
  return "";
}

// CURLOPT_READFUNCTION for Request::body_file: the next bytes of the file.
static size_t readBodyFile(char* buffer, size_t size, size_t count, void* data) {
  const int fd = static_cast<files::Fd*>(data)->get();
  for (;;) {
    const ssize_t n = ::read(fd, buffer, size * count);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return CURL_READFUNC_ABORT;
  }
}

Result<Response> Do(const Request& request) {
  auto loaded = Curl();
  if (!loaded) return Fail(loaded.error());
  const CurlLibrary& api = **loaded;
  std::unique_ptr<CURL, decltype(api.easy_cleanup)> handle(api.easy_init(), api.easy_cleanup);
  if (!handle) return Fail("failed creating HTTP client");
  CURL* c = handle.get();
  Transfer t{&request, {}, false, false, false, c, &api};

  const std::string what = fmt::format("{} \"{}\"", capitalized(request.method), request.url);
  if (request.ctx && request.ctx->Done()) return Fail(what + ": " + request.ctx->ErrText());

  char errbuf[CURL_ERROR_SIZE] = {0};
  api.easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  api.easy_setopt(c, CURLOPT_URL, request.url.c_str());
  api.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  api.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  api.easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  api.easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  api.easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  api.easy_setopt(c, CURLOPT_ACCEPT_ENCODING, nullptr);
  if (request.max_redirects > 0) {
    api.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    api.easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(request.max_redirects));
  }

  // A GET with a body is sent as a custom request: setting a body alone would make it a POST.
  if (request.method == "GET" && request.body.empty()) {
    api.easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    api.easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    api.easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  files::Fd bodyFile;
  if (!request.body_file.empty()) {
    bodyFile = files::Fd(::open(request.body_file.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!bodyFile.valid() || ::fstat(bodyFile.get(), &st) != 0) {
      return Fail(fmt::format("{}: open {}: {}", what, request.body_file, std::strerror(errno)));
    }
    api.easy_setopt(c, CURLOPT_POST, 1L);
    api.easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    api.easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(st.st_size));
    api.easy_setopt(c, CURLOPT_READFUNCTION, readBodyFile);
    api.easy_setopt(c, CURLOPT_READDATA, &bodyFile);
  } else if (!request.body.empty() || request.method == "POST" || request.method == "PUT" ||
             request.method == "PATCH") {
    api.easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    api.easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }

  struct curl_slist* hdrs = nullptr;
  // curl adds "Expect: 100-continue" for larger bodies; peers need not support it.
  hdrs = api.slist_append(hdrs, "Expect:");
  bool hasContentType = false;
  for (const auto& [k, v] : request.headers) {
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    hdrs = api.slist_append(hdrs, line.c_str());
    if (ascii::EqualsIgnoreCase(k, "Content-Type")) hasContentType = true;
  }
  // curl declares a form content type for every body on its own; a request declares only the
  // content type its caller set.
  if (!hasContentType) hdrs = api.slist_append(hdrs, "Content-Type:");
  std::unique_ptr<curl_slist, decltype(api.slist_free_all)> hdrGuard(hdrs, api.slist_free_all);
  api.easy_setopt(c, CURLOPT_HTTPHEADER, hdrs);

  api.easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  api.easy_setopt(c, CURLOPT_HEADERDATA, &t);
  api.easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  api.easy_setopt(c, CURLOPT_WRITEDATA, &t);
  api.easy_setopt(c, CURLOPT_BUFFERSIZE, 32768L);

  // Time limit: the smaller of the request's own and what remains of the context's deadline.
  long timeoutMs = static_cast<long>(request.timeout.count());
  if (request.ctx && request.ctx->Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*request.ctx->Deadline() -
                                                                      Clock::now());
    long l = std::max<long>(1, static_cast<long>(left.count()));
    if (timeoutMs == 0 || l < timeoutMs) timeoutMs = l;
  }
  if (timeoutMs > 0) api.easy_setopt(c, CURLOPT_TIMEOUT_MS, timeoutMs);
  if (request.stall_timeout.count() > 0) {
    // Less than one byte per second over the whole window means nothing arrived in it.
    api.easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    api.easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.stall_timeout.count()));
  }
  if (request.ctx) {
    api.easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    api.easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
    api.easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  }

  CURLcode rc = perform(t);
  if (rc == CURLE_OK && t.deliverHead()) return std::move(t.resp);
  if (t.malformed) return Fail(what + ": malformed HTTP response");
  if (rc == CURLE_OK) return Fail(what + ": aborted");
  if (request.ctx && request.ctx->Done()) return Fail(what + ": " + request.ctx->ErrText());
  if (t.abortedByCallback) return Fail(what + ": aborted");
  std::string detail = errbuf[0] ? std::string(errbuf) : std::string(api.easy_strerror(rc));
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    detail = "timed out waiting for the reply's headers";
    if (t.headDelivered) detail = "timed out reading the reply";
  }
  return Fail(what + ": " + detail);
}

std::string QueryEscape(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char ch : text) {
    if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out.push_back(static_cast<char>(ch));
    } else if (ch == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[ch >> 4]);
      out.push_back(hex[ch & 15]);
    }
  }
  return out;
}

}  // namespace tw::http
