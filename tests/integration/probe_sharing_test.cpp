// The unauthenticated status routes share one hardware probe: a burst of requests runs the GPU
// tool about once per second, not once per request.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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

TEST(ProbeSharingTest, StatusBurstRunsTheToolAboutOncePerSecond) {
  const TempDir binDir;
  const fs::path bin = binDir.Path();
  const fs::path runs = bin / "runs";
  {
    std::ofstream tool(bin / "nvidia-smi");
    tool << "#!/bin/sh\necho run >> '" << runs.string()
         << "'\nprintf '0, Probe GPU, 100, 1, 99, 5, 30\\n'\n";
  }
  ::chmod((bin / "nvidia-smi").c_str(), 0755);
  const char* path = std::getenv("PATH");
  auto srv = ServerProcess::Start(
      {.env = {{"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")}}});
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

}  // namespace
}  // namespace tw::testing
