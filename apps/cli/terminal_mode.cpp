#include "apps/cli/terminal_mode.h"

#include <unistd.h>

namespace tw::cli {

TerminalMode::TerminalMode(int fd) : fd_(fd) { valid_ = ::tcgetattr(fd, &saved_) == 0; }

void TerminalMode::Raw() {
  if (!valid_) return;
  termios t = saved_;
  t.c_iflag &= ~static_cast<tcflag_t>(BRKINT | ICRNL | INPCK | ISTRIP | IXON);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | IEXTEN | ISIG);
  t.c_cflag |= CS8;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  ::tcsetattr(fd_, TCSADRAIN, &t);
}

void TerminalMode::Quiet() {
  if (!valid_) return;
  termios t = saved_;
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON);
  t.c_lflag |= ISIG;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  ::tcsetattr(fd_, TCSADRAIN, &t);
}

void TerminalMode::Restore() {
  if (valid_) ::tcsetattr(fd_, TCSADRAIN, &saved_);
}

}  // namespace tw::cli
