#include "apps/server/server_flags.h"

#include <gtest/gtest.h>

namespace tw::server {
namespace {

struct Case {
  std::vector<std::string> args;
  bool proceeds;
  std::string configPath;  // when it proceeds
  int exitCode;            // when it stops
  std::string messageStart;
};

TEST(ServerFlagsTest, AcceptsEveryOptionFormAndStopsAtUsageErrors) {
  const std::string usage = ServerUsage("tw-server");
  const std::vector<Case> cases = {
      {{}, true, "", 0, ""},
      {{"-config", "a.json"}, true, "a.json", 0, ""},
      {{"-config=b.json"}, true, "b.json", 0, ""},
      {{"--config", "c.json"}, true, "c.json", 0, ""},
      {{"--config=d.json"}, true, "d.json", 0, ""},
      {{"-config="}, true, "", 0, ""},
      {{"-config", "a.json", "extra", "-bogus"}, true, "a.json", 0, ""},
      {{"serve", "-config", "x"}, true, "", 0, ""},
      {{"--", "-config", "x"}, true, "", 0, ""},
      {{"-config", "-h"}, true, "-h", 0, ""},
      {{"-h"}, false, "", 0, "Usage of tw-server:"},
      {{"-help"}, false, "", 0, "Usage of tw-server:"},
      {{"--help"}, false, "", 0, "Usage of tw-server:"},
      {{"-port", "1"}, false, "", 2, "flag provided but not defined: -port\n"},
      {{"-config"}, false, "", 2, "flag needs an argument: -config\n"},
      {{"---config"}, false, "", 2, "bad flag syntax: ---config\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto out = ParseServerFlags("tw-server", c.args);
    ASSERT_EQ(out.flags.has_value(), c.proceeds);
    if (c.proceeds) {
      EXPECT_EQ(out.flags->configPath, c.configPath);
      continue;
    }
    EXPECT_EQ(out.exitCode, c.exitCode);
    EXPECT_TRUE(out.message.starts_with(c.messageStart)) << out.message;
    EXPECT_TRUE(out.message.ends_with(usage)) << out.message;
  }
}

TEST(ServerFlagsTest, UsageListsTheOptionAndItsDescription) {
  EXPECT_EQ(ServerUsage("/bin/tw-server"),
            "Usage of /bin/tw-server:\n  -config string\n    \tPath to tarnwick configuration "
            "file\n");
}

}  // namespace
}  // namespace tw::server
