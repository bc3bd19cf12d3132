// tw-server start-up with a configuration file that cannot be used: it stops with status 1 and
// one line naming the file and the problem, instead of serving without the file's settings.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"

namespace tw::testing {
namespace {

using namespace std::chrono_literals;

TEST(ConfigStartTest, UnusableConfigFileStopsTheServer) {
  const TempDir fifoDir;
  const std::string fifo = fifoDir.Join("tw.json");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  struct Case {
    std::string name;
    std::string path;
    std::string content;  // written as a file under HOME when non-empty
    std::string problem;
  };
  const std::vector<Case> cases = {
      {"not JSON", "tw.json", R"({"api_keys": ["k1"],)", "invalid JSON"},
      {"wrong kind", "tw.json", R"({"api_keys": "k1"})", R"(cannot read "api_keys")"},
      {"null", "tw.json", "null", "json: the configuration must be an object"},
      {"a number", "tw.json", "11434", "json: the configuration must be an object"},
      {"FIFO", fifo, "", "not a regular file"},
      {"endless device", "/dev/zero", "", "not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessOptions o{.args = {"-config", c.path}, .waitListening = false};
    if (!c.content.empty()) o.files = {{c.path, c.content}};
    auto srv = ServerProcess::Start(o);
    ASSERT_TRUE(srv) << srv.error().message();
    auto status = (*srv)->WaitExit(10s);
    ASSERT_TRUE(status.has_value()) << "the server kept running";
    EXPECT_EQ(*status, 1);
    EXPECT_EQ((*srv)->Stdout(), "");  // never listened
    const std::string err = (*srv)->Stderr();
    EXPECT_NE(
        err.find(" Failed loading configuration: configuration file " + c.path + ": " + c.problem),
        std::string::npos)
        << err;
  }
}

TEST(ConfigStartTest, MissingConfigFileWarnsAndServes) {
  auto srv = ServerProcess::Start({.args = {"-config", "absent.json"}});
  ASSERT_TRUE(srv) << srv.error().message();
  EXPECT_NE(
      (*srv)->Stderr().find(
          "[CONFIG] Configuration file absent.json not found; using defaults and environment"),
      std::string::npos)
      << (*srv)->Stderr();
}

}  // namespace
}  // namespace tw::testing
