#include "internal/gateway/http.h"

#include <gtest/gtest.h>

#include "internal/gateway/response_recorder.h"
#include "internal/gateway/serve_mux.h"

namespace tw::gateway {
namespace {

TEST(HeadersTest, NamesIgnoreCaseFirstValueWinsAndSetReplacesAll) {
  Headers h;
  h.Add("X-Tarnwick-Key", "one");
  h.Add("x-tarnwick-key", "two");
  h.Add("Content-Type", "text/plain");
  EXPECT_EQ(h.Get("X-TARNWICK-KEY"), "one");
  EXPECT_EQ(h.Get("missing"), "");
  EXPECT_FALSE(h.Has("missing"));
  h.Set("X-Tarnwick-Key", "three");
  EXPECT_EQ(h.Get("x-tarnwick-key"), "three");
  EXPECT_EQ(h.size(), 2u);
  h.Del("CONTENT-TYPE");
  EXPECT_FALSE(h.Has("Content-Type"));
  EXPECT_EQ(h.size(), 1u);
}

TEST(QueryTest, FirstDecodedValue) {
  struct Case {
    std::string query, key, want;
  };
  const std::vector<Case> cases = {
      {"model=tarnwick-coder", "model", "tarnwick-coder"},
      {"a=1&model=x&model=y", "model", "x"},
      {"model=a%20b+c", "model", "a b c"},
      {"m%6Fdel=enc", "model", "enc"},
      {"model", "model", ""},
      {"model=", "model", ""},
      {"other=1", "model", ""},
      {"model=%zz&model=ok", "model", "ok"},
      {"", "model", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QueryValue(c.query, c.key), c.want) << c.query;
  }
  Request r;
  r.query = "model=tarnwick-llama3";
  EXPECT_EQ(r.Query("model"), "tarnwick-llama3");
}

TEST(PercentDecodeTest, RejectsMalformedEscapes) {
  std::string out;
  EXPECT_TRUE(PercentDecode("/v1/models/a%2Fb", out, false));
  EXPECT_EQ(out, "/v1/models/a/b");
  EXPECT_TRUE(PercentDecode("a+b", out, false));
  EXPECT_EQ(out, "a+b");
  for (std::string_view bad : {"%", "%4", "%g0", "abc%"}) {
    EXPECT_FALSE(PercentDecode(bad, out, false)) << bad;
  }
}

TEST(StatusTextTest, StandardPhrasesAndUnknownCodes) {
  EXPECT_EQ(StatusText(413), "Request Entity Too Large");
  EXPECT_EQ(StatusText(429), "Too Many Requests");
  EXPECT_EQ(StatusText(503), "Service Unavailable");
  EXPECT_EQ(StatusText(499), "");
}

TEST(ServeMuxTest, ExactPrefixLongestWinsAndNotFound) {
  ServeMux mux;
  std::string hit;
  auto mark = [&hit](std::string name) {
    return [&hit, name](ResponseWriter& w, Request&) {
      hit = name;
      w.Write(name);
    };
  };
  mux.Handle("/v1/models", mark("list"));
  mux.Handle("/v1/models/", mark("delete"));
  mux.Handle("/v1/", mark("v1"));
  mux.Handle("/health", mark("health"));
  struct Case {
    std::string path, want;
  };
  const std::vector<Case> cases = {
      {"/v1/models", "list"},    {"/v1/models/tarnwick-coder", "delete"},
      {"/v1/models/", "delete"}, {"/v1/other", "v1"},
      {"/health", "health"},     {"/health/", ""},
      {"/healthz", ""},          {"/", ""},
  };
  for (const auto& c : cases) {
    hit.clear();
    ResponseRecorder w;
    Request r;
    r.path = c.path;
    mux.ServeHTTP(w, r);
    EXPECT_EQ(hit, c.want) << c.path;
    if (c.want.empty()) {
      EXPECT_EQ(w.Code(), 404);
      EXPECT_EQ(w.Body(), "404 page not found\n");
      EXPECT_EQ(w.HeaderMap().Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(w.HeaderMap().Get("X-Content-Type-Options"), "nosniff");
    }
  }
}

TEST(ServeMuxTest, NotFoundDropsHeadersMeantForTheMatchedReply) {
  ResponseRecorder w;
  w.Header().Set("Content-Length", "99");
  Request r;
  NotFound(w, r);
  EXPECT_FALSE(w.HeaderMap().Has("Content-Length"));
}

}  // namespace
}  // namespace tw::gateway

namespace tw::gateway {
namespace {

TEST(ServeMuxTest, UncleanPathsAreRedirectedNotDispatched) {
  ServeMux mux;
  bool dispatched = false;
  mux.Handle("/v1/models/", [&](ResponseWriter&, Request&) { dispatched = true; });
  struct Case {
    std::string path, query, location;
  };
  const std::vector<Case> cases = {
      {"/v1/models/../../etc/passwd", "", "/etc/passwd"},
      {"/v1/models/./x", "a=1", "/v1/models/x?a=1"},
      {"//v1//models/x", "", "/v1/models/x"},
      {"/v1/models/x y/../a b", "", "/v1/models/a%20b"},
      {"/..", "", "/"},
  };
  for (const auto& c : cases) {
    dispatched = false;
    ResponseRecorder w;
    Request r;
    r.method = "DELETE";
    r.path = c.path;
    r.query = c.query;
    mux.ServeHTTP(w, r);
    EXPECT_FALSE(dispatched) << c.path;
    EXPECT_EQ(w.Code(), 301) << c.path;
    EXPECT_EQ(w.HeaderMap().Get("Location"), c.location) << c.path;
  }
  EXPECT_EQ(CleanPath("/v1/models/"), "/v1/models/");
  EXPECT_EQ(CleanPath("/"), "/");
}

}  // namespace
}  // namespace tw::gateway
