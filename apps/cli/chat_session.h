#pragma once
// The terminal chat of `tw run MODEL`, opened when standard input is a terminal and no prompt is
// given (docs/cli-chat.md).
//
// Each turn POSTs the whole conversation so far as "messages" to the server's
// "/v1/chat/completions" with "stream" true, and prints the reply's text as its events arrive.
// A turn whose reply fails, is empty or is stopped with Ctrl-C leaves the conversation as it was
// before the turn. Lines: "exit", "quit" or the end of input leave; "/clear" starts a new
// conversation; "/help" prints the commands. Ctrl-C during a reply stops it (the exchange is
// abandoned, so the server stops generating) and returns to the prompt; Ctrl-C at an empty
// prompt twice in a row leaves.

#include <string>
#include <string_view>

namespace tw::cli {

// Runs the chat on the terminal at standard input, printing to standard output. Returns the exit
// status: 0.
int RunTerminalChat(const std::string& model);

// Splits a server-sent event stream into the payloads of its "data:" lines, whatever pieces the
// bytes arrive in. Other lines (comments, event names, the blank separators) are skipped.
class EventDataLines {
 public:
  // Calls `onData(payload)` for each complete "data:" line in `bytes` and in what was held back
  // from before; a line not yet ended is held until the next call.
  template <class F>
  void Feed(std::string_view bytes, F&& onData) {
    held_.append(bytes);
    size_t start = 0;
    for (size_t nl; (nl = held_.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line(held_.data() + start, nl - start);
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (!line.starts_with("data:")) continue;
      line.remove_prefix(5);
      if (line.starts_with(' ')) line.remove_prefix(1);
      onData(line);
    }
    held_.erase(0, start);
  }
  // Bytes of a line not yet ended.
  size_t Held() const { return held_.size(); }

 private:
  std::string held_;
};

}  // namespace tw::cli
