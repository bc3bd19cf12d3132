#pragma once
// A small line editor for the terminal chat: one line of input with cursor movement, deletion,
// and a history of the lines entered while the program runs (nothing is saved to disk).
//
// LineBuffer is the editing state and its key handling, with no terminal in it (the unit tests
// drive it); LineReader puts the terminal in raw mode for the duration of one ReadLine, feeds it
// the keys read from the terminal and redraws the line after each.
//
// Keys: printable text (UTF-8) inserts; Left/Right, Ctrl-B/Ctrl-F move by one character;
// Home/End, Ctrl-A/Ctrl-E go to the ends; Backspace and Delete remove a character; Ctrl-K and
// Ctrl-U cut to the end and to the start; Ctrl-W removes the word before the cursor; Up/Down,
// Ctrl-P/Ctrl-N walk the history; Enter accepts; Ctrl-C abandons the line; Ctrl-D on an empty
// line is the end of input (elsewhere it deletes the character under the cursor); Ctrl-L clears
// the screen.

#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/cli/terminal_mode.h"

namespace tw::cli {

enum class Key {
  kText,  // `text` holds the bytes to insert
  kEnter,
  kInterrupt,   // Ctrl-C
  kEndOfInput,  // Ctrl-D
  kBackspace,
  kDelete,
  kLeft,
  kRight,
  kHome,
  kEnd,
  kUp,
  kDown,
  kCutToEnd,     // Ctrl-K
  kCutToStart,   // Ctrl-U
  kCutWord,      // Ctrl-W
  kClearScreen,  // Ctrl-L
  kIgnored,
};

struct KeyPress {
  Key key = Key::kIgnored;
  std::string text{};
};

// Splits terminal input into key presses. Bytes of an escape sequence or of a UTF-8 character
// that has not fully arrived stay buffered until the next Feed.
class KeyDecoder {
 public:
  std::vector<KeyPress> Feed(std::string_view bytes);
  // True while a lone ESC (or an unfinished sequence) waits for more bytes.
  bool Pending() const { return !pending_.empty(); }
  // Gives up on what is pending (a lone ESC key): it is dropped.
  void Reset() { pending_.clear(); }

 private:
  std::string pending_;
};

enum class Outcome {
  kEditing,      // the line goes on
  kAccepted,     // Enter: Line() holds the text
  kInterrupted,  // Ctrl-C
  kEndOfInput,   // Ctrl-D on an empty line
};

class LineBuffer {
 public:
  // `history`: the lines entered before, oldest first; not owned, must outlive the buffer.
  explicit LineBuffer(const std::vector<std::string>* history = nullptr) : history_(history) {}

  Outcome Apply(const KeyPress& k);

  const std::string& Line() const { return line_; }
  // The cursor as a byte offset into Line(), always at a character boundary.
  size_t Cursor() const { return cursor_; }
  // Set by kClearScreen until the next Apply; the reader clears the screen before redrawing.
  bool ClearScreenRequested() const { return clearScreen_; }

 private:
  size_t prevBoundary(size_t at) const;
  size_t nextBoundary(size_t at) const;
  void recall(size_t index);

  const std::vector<std::string>* history_;
  std::string line_;
  size_t cursor_ = 0;
  // Position in the history while walking it; history size means the line being written, which
  // is kept in draft_ meanwhile.
  std::optional<size_t> recalled_;
  std::string draft_;
  bool clearScreen_ = false;
};

enum class ReadStatus { kLine, kInterrupted, kEndOfInput };

struct ReadResult {
  ReadStatus status = ReadStatus::kEndOfInput;
  std::string line{};
};

// Reads lines from the terminal at `inFd`, echoing to `outFd`, which must be a terminal too.
class LineReader {
 public:
  // `terminal` (the settings of `inFd`) must outlive the reader.
  LineReader(int inFd, int outFd, TerminalMode& terminal)
      : in_(inFd), out_(outFd), terminal_(terminal) {}

  // Shows `prompt` and reads one line, with the terminal in raw mode; it stays in raw mode
  // afterwards, until the owner of `terminal` changes or restores it. A line accepted with text
  // in it is added to the history. A read error or the end of the terminal's input counts as the
  // end of input.
  ReadResult ReadLine(std::string_view prompt);

  const std::vector<std::string>& History() const { return history_; }

 private:
  void redraw(std::string_view prompt, const LineBuffer& buf);

  int in_;
  int out_;
  TerminalMode& terminal_;
  std::vector<std::string> history_;
  KeyDecoder keys_;
  std::deque<KeyPress> queued_;  // decoded, not yet applied: they belong to the next lines
};

// Display width in columns of UTF-8 text, one column per character (continuation bytes and
// control characters take none).
size_t DisplayWidth(std::string_view text);

}  // namespace tw::cli
