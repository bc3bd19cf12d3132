#pragma once
// File-system building blocks shared by every component that keeps state on disk: file-system
// path cleaning, directory creation, atomic whole-file replacement, an owned file descriptor and
// the home directory.
//
// Thread safety: every function here is safe to call from any thread; an `Fd` is owned by one
// thread at a time.

#include <initializer_list>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tw::files {

// Lexical cleaning of a slash-separated file-system path: repeated separators collapse, "."
// elements go, ".." elements remove the element before them (and are dropped at the root of an
// absolute path), a trailing separator is dropped; an empty result becomes ".". The file system
// is never consulted. (URL paths follow other rules, kept by the gateway: always rooted, the
// trailing slash kept.)
std::string CleanPath(std::string_view path);

// Joins path elements with '/', skipping empty ones, and cleans the result, so
// JoinPath({"", ".tarnwick", "models"}) is the relative path ".tarnwick/models". All elements
// empty gives "".
std::string JoinPath(std::initializer_list<std::string_view> parts);

// Creates `path` and every missing parent with permission bits `mode` (before the umask), like
// `mkdir -p`. Succeeds when the directory already exists, also when another process creates it
// meanwhile. Fails with "mkdir <element>: <reason>" naming the element that could not be made, or
// "mkdir <element>: not a directory" when something else stands there.
Status MakeDirs(const std::string& path, unsigned mode = 0755);

// Owns a file descriptor: closed by the destructor unless released. Move-only.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  ~Fd() { Close(); }
  Fd(Fd&& other) noexcept : fd_(other.Release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      Close();
      fd_ = other.Release();
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership; the caller closes the returned descriptor.
  int Release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now. Returns 0, or the errno value of a failed close(2) (the descriptor is released
  // either way). Closing an empty Fd returns 0.
  int Close() noexcept;

 private:
  int fd_ = -1;
};

// How WriteFileAtomically handles its temporary file.
struct AtomicWriteOptions {
  // The temporary file, in the directory of the target so the rename stays on one file system.
  std::string tempPath;
  // Permission bits of a created file (before the umask).
  unsigned mode = 0644;
  // Whether a file already at `tempPath` (the leftover of an interrupted write) is truncated and
  // reused; otherwise the temporary file is created exclusively and an existing one fails the
  // write.
  bool reuseTemp = false;
};

// Replaces `path` with `content` so that a reader, and a crash, sees either the old file or the
// whole new one: the content goes to `options.tempPath`, is synced and closed, the temporary file
// is renamed over `path`, and the directory is synced so the rename is durable (a failure of that
// last step is ignored: a whole file stands either way). On any failure the temporary file is
// removed and `path` is untouched. Errors read "<step> <file>: <reason>" for the steps open,
// write, sync and close of the temporary file, and "rename <temp> <path>: <reason>"; the reason
// alone is the root cause of the returned error.
Status WriteFileAtomically(const std::string& path, std::string_view content,
                           const AtomicWriteOptions& options);

// The home directory as the environment gives it: $HOME, or "" when it is unset. The client
// uses this one, so a missing HOME shows as relative paths rather than another user's home.
std::string HomeDirFromEnv();

// The current user's home directory as the operating system reports it: $HOME when set and
// non-empty, otherwise the password database entry of the current user; "" when neither is
// available. The server keeps its state there.
std::string UserHomeDir();

}  // namespace tw::files
