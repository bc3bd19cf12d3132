// Uploads in the HTTP core: a body the upload router takes goes to its sink in bounded pieces,
// in order, under the upload's own size bound instead of the body limit; other requests keep
// the body limit.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/gateway/http_server.h"
#include "internal/gateway/worker_pool.h"
#include "tests/support/raw_http.h"

namespace tw::gateway {
namespace {

using namespace std::chrono_literals;
using testing::RawConn;

// Records what it is given; fails once `failAfter` bytes have arrived (0: never).
class RecordingSink : public BodySink {
 public:
  explicit RecordingSink(size_t failAfter = 0) : failAfter_(failAfter) {}
  Status Write(std::string_view piece) override {
    std::lock_guard lock(mu_);
    if (failAfter_ > 0 && bytes_.size() + piece.size() > failAfter_) return Fail("disk full");
    bytes_.append(piece);
    largest_ = std::max(largest_, piece.size());
    return {};
  }
  std::string bytes() const {
    std::lock_guard lock(mu_);
    return bytes_;
  }
  size_t largest() const {
    std::lock_guard lock(mu_);
    return largest_;
  }

 private:
  mutable std::mutex mu_;
  size_t failAfter_;
  std::string bytes_;
  size_t largest_ = 0;
};

class UploadTest : public ::testing::Test {
 protected:
  // Serves with a 1 KiB body limit and uploads at "/up" (bound `maxBytes`) into `sink`.
  void Serve(std::shared_ptr<RecordingSink> sink, uint64_t maxBytes) {
    ServerOptions options;
    options.ioThreads = 2;
    options.maxBodyBytes = 1024;
    server_ = std::make_unique<HttpServer>(
        [](Request& r) {
          return TextReply(200, r.upload ? "upload" : "body=" + std::to_string(r.body.size()));
        },
        pools_, options);
    server_->SetUploads("/up", [sink, maxBytes](const Request& head) -> std::optional<Upload> {
      if (head.Query("refuse") == "1") return std::nullopt;
      return Upload{maxBytes, sink};
    });
    auto st = server_->Listen("127.0.0.1", 0);
    ASSERT_TRUE(st) << st.error().message();
    serving_ = std::thread([this] { (void)server_->Serve(); });
  }
  void TearDown() override {
    if (server_) {
      server_->Stop();
      serving_.join();
    }
  }
  testing::RawResponse Post(const std::string& target, const std::string& body,
                            bool chunked = false) {
    auto c = RawConn::Dial(server_->Port());
    EXPECT_TRUE(c.has_value());
    if (!c) return {};
    std::string req = "POST " + target + " HTTP/1.1\r\nHost: x\r\n";
    if (chunked) {
      req += "Transfer-Encoding: chunked\r\n\r\n";
      for (size_t at = 0; at < body.size(); at += 100000) {
        const std::string piece = body.substr(at, 100000);
        req += fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
      }
      req += "0\r\n\r\n";
    } else {
      req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    (*c)->Send(req);
    auto r = (*c)->ReadResponse(20s);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    return r ? *r : testing::RawResponse{};
  }

  WorkerPools pools_{2, 2};
  std::unique_ptr<HttpServer> server_;
  std::thread serving_;
};

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 131 + i / 977);
  return s;
}

TEST_F(UploadTest, BodyReachesTheSinkInBoundedPiecesInOrder) {
  auto sink = std::make_shared<RecordingSink>();
  Serve(sink, 64 << 20);
  const std::string body = Pattern(5 << 20);  // far above the 1 KiB body limit
  for (const bool chunked : {false, true}) {
    auto r = Post("/up?x=1", body, chunked);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, "upload");
  }
  EXPECT_TRUE(sink->bytes() == body + body);
  // The connection holds about one piece at a time, never the whole body.
  EXPECT_LE(sink->largest(), (size_t{1} << 20) + (size_t{64} << 10));
}

TEST_F(UploadTest, BoundsAndRefusals) {
  auto sink = std::make_shared<RecordingSink>();
  Serve(sink, 4096);
  // Past the upload's bound, declared or chunked: 413.
  EXPECT_EQ(Post("/up", Pattern(5000)).status, 413);
  EXPECT_EQ(Post("/up", Pattern(5000), true).status, 413);
  // A request the router does not take, and any other route, keep the 1 KiB body limit.
  EXPECT_EQ(Post("/up?refuse=1", Pattern(2000)).status, 413);
  auto small = Post("/up?refuse=1", Pattern(100));
  EXPECT_EQ(small.body, "body=100");
  EXPECT_EQ(Post("/other", Pattern(2000)).status, 413);
}

TEST_F(UploadTest, AFailingSinkEndsTheUploadWithItsError) {
  auto sink = std::make_shared<RecordingSink>(1 << 20);
  Serve(sink, 64 << 20);
  auto r = Post("/up", Pattern(3 << 20));
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body.find("disk full"), std::string::npos) << r.body;
}

}  // namespace
}  // namespace tw::gateway
