#include "apps/cli/line_editor.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

namespace tw::cli {
namespace {

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the UTF-8 character that starts with `lead` (1 for a stray byte).
size_t sequenceLength(unsigned char lead) {
  if (lead >= 0xF0 && lead < 0xF8) return 4;
  if (lead >= 0xE0) return lead < 0xF0 ? 3 : 1;
  if (lead >= 0xC0) return 2;
  return 1;
}

// The key an escape sequence's final part names: "[A", "OH", "[3~" and so on.
Key escapeKey(std::string_view seq) {
  if (seq == "[A" || seq == "OA") return Key::kUp;
  if (seq == "[B" || seq == "OB") return Key::kDown;
  if (seq == "[C" || seq == "OC") return Key::kRight;
  if (seq == "[D" || seq == "OD") return Key::kLeft;
  if (seq == "[H" || seq == "OH" || seq == "[1~" || seq == "[7~") return Key::kHome;
  if (seq == "[F" || seq == "OF" || seq == "[4~" || seq == "[8~") return Key::kEnd;
  if (seq == "[3~") return Key::kDelete;
  return Key::kIgnored;
}

bool writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

size_t terminalColumns(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

}  // namespace

size_t DisplayWidth(std::string_view text) {
  size_t w = 0;
  for (unsigned char c : text) {
    if (!isContinuation(c) && c >= 0x20 && c != 0x7F) ++w;
  }
  return w;
}

std::vector<KeyPress> KeyDecoder::Feed(std::string_view bytes) {
  pending_.append(bytes);
  std::vector<KeyPress> keys;
  std::string_view in = pending_;
  size_t used = 0;
  auto push = [&](Key k, size_t n) {
    keys.push_back({k, {}});
    used += n;
  };
  while (used < in.size()) {
    const auto c = static_cast<unsigned char>(in[used]);
    if (c == 0x1B) {
      // ESC [ params final, or ESC O final; anything else after ESC is dropped with it.
      if (used + 1 >= in.size()) break;  // wait for the rest
      const char kind = in[used + 1];
      if (kind != '[' && kind != 'O') {
        push(Key::kIgnored, 1);
        continue;
      }
      size_t end = used + 2;
      if (kind == '[') {
        while (end < in.size() && in[end] >= 0x30 && in[end] <= 0x3F) ++end;  // parameters
      }
      if (end >= in.size()) break;  // the final byte has not arrived
      push(escapeKey(in.substr(used + 1, end - used)), end + 1 - used);
      continue;
    }
    switch (c) {
      case '\r':
      case '\n':
        push(Key::kEnter, 1);
        continue;
      case 0x03:
        push(Key::kInterrupt, 1);
        continue;
      case 0x04:
        push(Key::kEndOfInput, 1);
        continue;
      case 0x7F:
      case 0x08:
        push(Key::kBackspace, 1);
        continue;
      case 0x01:
        push(Key::kHome, 1);
        continue;
      case 0x05:
        push(Key::kEnd, 1);
        continue;
      case 0x02:
        push(Key::kLeft, 1);
        continue;
      case 0x06:
        push(Key::kRight, 1);
        continue;
      case 0x10:
        push(Key::kUp, 1);
        continue;
      case 0x0E:
        push(Key::kDown, 1);
        continue;
      case 0x0B:
        push(Key::kCutToEnd, 1);
        continue;
      case 0x15:
        push(Key::kCutToStart, 1);
        continue;
      case 0x17:
        push(Key::kCutWord, 1);
        continue;
      case 0x0C:
        push(Key::kClearScreen, 1);
        continue;
      default:
        break;
    }
    if (c < 0x20) {
      push(Key::kIgnored, 1);
      continue;
    }
    // Text: a run of printable characters, each UTF-8 character whole.
    size_t end = used;
    while (end < in.size()) {
      const auto b = static_cast<unsigned char>(in[end]);
      if (b < 0x20 || b == 0x7F) break;
      const size_t n = sequenceLength(b);
      if (end + n > in.size()) break;
      end += n;
    }
    if (end == used) break;  // a character cut short: wait for its other bytes
    keys.push_back({Key::kText, std::string(in.substr(used, end - used))});
    used = end;
  }
  pending_.erase(0, used);
  return keys;
}

size_t LineBuffer::prevBoundary(size_t at) const {
  if (at == 0) return 0;
  --at;
  while (at > 0 && isContinuation(static_cast<unsigned char>(line_[at]))) --at;
  return at;
}

size_t LineBuffer::nextBoundary(size_t at) const {
  if (at >= line_.size()) return line_.size();
  ++at;
  while (at < line_.size() && isContinuation(static_cast<unsigned char>(line_[at]))) ++at;
  return at;
}

void LineBuffer::recall(size_t index) {
  const size_t size = history_ == nullptr ? 0 : history_->size();
  if (!recalled_) draft_ = line_;
  recalled_ = index;
  line_ = index < size ? (*history_)[index] : draft_;
  cursor_ = line_.size();
}

Outcome LineBuffer::Apply(const KeyPress& k) {
  clearScreen_ = false;
  const size_t historySize = history_ == nullptr ? 0 : history_->size();
  switch (k.key) {
    case Key::kText:
      line_.insert(cursor_, k.text);
      cursor_ += k.text.size();
      break;
    case Key::kEnter:
      return Outcome::kAccepted;
    case Key::kInterrupt:
      return Outcome::kInterrupted;
    case Key::kEndOfInput:
      if (line_.empty()) return Outcome::kEndOfInput;
      line_.erase(cursor_, nextBoundary(cursor_) - cursor_);
      break;
    case Key::kBackspace: {
      const size_t from = prevBoundary(cursor_);
      line_.erase(from, cursor_ - from);
      cursor_ = from;
      break;
    }
    case Key::kDelete:
      line_.erase(cursor_, nextBoundary(cursor_) - cursor_);
      break;
    case Key::kLeft:
      cursor_ = prevBoundary(cursor_);
      break;
    case Key::kRight:
      cursor_ = nextBoundary(cursor_);
      break;
    case Key::kHome:
      cursor_ = 0;
      break;
    case Key::kEnd:
      cursor_ = line_.size();
      break;
    case Key::kUp: {
      const size_t at = recalled_.value_or(historySize);
      if (at > 0) recall(at - 1);
      break;
    }
    case Key::kDown:
      if (recalled_ && *recalled_ < historySize) recall(*recalled_ + 1);
      break;
    case Key::kCutToEnd:
      line_.erase(cursor_);
      break;
    case Key::kCutToStart:
      line_.erase(0, cursor_);
      cursor_ = 0;
      break;
    case Key::kCutWord: {
      size_t from = cursor_;
      while (from > 0 && line_[from - 1] == ' ') --from;
      while (from > 0 && line_[from - 1] != ' ') --from;
      line_.erase(from, cursor_ - from);
      cursor_ = from;
      break;
    }
    case Key::kClearScreen:
      clearScreen_ = true;
      break;
    case Key::kIgnored:
      break;
  }
  return Outcome::kEditing;
}

void LineReader::redraw(std::string_view prompt, const LineBuffer& buf) {
  // One terminal row: when the line is wider than the terminal, the part around the cursor is
  // shown (whole characters), the prompt staying in front.
  const size_t columns = terminalColumns(out_);
  const size_t promptWidth = DisplayWidth(prompt);
  const size_t room = columns > promptWidth + 1 ? columns - promptWidth - 1 : 1;
  const std::string& line = buf.Line();
  size_t start = 0;
  size_t end = line.size();
  auto width = [&](size_t a, size_t b) {
    return DisplayWidth(std::string_view(line).substr(a, b - a));
  };
  auto forward = [&](size_t at) {
    ++at;
    while (at < line.size() && isContinuation(static_cast<unsigned char>(line[at]))) ++at;
    return at;
  };
  while (width(start, buf.Cursor()) > room) start = forward(start);
  while (width(start, end) > room) {
    size_t back = end - 1;
    while (back > start && isContinuation(static_cast<unsigned char>(line[back]))) --back;
    end = back;
  }
  std::string out;
  if (buf.ClearScreenRequested()) out += "\x1b[H\x1b[2J";
  out += "\r";
  out.append(prompt);
  out.append(line, start, end - start);
  out += "\x1b[K\r";
  const size_t col = promptWidth + width(start, buf.Cursor());
  if (col > 0) out += "\x1b[" + std::to_string(col) + "C";
  writeAll(out_, out);
}

ReadResult LineReader::ReadLine(std::string_view prompt) {
  // Raw from here on: restoring the terminal between lines would let a key typed in between
  // (a second Ctrl-C) be taken by the terminal instead of read.
  terminal_.Raw();
  LineBuffer buf(&history_);
  redraw(prompt, buf);
  for (;;) {
    // Keys typed ahead of this line (a paste of several lines, typing during a reply) first.
    while (!queued_.empty()) {
      const KeyPress k = std::move(queued_.front());
      queued_.pop_front();
      const Outcome outcome = buf.Apply(k);
      // The line as it ends stays on the screen (keys that came together are drawn at once).
      if (outcome != Outcome::kEditing) redraw(prompt, buf);
      switch (outcome) {
        case Outcome::kEditing:
          break;
        case Outcome::kAccepted:
          writeAll(out_, "\r\n");
          if (!buf.Line().empty() && (history_.empty() || history_.back() != buf.Line())) {
            history_.push_back(buf.Line());
          }
          return {ReadStatus::kLine, buf.Line()};
        case Outcome::kInterrupted:
          writeAll(out_, "^C\r\n");
          return {ReadStatus::kInterrupted, buf.Line()};
        case Outcome::kEndOfInput:
          writeAll(out_, "\r\n");
          return {ReadStatus::kEndOfInput, {}};
      }
      if (queued_.empty()) redraw(prompt, buf);
    }
    if (keys_.Pending()) {
      // A lone ESC: wait briefly for the rest of a sequence, else drop it.
      pollfd p{in_, POLLIN, 0};
      if (::poll(&p, 1, 50) == 0) keys_.Reset();
    }
    char bytes[256];
    const ssize_t n = ::read(in_, bytes, sizeof bytes);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      writeAll(out_, "\r\n");
      return {ReadStatus::kEndOfInput, {}};
    }
    for (KeyPress& k : keys_.Feed(std::string_view(bytes, static_cast<size_t>(n)))) {
      queued_.push_back(std::move(k));
    }
  }
}

}  // namespace tw::cli
