#include "apps/cli/chat_session.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "apps/cli/line_editor.h"
#include "apps/cli/server_client.h"
#include "apps/cli/terminal_mode.h"
#include "internal/base/context.h"
#include "internal/base/http_client.h"
#include "pkg/types/json_records.h"

namespace tw::cli {
namespace {

constexpr std::string_view kPrompt = ">>> ";
constexpr std::string_view kHelp =
    "Commands: /clear (new conversation), /help, exit, quit; Ctrl-C stops a reply.\n";
// A reply line longer than this is not an event stream this client can show.
constexpr size_t kMaxEventLine = 1 << 20;
constexpr size_t kMaxErrorBody = 64 * 1024;

// Ctrl-C while a reply is printed: the signal handler writes a byte to a pipe, and a watcher
// thread cancels the reply's context (a handler may not take locks).
int gInterruptPipe[2] = {-1, -1};

extern "C" void onInterrupt(int) {
  const int saved = errno;
  if (gInterruptPipe[1] >= 0) (void)!::write(gInterruptPipe[1], "i", 1);
  errno = saved;
}

class InterruptWatch {
 public:
  InterruptWatch() {
    if (::pipe2(gInterruptPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    struct sigaction sa {};
    sa.sa_handler = onInterrupt;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, &previous_);
    thread_ = std::jthread([this](std::stop_token stop) { watch(stop); });
  }
  ~InterruptWatch() {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    ::sigaction(SIGINT, &previous_, nullptr);
    (void)!::write(gInterruptPipe[1], "q", 1);
    thread_.join();
    ::close(gInterruptPipe[0]);
    ::close(gInterruptPipe[1]);
    gInterruptPipe[0] = gInterruptPipe[1] = -1;
  }
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

  // The context that a Ctrl-C cancels from now on (none: Ctrl-C does nothing).
  void Arm(ContextPtr ctx) {
    std::lock_guard lock(mu_);
    current_ = std::move(ctx);
  }

 private:
  void watch(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      pollfd p{gInterruptPipe[0], POLLIN, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) return;
      char bytes[64];
      while (::read(gInterruptPipe[0], bytes, sizeof bytes) > 0) {
      }
      std::lock_guard lock(mu_);
      if (current_) current_->Cancel();
    }
  }

  std::mutex mu_;
  ContextPtr current_;
  struct sigaction previous_ {};
  std::jthread thread_;
};

void print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

enum class TurnEnd { kAnswered, kStopped, kFailed };

struct Turn {
  TurnEnd end = TurnEnd::kFailed;
  std::string reply;
};

// Sends the conversation and prints the reply as it streams in.
Turn exchange(const std::string& model, const std::vector<types::ChatMessage>& conversation,
              InterruptWatch& interrupts, TerminalMode& terminal) {
  types::InferRequest req;
  req.Model = model;
  req.Messages = conversation;
  req.Stream = true;
  const std::string base = getServerURL();
  http::Request out = NewServerRequest("POST", base + "/v1/chat/completions",
                                       types::ToJSON(req).value_or(""), "application/json");
  auto ctx = Context::WithCancel(Context::Background());
  out.ctx = ctx;

  Turn turn;
  long status = 0;
  std::string errorBody;
  EventDataLines events;
  bool done = false;
  std::string answeredBy;
  double tokensPerSec = 0;
  bool malformed = false;
  out.on_head = [&](const http::Response& head) {
    status = head.status;
    return true;
  };
  out.on_data = [&](std::string_view piece) {
    if (status != 200) {
      errorBody.append(piece.substr(0, kMaxErrorBody - std::min(kMaxErrorBody, errorBody.size())));
      return true;
    }
    events.Feed(piece, [&](std::string_view data) {
      if (done) return;
      if (data == "[DONE]") {
        done = true;
        return;
      }
      types::StreamChunk chunk;
      if (!DecodeFirst(data, chunk)) {
        malformed = true;
        return;
      }
      if (!chunk.Model.empty()) answeredBy = chunk.Model;
      if (chunk.TokensPerSec > 0) tokensPerSec = chunk.TokensPerSec;
      turn.reply += chunk.Delta.Content;
      print(chunk.Delta.Content);
    });
    return events.Held() <= kMaxEventLine;
  };

  terminal.Quiet();  // Ctrl-C raises SIGINT while the reply prints; the next prompt sets raw
  interrupts.Arm(ctx);
  auto resp = http::Do(out);
  interrupts.Arm(nullptr);

  if (ctx->Done()) {
    print("\n[reply stopped]\n");
    turn.end = TurnEnd::kStopped;
    return turn;
  }
  if (!resp) {
    if (!turn.reply.empty()) print("\n");
    printContactError(base, resp.error());
    return turn;
  }
  if (status != 200) {
    printServerError(status, errorBody);
    return turn;
  }
  if (malformed) {
    print("\n[the server sent an event this client cannot read]\n");
    return turn;
  }
  if (turn.reply.empty()) {
    print("[no reply from the model]\n");
    return turn;
  }
  print("\n");
  if (!answeredBy.empty()) {
    print(tokensPerSec > 0 ? fmt::format("[{} | {:.2f} tokens/sec]\n", answeredBy, tokensPerSec)
                           : fmt::format("[{}]\n", answeredBy));
  }
  turn.end = TurnEnd::kAnswered;
  return turn;
}

}  // namespace

int RunTerminalChat(const std::string& model) {
  print(fmt::format(
      "Interactive chat session started with model '{}'\nType 'exit' or 'quit' to stop, /help for "
      "the commands.\n\n",
      model));
  TerminalMode terminal(STDIN_FILENO);
  InterruptWatch interrupts;
  // The prompt and the editing go to the terminal even when the replies are redirected.
  LineReader reader(STDIN_FILENO, ::isatty(STDOUT_FILENO) == 1 ? STDOUT_FILENO : STDIN_FILENO,
                    terminal);
  std::vector<types::ChatMessage> conversation;
  bool interruptedAtEmptyPrompt = false;
  for (;;) {
    ReadResult in = reader.ReadLine(kPrompt);
    if (in.status == ReadStatus::kEndOfInput) break;
    if (in.status == ReadStatus::kInterrupted) {
      if (!in.line.empty()) {
        interruptedAtEmptyPrompt = false;
        continue;
      }
      if (interruptedAtEmptyPrompt) break;
      interruptedAtEmptyPrompt = true;
      print("(Press Ctrl-C again to leave, or type exit.)\n");
      continue;
    }
    interruptedAtEmptyPrompt = false;
    const std::string_view line = trimmed(in.line);
    if (line.empty()) continue;
    if (line == "exit" || line == "quit") break;
    if (line == "/clear") {
      conversation.clear();
      print("(A new conversation.)\n");
      continue;
    }
    if (line == "/help") {
      print(kHelp);
      continue;
    }
    if (line.starts_with('/')) {
      print(fmt::format("Unknown command {}. {}", line, kHelp));
      continue;
    }
    conversation.push_back({.Role = "user", .Content = in.line, .Name = {}, .Images = {}});
    Turn turn = exchange(model, conversation, interrupts, terminal);
    if (turn.end == TurnEnd::kAnswered) {
      conversation.push_back(
          {.Role = "assistant", .Content = std::move(turn.reply), .Name = {}, .Images = {}});
    } else {
      conversation.pop_back();  // the conversation stays as it was before the turn
    }
  }
  return 0;
}

}  // namespace tw::cli
