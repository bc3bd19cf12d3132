#pragma once
// Terminal modes for the terminal chat. A TerminalMode remembers the terminal's settings when it
// is made and puts them back when it is destroyed (or on Restore), whatever was set meanwhile.

#include <termios.h>

namespace tw::cli {

class TerminalMode {
 public:
  // Remembers the settings of the terminal at `fd`; Valid() is false when `fd` is no terminal.
  explicit TerminalMode(int fd);
  ~TerminalMode() { Restore(); }
  TerminalMode(const TerminalMode&) = delete;
  TerminalMode& operator=(const TerminalMode&) = delete;

  bool Valid() const { return valid_; }

  // Every byte as typed, nothing echoed, no signals from keys (Ctrl-C arrives as a byte), no
  // flow control: for the line editor.
  void Raw();
  // Keys not echoed and held for later reads, Ctrl-C sends SIGINT: while a reply is printed,
  // so that typing ahead does not mix with the reply and Ctrl-C can stop it.
  void Quiet();
  // The settings remembered at construction.
  void Restore();

 private:
  int fd_;
  bool valid_ = false;
  termios saved_{};
};

}  // namespace tw::cli
