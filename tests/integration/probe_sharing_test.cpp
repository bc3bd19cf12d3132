// The unauthenticated status routes share one hardware probe: a burst of requests runs the GPU
// tool about once per second, not once per request, and requests waiting for a slow probe hold
// no worker thread that other routes need.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/http_client.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"

namespace tw::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

size_t CountLines(const fs::path& p) {
  std::ifstream in(p);
  size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

// A server whose PATH starts with `bin`, after writing `script` there as its nvidia-smi.
Result<std::unique_ptr<ServerProcess>> StartWithTool(const fs::path& bin,
                                                     const std::string& script) {
  {
    std::ofstream tool(bin / "nvidia-smi");
    tool << "#!/bin/sh\n" << script;
  }
  ::chmod((bin / "nvidia-smi").c_str(), 0755);
  const char* path = std::getenv("PATH");
  return ServerProcess::Start(
      {.env = {{"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")}}});
}

TEST(ProbeSharingTest, StatusBurstRunsTheToolAboutOncePerSecond) {
  const TempDir binDir;
  const fs::path bin = binDir.Path();
  const fs::path runs = bin / "runs";
  auto srv = StartWithTool(
      bin, "echo run >> '" + runs.string() + "'\nprintf '0, Probe GPU, 100, 1, 99, 5, 30\\n'\n");
  ASSERT_TRUE(srv) << srv.error().message();

  const auto started = std::chrono::steady_clock::now();
  constexpr int kThreads = 4, kRequests = 50;
  std::vector<std::jthread> clients;
  for (int t = 0; t < kThreads; ++t) {
    clients.emplace_back([&, t] {
      const char* routes[] = {"/health", "/metrics", "/api/status"};
      for (int i = 0; i < kRequests; ++i) {
        auto r = http::Do({.url = (*srv)->URL(routes[(t + i) % 3]), .timeout = 20s});
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->status, 200);
        if (routes[(t + i) % 3] == std::string("/api/status")) {
          EXPECT_NE(r->body.find("Probe GPU / CUDA"), std::string::npos) << r->body;
        }
      }
    });
  }
  clients.clear();
  const auto elapsed = std::chrono::steady_clock::now() - started;
  // One probe per second of the burst at most, plus the first one.
  const size_t bound =
      static_cast<size_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count()) + 2;
  EXPECT_GE(CountLines(runs), 1u);
  EXPECT_LE(CountLines(runs), bound) << kThreads * kRequests << " requests";
}

// With the tool stalled, probe requests pile up behind the one probe in flight. They must not
// take the general lane's threads: a route that needs one (deleting a model) still answers
// while the probe runs, and every waiting probe gets its reply once the tool returns.
TEST(ProbeSharingTest, WaitersForAStalledProbeLeaveTheWorkerPoolFree) {
  const TempDir binDir;
  const fs::path bin = binDir.Path();
  const fs::path started = bin / "started", gate = bin / "gate", gaveUp = bin / "gave-up";
  // Runs until the test opens the gate, or gives up after 4 s (inside the 5 s time limit).
  auto srv =
      StartWithTool(bin, ": > '" + started.string() + "'\ni=0\nwhile [ ! -e '" + gate.string() +
                             "' ] && [ $i -lt 80 ]; do sleep 0.05; i=$((i+1)); done\n[ -e '" +
                             gate.string() + "' ] || : > '" + gaveUp.string() +
                             "'\nprintf '0, Stalled GPU, 100, 1, 99, 5, 30\\n'\n");
  ASSERT_TRUE(srv) << srv.error().message();

  // More waiting probes than the general lane has threads (16).
  constexpr int kProbes = 24;
  const char* routes[] = {"/health", "/metrics", "/api/status"};
  std::atomic<int> answered{0}, ok{0};
  std::vector<std::jthread> clients;
  auto probe = [&](int i) {
    clients.emplace_back([&, i] {
      auto r = http::Do({.url = (*srv)->URL(routes[i % 3]), .timeout = 20s});
      ++answered;
      if (r && r->status == 200) ++ok;
    });
  };
  probe(0);
  for (int i = 0; i < 200 && !fs::exists(started); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(fs::exists(started)) << "the tool never ran";
  for (int i = 1; i < kProbes; ++i) probe(i);
  std::this_thread::sleep_for(300ms);  // let them reach the server

  auto del =
      http::Do({.method = "DELETE", .url = (*srv)->URL("/v1/models/absent"), .timeout = 20s});
  ASSERT_TRUE(del) << del.error().message();
  EXPECT_EQ(del->status, 404) << del->body;
  EXPECT_FALSE(fs::exists(gaveUp)) << "the delete waited for the stalled probe";
  EXPECT_EQ(answered.load(), 0) << "a probe was answered before the tool returned";

  std::ofstream(gate) << "go\n";
  clients.clear();
  EXPECT_EQ(ok.load(), kProbes);
  auto status = http::Do({.url = (*srv)->URL("/api/status"), .timeout = 20s});
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_NE(status->body.find("Stalled GPU / CUDA"), std::string::npos) << status->body;
}

}  // namespace
}  // namespace tw::testing
