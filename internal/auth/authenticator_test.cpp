/*
 * Checks key validation, the layout of audit lines in the file and on stderr, the modes of what is
 * created, and the escaping of control bytes. Key and escaping checks run tables of cases, while
 * the audit tests share a fixture with a temporary HOME and a fixed umask. An audit test logs
 * through AuditLog, then calls FlushAudit or destroys the Authenticator, and only then reads the
 * file or the captured stderr, because lines may be written after AuditLog returns.
 */
#include "internal/auth/authenticator.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

namespace tw::auth {
namespace {

namespace fs = std::filesystem;

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A final newline adds no empty entry: "a\nb\n" gives two lines, so the size of the result equals
// the number of audit lines.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A temporary directory used as HOME, with TZ and the umask fixed; restores all on exit.
class AuditTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.Set("HOME", dir);
    // Creation modes are masked by the umask: with 022 the requested 0644 and 0755 come out
    // unchanged, while an inherited 077 would give 0600 and 0700 and fail the mode checks.
    oldMask = umask(022);
  }
  void TearDown() override {
    umask(oldMask);
    // The environment goes back before tzset, which re-reads TZ; the other way round the process
    // would keep the test's zone.
    env.Restore();
    tzset();
  }
  void setTZ(const char* tz) {
    env.Set("TZ", tz);
    tzset();
  }

  tw::testing::TempDir home;
  const std::string dir = home.Path();
  tw::testing::ScopedEnv env;
  mode_t oldMask = 022;
};

TEST(ValidateKeyTest, KeyTable) {
  struct Case {
    std::string name;
    std::vector<std::string> keys;
    std::string key;
    bool accepted;
  };
  // Trimming applies to configured keys only, so "  secret-1  " is stored as "secret-1" and the
  // spaced form does not match. Blank keys are dropped, and a list of nothing else leaves the
  // table empty, which accepts whatever is offered.
  const std::vector<Case> cases = {
      {"no keys accepts anything", {}, "whatever", true},
      {"no keys accepts the empty key", {}, "", true},
      {"only blank keys count as none", {"", "  ", "\t"}, "", true},
      {"trimmed key accepted", {"  secret-1  ", ""}, "secret-1", true},
      {"spaced form refused", {"  secret-1  ", ""}, "  secret-1  ", false},
      {"empty key refused when keys exist", {"  secret-1  ", ""}, "", false},
      {"case matters", {"secret-1"}, "SECRET-1", false},
      {"prefix refused", {"secret-1"}, "secret-", false},
      {"second key accepted", {"a", "b", "b"}, "b", true},
  };
  for (const auto& c : cases) {
    // /dev/null is not a directory, so the audit file cannot be opened and the cases leave nothing
    // on disk.
    auto auth = NewAuthenticator(c.keys, "jwt", "/dev/null/tw/audit.log");
    auto [role, ok] = auth->ValidateKey(c.key);
    EXPECT_EQ(ok, c.accepted) << c.name;
    EXPECT_EQ(role, c.accepted ? "admin" : "") << c.name;
  }
}

TEST_F(AuditTest, FileLinesUnderHome) {
  setTZ("UTC0");
  auto auth = NewAuthenticator({"k"}, "s3cret");
  ASSERT_TRUE(auth->HasAuditFile());
  const std::string file = dir + "/.tarnwick/audit.log";
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(stat((dir + "/.tarnwick").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  auth->AuditLog({"/v1/chat/completions", "127.0.0.1:40312", "", ""}, "REQUEST_SUCCESS", 200);
  auth->AuditLog({"/v1/models", "127.0.0.1:40313", "203.0.113.7, 10.0.0.1", "acme"}, "UNAUTHORIZED",
                 401);
  auth->AuditLog({"/api/status", "[::1]:9", "", "org with spaces"}, "RATE_LIMIT_EXCEEDED", 429);
  // Without the flush the lines could still be pending in the writer and the file would read
  // short.
  auth->FlushAudit();

  const std::string text = readAll(file);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  const auto lines = splitLines(text);
  ASSERT_EQ(lines.size(), 3u);
  const std::string ts = R"(\[\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z\] )";
  const std::vector<std::string> rest = {
      R"(Path: /v1/chat/completions \| Action: REQUEST_SUCCESS \| Client: 127\.0\.0\.1:40312 \| Org: default \| Status: 200)",
      R"(Path: /v1/models \| Action: UNAUTHORIZED \| Client: 203\.0\.113\.7, 10\.0\.0\.1 \| Org: acme \| Status: 401)",
      R"(Path: /api/status \| Action: RATE_LIMIT_EXCEEDED \| Client: \[::1\]:9 \| Org: org with spaces \| Status: 429)",
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_TRUE(std::regex_match(lines[i], std::regex(ts + rest[i]))) << lines[i];
  }

  // A second authenticator appends to the same file.
  NewAuthenticator({}, "")->AuditLog({"/health", "p", "", ""}, "REQUEST_SUCCESS", 200);
  // No flush is needed here: the temporary Authenticator dies at the end of the statement above,
  // and its destructor writes the pending lines before closing the file. Three earlier lines plus
  // one make four.
  EXPECT_EQ(splitLines(readAll(file)).size(), 4u);
}

TEST_F(AuditTest, TimeCarriesTheLocalOffset) {
  setTZ("XYZ-1");  // one hour east of UTC, no daylight saving
  auto auth = NewAuthenticator({}, "", dir + "/a/audit.log");
  auth->AuditLog({"/x", "p", "", ""}, "REQUEST_SUCCESS", 200);
  auth->FlushAudit();
  const auto lines = splitLines(readAll(dir + "/a/audit.log"));
  ASSERT_EQ(lines.size(), 1u);
  // POSIX TZ strings count hours west of UTC as positive, so "XYZ-1" appears as +01:00.
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(R"(\[\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\+01:00\] Path: /x .*)")))
      << lines[0];
}

TEST_F(AuditTest, ConsoleCopyIsTrimmedAndTagged) {
  setTZ("UTC0");
  auto auth = NewAuthenticator({}, "the-jwt-secret", dir + "/audit.log");
  ::testing::internal::CaptureStderr();
  auth->AuditLog({"/v1/embeddings", "127.0.0.1:1", "", "o"}, "REQUEST_SUCCESS", 200);
  auth->FlushAudit();
  const std::string err = ::testing::internal::GetCapturedStderr();
  // regex_match must cover the whole capture, so a second line, a blank line or stray output would
  // fail the test too.
  EXPECT_TRUE(std::regex_match(
      err, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[AUDIT\] \[[^\]]+Z\] Path: )"
                      R"(/v1/embeddings \| Action: REQUEST_SUCCESS \| Client: 127\.0\.0\.1:1 \| )"
                      R"(Org: o \| Status: 200\n)")))
      << err;
}

TEST_F(AuditTest, UnopenableFileLeavesConsoleOnly) {
  // ".tarnwick" is a regular file, so the audit directory cannot be created.
  std::ofstream(dir + "/.tarnwick") << "not a directory";
  auto auth = NewAuthenticator({"k"}, "");
  EXPECT_FALSE(auth->HasAuditFile());
  ::testing::internal::CaptureStderr();
  auth->AuditLog({"/x", "p", "", ""}, "UNAUTHORIZED", 401);
  auth->FlushAudit();
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("[AUDIT] ["), std::string::npos);
  EXPECT_TRUE(auth->ValidateKey("k").second);
}

TEST_F(AuditTest, ConcurrentLinesStayWhole) {
  auto auth = NewAuthenticator({}, "", dir + "/audit.log");
  constexpr int kThreads = 6, kLines = 150;
  ::testing::internal::CaptureStderr();
  {
    // jthread joins in its destructor, so leaving this block waits for all the producers, and the
    // flush after it covers every line they logged.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        const std::string peer = "10.0.0." + std::to_string(t) + ":1";
        for (int i = 0; i < kLines; ++i) {
          auth->AuditLog({"/v1/chat/completions", peer, "", ""}, "REQUEST_SUCCESS", 200);
          auth->ValidateKey("x");
        }
      });
    }
  }
  auth->FlushAudit();
  ::testing::internal::GetCapturedStderr();
  const auto lines = splitLines(readAll(dir + "/audit.log"));
  // Six threads of 150 lines give 900; a lost line changes the count, and two lines mixed together
  // fail the pattern below.
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  const std::regex whole(
      R"(\[[^\]]+\] Path: /v1/chat/completions \| Action: REQUEST_SUCCESS \| Client: 10\.0\.0\.\d:1 \| Org: default \| Status: 200)");
  for (const auto& l : lines) ASSERT_TRUE(std::regex_match(l, whole)) << l;
}

TEST(EscapeAuditFieldTest, EveryControlByteIsEscaped) {
  for (int c = 0; c < 0x20; ++c) {
    // The byte is appended as a char, so 0 becomes a real NUL inside the string instead of ending
    // it; byte 10 gives "/a%0Ab".
    const std::string in = std::string("/a") + static_cast<char>(c) + "b";
    EXPECT_EQ(EscapeAuditField(in), fmt::format("/a%{:02X}b", c)) << "byte " << c;
  }
  EXPECT_EQ(EscapeAuditField(std::string("x\x7Fy")), "x%7Fy");
}

TEST(EscapeAuditFieldTest, Table) {
  struct Case {
    std::string name, in, want;
  };
  // Where no valid sequence starts, bytes are escaped one at a time: E2 82 without its third byte
  // becomes %E2%82. C2 9B is valid UTF-8 but a C1 control, so both bytes are escaped, while C2 A0
  // lies just past that range and is kept. The NUL case passes its length, 4, since a plain
  // literal would end at the NUL.
  const std::vector<Case> cases = {
      {"plain path unchanged", "/v1/chat/completions", "/v1/chat/completions"},
      {"percent and spaces kept", "/a%0Ab c", "/a%0Ab c"},
      {"empty", "", ""},
      {"valid multi-byte kept", "/mod\xC3\xA9l/\xE2\x82\xAC/\xF0\x9F\x98\x80",
       "/mod\xC3\xA9l/\xE2\x82\xAC/\xF0\x9F\x98\x80"},
      {"lone high byte", "bad\xFFname", "bad%FFname"},
      {"truncated sequence", "a\xE2\x82", "a%E2%82"},
      {"overlong slash", "\xC0\xAF", "%C0%AF"},
      {"encoded surrogate", "\xED\xA0\x80", "%ED%A0%80"},
      {"C1 control (CSI)", "x\xC2\x9B[2J", "x%C2%9B[2J"},
      {"first non-C1 two-byte kept", "\xC2\xA0", "\xC2\xA0"},
      {"forged second line", "/x\r\n[2020-01-01T00:00:00Z] Path: /forged",
       "/x%0D%0A[2020-01-01T00:00:00Z] Path: /forged"},
      {"terminal escape", "/\x1B[31mred", "/%1B[31mred"},
      {"NUL inside", std::string("/a\0b", 4), "/a%00b"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeAuditField(c.in), c.want) << c.name;
}

// A request path, forwarding header or organisation carrying line breaks and other control
// bytes still gives exactly one line in the file and one on the console.
TEST_F(AuditTest, ControlBytesNeverBreakTheLine) {
  setTZ("UTC0");
  auto auth = NewAuthenticator({}, "", dir + "/audit.log");
  const std::string forged = "\n[2020-01-01T00:00:00Z] Path: /forged | Action: REQUEST_SUCCESS";
  ::testing::internal::CaptureStderr();
  auth->AuditLog({"/v1/models/x" + forged, "127.0.0.1:1", "", ""}, "UNAUTHORIZED", 401);
  // The explicit length 8 counts the NUL, which would otherwise cut the path short after "/a\r".
  // The forwarded value replaces the peer "p" as the client.
  auth->AuditLog({std::string("/a\r\0\x1B[2J", 8), "p", "1.2.3.4\nClient: x", "o\rg"},
                 "REQUEST_SUCCESS", 200);
  auth->FlushAudit();
  const std::string err = ::testing::internal::GetCapturedStderr();
  // splitLines breaks at every newline, so an unescaped one in either request would raise the
  // count above two.
  EXPECT_EQ(splitLines(err).size(), 2u) << err;

  const auto lines = splitLines(readAll(dir + "/audit.log"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("Path: /v1/models/x%0A[2020-01-01T00:00:00Z] Path: /forged | Action: "
                          "REQUEST_SUCCESS | Action: UNAUTHORIZED"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("Path: /a%0D%00%1B[2J | Action: REQUEST_SUCCESS | Client: "
                          "1.2.3.4%0AClient: x | Org: o%0Dg | Status: 200"),
            std::string::npos)
      << lines[1];
  for (const auto& l : lines) {
    for (char ch : l) EXPECT_GE(static_cast<unsigned char>(ch), 0x20) << l;
  }
}

}  // namespace
}  // namespace tw::auth
