// tw-server as a program: command line, banner, listening line, configuration file and watcher,
// and the fatal start-up path.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "tests/support/raw_http.h"
#include "tests/support/server_process.h"

namespace tw::testing {
namespace {

using namespace std::chrono_literals;

// Splits at newlines without keeping them. A final newline adds no empty element, while blank
// lines in between are kept: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

TEST(ServerStartupTest, BannerOnStderrAndListeningLineOnStdout) {
  auto srv = ServerProcess::Start();
  ASSERT_TRUE(srv) << srv.error().message();
  auto& s = **srv;
  // Compares the whole of stdout, so a log line straying there fails the test too.
  EXPECT_EQ(s.Stdout(), "🚀 Tarnwick Engine Server listening on http://127.0.0.1:" +
                            std::to_string(s.Port()) + "\n");
  const auto errLines = lines(s.Stderr());
  // Only the first four lines are compared, so other log lines may follow the banner.
  ASSERT_GE(errLines.size(), 4u) << s.Stderr();
  const std::vector<std::string> banner = {
      "==================================================",
      "           Tarnwick Engine v1.0.0                 ",
      "   High-Performance Production AI Runtime Engine  ",
      "==================================================",
  };
  // Ten characters of date, a space, eight of time and a space make up the 20 characters cut off
  // below.
  const std::regex prefix(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  for (size_t i = 0; i < banner.size(); ++i) {
    // Guards the expected text itself, whose trailing spaces count in the comparison and are
    // easily lost in an edit.
    ASSERT_EQ(banner[i].size(), 50u);
    // substr(20) throws on a shorter line, so the length is asserted first.
    ASSERT_GE(errLines[i].size(), 20u);
    EXPECT_TRUE(std::regex_match(errLines[i].substr(0, 20), prefix)) << errLines[i];
    EXPECT_EQ(errLines[i].substr(20), banner[i]);
  }
}

TEST(ServerStartupTest, TakenPortIsFatalAfterTheListeningLine) {
  // Another program holds the port.
  boost::asio::io_context ioc;
  // Port 0 lets the system choose a free port. The acceptor stays open until the test ends, so the
  // server's own bind to that port must fail.
  boost::asio::ip::tcp::acceptor holder(
      ioc, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  const std::string port = std::to_string(holder.local_endpoint().port());
  auto srv = ServerProcess::Start({.env = {{"TW_PORT", port}}, .waitListening = false});
  ASSERT_TRUE(srv) << srv.error().message();
  auto status = (*srv)->WaitExit(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  // The line is expected although the bind fails, because the server announces its address before
  // it listens.
  EXPECT_EQ((*srv)->Stdout(),
            "🚀 Tarnwick Engine Server listening on http://127.0.0.1:" + port + "\n");
  const std::string err = (*srv)->Stderr();
  EXPECT_NE(err.find(" Server startup failed: listen tcp 127.0.0.1:" + port +
                     ": bind: address already in use\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("terminated"), std::string::npos);
}

TEST(ServerStartupTest, UncreatableModelDirectoryIsFatalBeforeListening) {
  // A plain file stands where the model directory's parent should be.
  auto srv = ServerProcess::Start({.env = {{"TW_MODEL_DIR", "blocker/models"}},
                                   .waitListening = false,
                                   .files = {{"blocker", "not a directory"}}});
  ASSERT_TRUE(srv) << srv.error().message();
  auto status = (*srv)->WaitExit(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  // Empty stdout shows that the failure came before the listening line, unlike with the taken port
  // above.
  EXPECT_EQ((*srv)->Stdout(), "");
  const std::string err = (*srv)->Stderr();
  // The leading newline demands some earlier output, and the newline before $ makes the failure
  // the last line.
  EXPECT_TRUE(std::regex_search(
      err,
      std::regex(
          R"(\n\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Failed initializing model store: failed creating model directory: .+\n$)")))
      << err;
}

TEST(ServerStartupTest, CommandLineFlags) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> errHas;
  };
  // Asking for help exits with 0 and misuse with 2; in both cases the usage text goes to stderr.
  const std::vector<Case> cases = {
      {{"-h"}, 0, {"-config string", "Path to tarnwick configuration file"}},
      {{"-help"}, 0, {"-config string"}},
      {{"-bogus"}, 2, {"flag provided but not defined: -bogus", "-config string"}},
      {{"-config"}, 2, {"flag needs an argument: -config", "Path to tarnwick configuration file"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto run = RunProgram("tw-server", c.args);
    ASSERT_TRUE(run) << run.error().message();
    EXPECT_EQ(run->exitStatus, c.status);
    EXPECT_EQ(run->out, "");
    for (const auto& text : c.errHas) EXPECT_NE(run->err.find(text), std::string::npos) << run->err;
    EXPECT_EQ(run->err.find("Tarnwick Engine v1.0.0"), std::string::npos) << "no banner";
  }
}

TEST(ServerStartupTest, ConfigFileIsReadAndItsEditsOnlyLogged) {
  auto srv = ServerProcess::Start({.args = {"--config=conf/tw.json", "ignored-arg"},
                                   .files = {{"conf/tw.json", R"({"rate_limit_rps": 1})"}}});
  ASSERT_TRUE(srv) << srv.error().message();
  auto& s = **srv;
  // rate_limit_rps 1: the second request of one connection is refused.
  auto c = RawConn::Dial(s.Port());
  ASSERT_TRUE(c);
  const std::string req = "GET /api/status HTTP/1.1\r\nHost: x\r\n\r\n";
  // Both requests go out in one send, so no round trip between them gives the one-per-second
  // allowance time to refill.
  ASSERT_TRUE((*c)->Send(req + req));
  auto first = (*c)->ReadResponse();
  auto second = (*c)->ReadResponse();
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->status, 429);
  EXPECT_EQ(second->status, 429);

  // An edit is noticed by the watcher and logged, but the running limit stays.
  // The edit carries a modification time clearly after the original's, whatever the file
  // system's timestamp granularity.
  const std::string conf = s.Home() + "/conf/tw.json";
  const auto original = std::filesystem::last_write_time(conf);
  // The temporary stream closes the file at the end of this statement, so no late write can
  // overwrite the time set next.
  std::ofstream(conf) << R"({"rate_limit_rps": 1000})";
  std::filesystem::last_write_time(conf, original + 10s);
  EXPECT_TRUE(s.WaitForStderr("[SERVER] Dynamic runtime configuration updated.", 10s))
      << s.Stderr();
  EXPECT_NE(s.Stderr().find("[CONFIG] Configuration hot-reloaded from conf/tw.json"),
            std::string::npos);
  auto again = RawConn::Dial(s.Port());
  ASSERT_TRUE(again);
  ASSERT_TRUE((*again)->Send(req + req));
  // The status is not checked, since the earlier requests may have used up the allowance. The
  // second request is refused under a limit of 1 but would pass under 1000, which shows that the
  // old limit is still in force.
  ASSERT_TRUE((*again)->ReadResponse());
  auto limited = (*again)->ReadResponse();
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->status, 429);
}

}  // namespace
}  // namespace tw::testing
