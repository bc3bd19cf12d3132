// The terminal chat of `tw run MODEL`, driven through a pseudo-terminal against a recording fake
// server that streams its replies as server-sent events.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "apps/cli/cli_test_support.h"
#include "tests/support/server_process.h"

namespace tw::cli::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// `tw` with its standard streams on a pseudo-terminal: the test types into the terminal and
// reads what it shows. Every wait is bounded; the child is killed when the object goes.
class TerminalTw {
 public:
  TerminalTw(const std::vector<std::string>& args, const std::string& host,
             const std::string& apiKey = "") {
    const TempDir& home = home_;
    std::vector<std::pair<std::string, std::string>> set = {
        {"TARNWICK_HOST", host}, {"HOME", home.Path()}, {"TERM", "xterm"}};
    if (!apiKey.empty()) set.emplace_back("TARNWICK_API_KEY", apiKey);
    auto env = tw::testing::ChildEnvironment(
        set, [&](std::string_view name) { return name == "TARNWICK_API_KEY" && apiKey.empty(); });
    std::vector<std::string> argv = {TwBinary()};
    argv.insert(argv.end(), args.begin(), args.end());
    winsize ws{.ws_row = 24, .ws_col = 100, .ws_xpixel = 0, .ws_ypixel = 0};
    pid_ = ::forkpty(&master_, nullptr, nullptr, &ws);
    if (pid_ == 0) {
      std::vector<char*> a, e;
      for (auto& s : argv) a.push_back(s.data());
      a.push_back(nullptr);
      for (auto& s : env) e.push_back(s.data());
      e.push_back(nullptr);
      ::execve(a[0], a.data(), e.data());
      ::_exit(127);
    }
    EXPECT_GT(pid_, 0) << "forkpty failed";
  }
  ~TerminalTw() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
  }
  TerminalTw(const TerminalTw&) = delete;
  TerminalTw& operator=(const TerminalTw&) = delete;

  void Type(std::string_view keys) {
    ASSERT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }

  // Waits until `text` shows after everything already waited for; the next wait starts after it.
  bool WaitFor(std::string_view text, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      const size_t at = shown_.find(text, seen_);
      if (at != std::string::npos) {
        seen_ = at + text.size();
        return true;
      }
      if (!readSome(deadline)) return false;
    }
  }

  // The exit status once the child ends within `timeout`.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout = 10s) {
    const auto deadline = Clock::now() + timeout;
    while (!status_) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      if (Clock::now() >= deadline) return std::nullopt;
      readSome(std::min(deadline, Clock::now() + 50ms));
    }
    return status_;
  }

  const std::string& Shown() const { return shown_; }

 private:
  // Reads what the terminal shows until `deadline`; false when nothing more came.
  bool readSome(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) {
      std::this_thread::sleep_for(10ms);  // the child has closed the terminal: nothing more
      return false;
    }
    shown_.append(buf, static_cast<size_t>(n));
    return true;
  }

  TempDir home_;
  int master_ = -1;
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string shown_;
  size_t seen_ = 0;
};

std::string event(std::string_view content, bool done = false) {
  std::string e =
      R"(data: {"id":"chatcmpl-tw-1","model":"m1","delta":{"role":"assistant","content":")";
  e += content;
  e += R"("},"done":)";
  e += done ? R"(true,"tokens_per_sec":12.5})" : "false}";
  return e + "\n\n";
}

// The n-th reply (from 1): "Reply n", its events cut in the middle of a line.
CannedReply streamedReply(size_t n) {
  const std::string all =
      event("Reply ") + event(std::to_string(n)) + event("", true) + "data: [DONE]\n\n";
  const size_t cut = all.size() / 2;
  return {.status = 200,
          .headers = {{"Content-Type", "text/event-stream"}},
          .pieces = {all.substr(0, cut), all.substr(cut)},
          .pause = 20ms};
}

std::string userMessage(std::string_view text) {
  return std::string(R"({"role":"user","content":")") + std::string(text) + "\"}";
}
std::string assistantMessage(std::string_view text) {
  return std::string(R"({"role":"assistant","content":")") + std::string(text) + "\"}";
}
std::string chatBody(const std::vector<std::string>& messages) {
  std::string body = R"({"model":"m","messages":[)";
  for (size_t i = 0; i < messages.size(); ++i) body += (i ? "," : "") + messages[i];
  return body + R"(],"stream":true})";
}

FakeUpstream::Handler numberedReplies() {
  auto count = std::make_shared<std::atomic<size_t>>(0);
  return FakeUpstream::Answer([count](const Request&) { return streamedReply(++*count); });
}

TEST(CliChatTest, TurnsShareTheConversationUntilCleared) {
  FakeUpstream s(numberedReplies());
  TerminalTw tw({"run", "m"}, s.URL());
  ASSERT_TRUE(tw.WaitFor("Interactive chat session started with model 'm'")) << tw.Shown();
  ASSERT_TRUE(tw.WaitFor(">>> ")) << tw.Shown();
  tw.Type("Hello there\r");
  ASSERT_TRUE(tw.WaitFor("Reply 1")) << tw.Shown();
  EXPECT_NE(tw.Shown().find(">>> Hello there\x1b[K"), std::string::npos)
      << "the line typed in one go stays on the screen: " << tw.Shown();
  ASSERT_TRUE(tw.WaitFor("[m1 | 12.50 tokens/sec]")) << tw.Shown();
  ASSERT_TRUE(tw.WaitFor(">>> ")) << tw.Shown();
  tw.Type("And again\r");
  ASSERT_TRUE(tw.WaitFor("Reply 2")) << tw.Shown();
  ASSERT_TRUE(tw.WaitFor(">>> ")) << tw.Shown();
  tw.Type("/help\r");
  ASSERT_TRUE(tw.WaitFor("Commands: /clear")) << tw.Shown();
  tw.Type("/clear\r");
  ASSERT_TRUE(tw.WaitFor("(A new conversation.)")) << tw.Shown();
  tw.Type("Fresh start\r");
  ASSERT_TRUE(tw.WaitFor("Reply 3")) << tw.Shown();
  ASSERT_TRUE(tw.WaitFor(">>> ")) << tw.Shown();
  tw.Type("exit\r");
  EXPECT_EQ(tw.WaitExit(), 0) << tw.Shown();

  auto reqs = s.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/v1/chat/completions");
    EXPECT_EQ(r.Header("content-type"), "application/json");
  }
  EXPECT_EQ(reqs[0].body, chatBody({userMessage("Hello there")}));
  EXPECT_EQ(reqs[1].body, chatBody({userMessage("Hello there"), assistantMessage("Reply 1"),
                                    userMessage("And again")}));
  EXPECT_EQ(reqs[2].body, chatBody({userMessage("Fresh start")})) << "/clear kept the past";
}

TEST(CliChatTest, CtrlCStopsAReplyAndTheChatGoesOn) {
  FakeUpstream s(FakeUpstream::Answer([](const Request& r) {
    if (r.body.find("slow one") == std::string::npos) return streamedReply(7);
    // A reply that would take 20 s: only its first words arrive before the test stops it.
    std::vector<std::string> pieces = {event("Partial words")};
    for (int i = 0; i < 40; ++i) pieces.push_back(event(" more"));
    return CannedReply{.status = 200,
                       .headers = {{"Content-Type", "text/event-stream"}},
                       .pieces = pieces,
                       .pause = 500ms};
  }));
  TerminalTw tw({"run", "m"}, s.URL());
  ASSERT_TRUE(tw.WaitFor(">>> ")) << tw.Shown();
  tw.Type("slow one\r");
  ASSERT_TRUE(tw.WaitFor("Partial words")) << tw.Shown();
  const auto stoppedAt = Clock::now();
  tw.Type("\x03");
  ASSERT_TRUE(tw.WaitFor("[reply stopped]", 5s)) << tw.Shown();
  EXPECT_LT(Clock::now() - stoppedAt, 5s);
  ASSERT_TRUE(tw.WaitFor(">>> ")) << tw.Shown();
  // The stopped turn is not part of the conversation.
  tw.Type("next\r");
  ASSERT_TRUE(tw.WaitFor("Reply 7")) << tw.Shown();
  ASSERT_TRUE(tw.WaitFor(">>> ")) << tw.Shown();
  auto reqs = s.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].body, chatBody({userMessage("next")}));

  // Ctrl-C at an empty prompt warns once; the second leaves.
  tw.Type("\x03");
  ASSERT_TRUE(tw.WaitFor("Press Ctrl-C again to leave")) << tw.Shown();
  tw.Type("\x03");
  EXPECT_EQ(tw.WaitExit(), 0) << tw.Shown();
}

TEST(CliChatTest, LinesAreEditedAndTheEndOfInputLeaves) {
  FakeUpstream s(numberedReplies());
  TerminalTw tw({"run", "m"}, s.URL());
  ASSERT_TRUE(tw.WaitFor(">>> ")) << tw.Shown();
  // Typed "helo", Left, "l", End, "!": "hello!"; then the history brings it back.
  tw.Type("helo\x1b[Dl\x05!\r");
  ASSERT_TRUE(tw.WaitFor("Reply 1")) << tw.Shown();
  ASSERT_TRUE(tw.WaitFor(">>> ")) << tw.Shown();
  tw.Type("\x1b[A again\r");
  ASSERT_TRUE(tw.WaitFor("Reply 2")) << tw.Shown();
  ASSERT_TRUE(tw.WaitFor(">>> ")) << tw.Shown();
  tw.Type("quit now\x15\x04");  // Ctrl-U empties the line, Ctrl-D on it leaves
  EXPECT_EQ(tw.WaitExit(), 0) << tw.Shown();
  auto reqs = s.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].body, chatBody({userMessage("hello!")}));
  EXPECT_EQ(reqs[1].body, chatBody({userMessage("hello!"), assistantMessage("Reply 1"),
                                    userMessage("hello! again")}));
}

// A failed turn is reported and leaves the conversation as it was; a given prompt keeps the one
// exchange even at a terminal.
TEST(CliChatTest, FailuresStayInTheChatAndAPromptKeepsTheOneShot) {
  FakeUpstream s(FakeUpstream::Answer([](const Request& r) {
    if (r.body.find("break") != std::string::npos) {
      return JsonReply(500, R"({"code":500,"message":"boom"})");
    }
    if (r.body.find(R"("prompt")") != std::string::npos) return JsonReply(200, "null");
    return streamedReply(1);
  }));
  {
    TerminalTw tw({"run", "m"}, s.URL());
    ASSERT_TRUE(tw.WaitFor(">>> ")) << tw.Shown();
    tw.Type("break it\r");
    ASSERT_TRUE(tw.WaitFor(R"(Server returned error (500): {"code":500,"message":"boom"})"))
        << tw.Shown();
    ASSERT_TRUE(tw.WaitFor(">>> ")) << tw.Shown();
    tw.Type("fine\r");
    ASSERT_TRUE(tw.WaitFor("Reply 1")) << tw.Shown();
    ASSERT_TRUE(tw.WaitFor(">>> ")) << tw.Shown();
    tw.Type("exit\r");
    EXPECT_EQ(tw.WaitExit(), 0) << tw.Shown();
  }
  {
    TerminalTw tw({"run", "m", "hi", "there"}, s.URL());
    EXPECT_EQ(tw.WaitExit(), 0) << tw.Shown();
    EXPECT_EQ(tw.Shown().find(">>> "), std::string::npos) << tw.Shown();
  }
  auto reqs = s.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[1].body, chatBody({userMessage("fine")}));
  EXPECT_EQ(reqs[2].body, R"({"model":"m","prompt":"hi there","stream":false})");
}

// Against the real server and its built-in models, with the key the server asks for.
TEST(CliChatTest, TwoTurnsWithTheRealServer) {
  auto srv = tw::testing::ServerProcess::Start({.env = {{"TW_API_KEYS", "chat-key"}}});
  ASSERT_TRUE(srv) << srv.error().message();
  TerminalTw tw({"run", "tarnwick-llama3"}, (*srv)->URL(), "chat-key");
  ASSERT_TRUE(tw.WaitFor(">>> ")) << tw.Shown();
  tw.Type("Hello there\r");
  ASSERT_TRUE(tw.WaitFor("[tarnwick-llama3 | ")) << tw.Shown();
  ASSERT_TRUE(tw.WaitFor(">>> ")) << tw.Shown();
  tw.Type("And a second turn\r");
  ASSERT_TRUE(tw.WaitFor("[tarnwick-llama3 | ")) << tw.Shown();
  ASSERT_TRUE(tw.WaitFor(">>> ")) << tw.Shown();
  tw.Type("exit\r");
  EXPECT_EQ(tw.WaitExit(), 0) << tw.Shown();
  EXPECT_EQ(tw.Shown().find("Server returned error"), std::string::npos) << tw.Shown();
}

}  // namespace
}  // namespace tw::cli::testing
