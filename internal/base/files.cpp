/*
 * Implements path cleaning, directory creation, atomic file replacement and home directory lookup
 * on top of POSIX calls. Failures come back as error values whose root is the system's own reason,
 * which is why errno is copied right after a failing call, before string building can change it.
 * The path functions work on text alone, while MakeDirs and WriteFileAtomically touch the disk.
 */
#include "internal/base/files.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace tw::files {
namespace {

// "<what>: <reason>" with the reason kept as the root cause.
Error errnoError(const std::string& what, int err) {
  return Error::Wrap(what, Error(std::strerror(err)));
}

// Follows symbolic links, and any stat failure counts as not a directory.
bool isDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      return Fail(errnoError("write " + path, err));
    }
    // write(2) may accept only part of the data, so the loop goes on with the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// "a/b" gives "a", "/b" gives "/" and a bare "b" gives ".", so the result can always be opened as
// a directory.
std::string parentDir(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

// Uses a stack of elements. "/a/../../b/" pushes "a", pops it, ignores the second ".." because the
// path is rooted, then pushes "b", giving "/b".
std::string CleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (pos < path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view elem = path.substr(pos, slash - pos);
    pos = slash + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A ".." already kept at the front of a relative path must not be popped, or "../.." would
      // collapse to ".".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }  // ".." at the root stays at the root
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(parts[i]);
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (std::string_view p : parts) {
    // Skipping empty elements avoids a leading '/' that would turn a relative path into an
    // absolute one.
    if (p.empty()) continue;
    if (!joined.empty()) joined.push_back('/');
    joined.append(p);
  }
  // Returned before cleaning, which would turn "" into ".".
  if (joined.empty()) return "";
  return CleanPath(joined);
}

// Recurses towards the root until it meets something that exists, then creates the elements on the
// way back.
Status MakeDirs(const std::string& path, unsigned mode) {
  if (path.empty()) return Fail(errnoError("mkdir " + path, ENOENT));
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail("mkdir " + path + ": not a directory");
  }
  // The parent first, then this element.
  std::string parent = path;
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  // Trailing slashes are gone by now; otherwise the parent of "d/e/" would come out as "d/e"
  // itself.
  const size_t slash = parent.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto made = MakeDirs(parent.substr(0, slash), mode); !made) return made;
  }
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    const int err = errno;
    // Another process may have created it in between.
    if (err == EEXIST && isDir(path)) return {};
    return Fail(errnoError("mkdir " + path, err));
  }
  return {};
}

int Fd::Close() noexcept {
  if (fd_ < 0) return 0;
  const int rc = ::close(fd_);
  // Cleared even when close fails, because the number may already belong to another open file and
  // must not be closed twice.
  fd_ = -1;
  return rc == 0 ? 0 : errno;
}

Status WriteFileAtomically(const std::string& path, std::string_view content,
                           const AtomicWriteOptions& options) {
  const std::string& tmp = options.tempPath;
  // The mode applies only if open creates the file; a reused one keeps its permission bits.
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (options.reuseTemp ? O_TRUNC : O_EXCL);
  Fd fd(::open(tmp.c_str(), flags, static_cast<mode_t>(options.mode)));
  // Returns without unlinking: under O_EXCL the file in the way belongs to someone else.
  if (!fd.valid()) {
    const int err = errno;
    return Fail(errnoError("open " + tmp, err));
  }

  auto fail = [&](Error e) -> Status {
    fd.Close();
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  };
  if (auto st = writeAll(fd.get(), content, tmp); !st) return fail(st.error());
  // The data must reach the disk before the rename, or a crash could leave the new name on
  // incomplete content.
  if (::fsync(fd.get()) != 0) {
    const int err = errno;
    return fail(errnoError("sync " + tmp, err));
  }
  // Checked because some file systems report a failed write only at close.
  if (const int err = fd.Close(); err != 0) return fail(errnoError("close " + tmp, err));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    return fail(errnoError("rename " + tmp + " " + path, err));
  }
  // Make the rename itself durable; a failure here leaves a complete file either way.
  Fd dir(::open(parentDir(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) ::fsync(dir.get());
  return {};
}

std::string HomeDirFromEnv() {
  const char* home = std::getenv("HOME");
  return home != nullptr ? home : "";
}

std::string UserHomeDir() {
  if (std::string home = HomeDirFromEnv(); !home.empty()) return home;
  const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system states no limit, so a fixed size is used instead.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    // `pw_dir` points into `buf`; the conversion to std::string copies it before the buffer goes.
    return found->pw_dir;
  }
  return "";
}

}  // namespace tw::files
