// The catalogue and the weights files agree after the server is killed (SIGKILL) at random
// moments during concurrent pulls and deletes: on every restart each pulled entry matches its
// `<name>.gguf` in size and SHA-256, and no temporary download file is left.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/http_client.h"
#include "pkg/types/json_records.h"
#include "tests/support/fake_upstream.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"

namespace tw::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::vector<std::string> kNames = {"crash-a", "crash-b", "crash-c"};

std::string Sha256Hex(const std::string& data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  std::string out;
  for (unsigned char c : md) out += fmt::format("{:02x}", c);
  return out;
}

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The body served for /w/<seed>: its length and bytes both follow from the seed, so two pulls of
// one name almost always differ in size and always in content.
std::string Body(uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string body(16 * 1024 + rng() % (96 * 1024), '\0');
  for (auto& c : body) c = static_cast<char>(rng());
  return body;
}

// Checks every pulled entry of the running server against its file; returns how many matched.
int CheckCatalogue(ServerProcess& srv, const fs::path& modelDir) {
  auto reply = http::Do({.url = srv.URL("/api/models"), .timeout = 20s});
  EXPECT_TRUE(reply) << reply.error().message();
  if (!reply) return 0;
  auto parsed = types::ParseJSON(reply->body);
  EXPECT_TRUE(parsed && parsed->is_array()) << reply->body;
  if (!parsed || !parsed->is_array()) return 0;
  int matched = 0;
  for (const auto& v : parsed->as_array()) {
    types::ModelManifest m;
    EXPECT_TRUE(types::FromJSONValue(v, m));
    if (std::find(kNames.begin(), kNames.end(), m.Name) == kNames.end()) continue;
    const fs::path file = modelDir / (m.Name + ".gguf");
    EXPECT_TRUE(fs::exists(file)) << m.Name;
    const std::string bytes = ReadAll(file);
    EXPECT_EQ(m.Size, static_cast<int64_t>(bytes.size())) << m.Name;
    EXPECT_EQ(m.ChecksumSHA256, Sha256Hex(bytes)) << m.Name;
    if (m.Size == static_cast<int64_t>(bytes.size()) && m.ChecksumSHA256 == Sha256Hex(bytes)) {
      ++matched;
    }
  }
  for (const auto& e : fs::directory_iterator(modelDir)) {
    const std::string name = e.path().filename().string();
    EXPECT_EQ(name.find(".part-"), std::string::npos) << name;
    EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
    EXPECT_EQ(name.find("manifests.json.bad-"), std::string::npos) << name;
  }
  return matched;
}

TEST(CrashConsistencyTest, EntriesMatchTheirFilesAfterKillsDuringPullsAndDeletes) {
  const TempDir models;
  const fs::path modelDir = models.Path();

  // Bodies come in small flushed pieces, so a kill often lands in the middle of a transfer.
  FakeUpstream upstream([](testing::ResponseWriter& w, testing::Request& r) {
    const std::string body = Body(std::stoull(r.path.substr(r.path.rfind('/') + 1)));
    w.Header().Set("Content-Length", std::to_string(body.size()));
    w.WriteHeader(200);
    constexpr size_t kPiece = 8192;
    for (size_t off = 0; off < body.size(); off += kPiece) {
      if (off > 0 && r.ctx->WaitFor(2ms)) return;
      if (!w.Write(std::string_view(body).substr(off, kPiece)) || !w.Flush()) return;
    }
  });

  std::mt19937_64 rng(::getpid());
  constexpr int kRounds = 30;
  constexpr int kWorkers = 4;
  int checkedEntries = 0;
  for (int round = 0; round <= kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto srv = ServerProcess::Start({.env = {{"TW_MODEL_DIR", modelDir.string()}}});
    ASSERT_TRUE(srv) << srv.error().message();
    checkedEntries += CheckCatalogue(**srv, modelDir);
    if (round == kRounds) break;

    // Workers pull and delete until the server goes away; each exchange is bounded.
    std::atomic<uint64_t> seedCounter{rng()};
    std::vector<std::jthread> workers;
    for (int w = 0; w < kWorkers; ++w) {
      workers.emplace_back([&, w] {
        std::mt19937 local(static_cast<unsigned>(seedCounter.load() + w));
        for (int op = 0; op < 50; ++op) {
          const std::string& name = kNames[local() % kNames.size()];
          http::Request req{.timeout = 10s};
          if (local() % 4 == 0) {
            req.method = "DELETE";
            req.url = (*srv)->URL("/v1/models/" + name);
          } else {
            req.method = "POST";
            req.url = (*srv)->URL("/v1/pull");
            req.body = fmt::format(R"({{"name":"{}","url":"{}/w/{}"}})", name, upstream.URL(),
                                   seedCounter.fetch_add(1));
          }
          if (!http::Do(req)) return;  // the server is gone
        }
      });
    }
    // The kill comes at a random moment of the traffic.
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 400));
    ::kill((*srv)->Pid(), SIGKILL);
    workers.clear();
    srv->reset();
  }
  // The rounds did produce entries to compare (not only empty catalogues).
  EXPECT_GT(checkedEntries, 0);
}

}  // namespace
}  // namespace tw::testing
