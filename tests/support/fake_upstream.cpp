#include "tests/support/fake_upstream.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tw::testing {

FakeUpstream::FakeUpstream(Handler handler, gateway::ServerOptions options)
    : handler_(std::move(handler)) {
  server_ = std::make_unique<gateway::HttpServer>(
      [this](gateway::ResponseWriter& w, gateway::Request& r) {
        Handler h;
        {
          std::lock_guard lock(mu_);
          requests_.push_back(
              RecordedRequest{r.method, r.target, r.path, r.query, r.headers, r.body});
          h = handler_;
        }
        cv_.notify_all();
        if (h) {
          h(w, r);
        } else {
          w.WriteHeader(200);
          w.Write("ok");
        }
      },
      options);
  auto st = server_->Listen("127.0.0.1", 0);
  if (!st) {
    ADD_FAILURE() << "FakeUpstream: " << st.error().message();
    return;
  }
  port_ = server_->Port();
  serving_ = std::thread([this] { (void)server_->Serve(); });
}

FakeUpstream::~FakeUpstream() {
  server_->Close();
  if (serving_.joinable()) serving_.join();
}

std::string FakeUpstream::URL() const { return fmt::format("http://127.0.0.1:{}", port_); }

void FakeUpstream::SetHandler(Handler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

std::vector<RecordedRequest> FakeUpstream::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

size_t FakeUpstream::RequestCount() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

bool FakeUpstream::WaitForRequests(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

FakeUpstream::Handler FakeUpstream::Reply(int status, std::string body, std::string contentType) {
  return [=](gateway::ResponseWriter& w, gateway::Request&) {
    if (!contentType.empty()) w.Header().Set("Content-Type", contentType);
    w.WriteHeader(status);
    w.Write(body);
  };
}

FakeUpstream::Handler FakeUpstream::Stream(int status, std::vector<std::string> pieces,
                                           std::chrono::milliseconds delay,
                                           std::string contentType) {
  return [=](gateway::ResponseWriter& w, gateway::Request& r) {
    if (!contentType.empty()) w.Header().Set("Content-Type", contentType);
    w.WriteHeader(status);
    for (size_t i = 0; i < pieces.size(); ++i) {
      if (i > 0 && r.ctx->WaitFor(delay)) return;  // the client went away
      if (!w.Write(pieces[i]) || !w.Flush()) return;
    }
  };
}

}  // namespace tw::testing
