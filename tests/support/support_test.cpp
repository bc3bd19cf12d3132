// The shared test support itself: what every other test relies on to clean up after itself and
// to bound its waits.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "tests/support/fake_upstream.h"
#include "tests/support/process.h"
#include "tests/support/raw_http.h"
#include "tests/support/temp_dir.h"

namespace tw::testing {
namespace {

using namespace std::chrono_literals;

// Copies the value out of getenv's storage, which a later setenv or unsetenv may invalidate. An
// absent variable gives nullopt, so it stays distinct from one set to "".
std::optional<std::string> get(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

TEST(ScopedEnvTest, PutsBackTheFirstValueOrTheAbsence) {
  ::setenv("TW_SUPPORT_SET", "before", 1);
  ::unsetenv("TW_SUPPORT_UNSET");
  {
    ScopedEnv env;
    env.Set("TW_SUPPORT_SET", "one");
    env.Set("TW_SUPPORT_SET", "two");  // the value to put back is still "before"
    env.Unset("TW_SUPPORT_SET");
    env.Set("TW_SUPPORT_UNSET", "x");
    EXPECT_EQ(get("TW_SUPPORT_SET"), std::nullopt);
    EXPECT_EQ(get("TW_SUPPORT_UNSET"), "x");
    // Restoring by hand also empties the saved list, so the two checks below see the original
    // state while `env` is still alive.
    env.Restore();
    EXPECT_EQ(get("TW_SUPPORT_SET"), "before");
    EXPECT_EQ(get("TW_SUPPORT_UNSET"), std::nullopt);
    // Saves "before" afresh, as the list is empty again; the destructor at the closing brace has
    // this one entry to undo.
    env.Set("TW_SUPPORT_SET", "after restore");
  }
  EXPECT_EQ(get("TW_SUPPORT_SET"), "before");
  ::unsetenv("TW_SUPPORT_SET");
}

TEST(TempDirTest, WritesNestedFilesAndRemovesEverything) {
  // Lives outside the block so that the path can still be checked once the TempDir is gone.
  std::string path;
  {
    TempDir dir;
    path = dir.Path();
    const std::string file = dir.WriteFile("a/b/tool", "#!/bin/sh\n", 0755);
    EXPECT_EQ(ReadFile(file), "#!/bin/sh\n");
    // The exact bits can be compared because WriteFile sets them with chmod, which the umask does
    // not affect.
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
              std::filesystem::perms(0755));
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(RunTest, ExitStatusSignalsAndTimeLimit) {
  struct Case {
    std::string script;
    std::chrono::milliseconds timeout;
    // A child ended by a signal counts as 128 plus the signal number, so SIGTERM (15) gives 143; a
    // run that hits its limit gives -1.
    int wantStatus;
    bool wantTimedOut;
    std::string wantOut, wantErr;
  };
  const Case cases[] = {
      {"echo out; echo err >&2; exit 3", 10s, 3, false, "out\n", "err\n"},
      {"kill -TERM $$", 10s, 128 + 15, false, "", ""},
      // A child that outlives the limit is killed with its whole group, the background
      // grandchild that holds the output open included.
      {"echo started; sleep 600 & wait", 2s, -1, true, "started\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    const auto start = std::chrono::steady_clock::now();
    auto r = tw::testing::Run({.child = {.path = "/bin/sh",
                                         .args = {"-c", c.script},
                                         .env = ChildEnvironment({}),
                                         .ownGroup = true},
                               .timeout = c.timeout});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->exitStatus, c.wantStatus);
    EXPECT_EQ(r->timedOut, c.wantTimedOut);
    EXPECT_EQ(r->out, c.wantOut);
    EXPECT_EQ(r->err, c.wantErr);
    // The slowest case has a 2 s limit, so 5 s leaves some slack yet still catches a Run that
    // waits for the 600 s sleep to let go of the output.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
}

TEST(FakeUpstreamTest, CannedRepliesFramedAsAsked) {
  struct Case {
    std::string name;
    FakeUpstream::Handler handler;
    std::string wantHead;  // a line the head must hold
    std::string wantBody;
  };
  const Case cases[] = {
      {"length", FakeUpstream::Answer(JsonReply(201, "{}")), "Content-Length: 2", "{}"},
      {"close-delimited pieces",
       FakeUpstream::Answer(CannedReply{.pieces = {"a", "b"}, .contentLength = false}),
       "Connection: close", "ab"},
      {"raw bytes", FakeUpstream::Raw("HTTP/1.1 200 OK\r\nX-Raw: 1\r\n\r\nrest"), "X-Raw: 1",
       "rest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUpstream up(c.handler);
    auto conn = RawConn::Dial(up.Port());
    ASSERT_TRUE(conn) << conn.error().message();
    // Asks for the connection to be closed after the reply, since the read below ends at the close
    // and a close-delimited body has no other end.
    ASSERT_TRUE((*conn)->Send("GET /x?q=1 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
    const std::string all = (*conn)->ReadUntilClose(5s);
    const size_t end = all.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << all;
    // Keeping two characters past `end` leaves the last header line its "\r\n". Every header line
    // then ends alike, and the match runs to the end of the line: "Content-Length: 2" does not
    // pass for "Content-Length: 20".
    EXPECT_NE(all.substr(0, end + 2).find(c.wantHead + "\r\n"), std::string::npos) << all;
    // Skips the four characters of the blank line; "ab" here shows that the two pieces arrive
    // joined, with no chunk sizes between them.
    EXPECT_EQ(all.substr(end + 4), c.wantBody);
    // Must stop the test on a mismatch, because the lines below index the first request.
    ASSERT_EQ(up.RequestCount(), 1u);
    EXPECT_EQ(up.Requests()[0].path, "/x");
    EXPECT_EQ(up.Requests()[0].query, "q=1");
  }
}

TEST(FakeUpstreamTest, DelayedHandlerEndsWhenTheFakeStops) {
  const auto start = std::chrono::steady_clock::now();
  {
    FakeUpstream up(FakeUpstream::Delayed(60s, FakeUpstream::Reply(200, "late")));
    auto conn = RawConn::Dial(up.Port());
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
    // Makes sure the request has reached the fake before the block ends; otherwise the fake could
    // stop with no delayed reply pending and the test would prove nothing.
    ASSERT_TRUE(up.WaitForRequests(1, 5s));
  }  // the destructor must not wait out the handler's minute
  // Leaves room for the wait of up to 5 s above and a prompt stop, but stays far below the 60 s
  // delay.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

}  // namespace
}  // namespace tw::testing
