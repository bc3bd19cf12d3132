#pragma once
// PartFile: the temporary file a weights file is written to before it is published by rename.

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/files.h"

namespace tw::storage {

// The temporary file a download or an import writes, `<dir>/.<file>.part-<random>`. Removed by
// the destructor unless Publish succeeded, so a failed transfer leaves nothing behind (and the
// store removes such files left by a crash when it starts).
class PartFile {
 public:
  PartFile() = default;
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  ~PartFile() {
    fd_.Close();
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  // Creates `<dir>/.<file>.part-<random>` exclusively (mode 0666 narrowed by the umask).
  Status Create(const std::string& dir, const std::string& file) {
    thread_local std::mt19937_64 rng{std::random_device{}() ^ static_cast<uint64_t>(::getpid())
                                                                  << 32};
    int lastErr = 0;
    for (int attempt = 0; attempt < 16; ++attempt) {
      std::string candidate = fmt::format("{}/.{}.part-{:016x}", dir, file, rng());
      int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd >= 0) {
        fd_ = files::Fd(fd);
        path_ = std::move(candidate);
        return {};
      }
      lastErr = errno;
      if (lastErr != EEXIST) {
        return Fail(fmt::format("open {}: {}", candidate, std::strerror(lastErr)));
      }
    }
    return Fail(fmt::format("open {}/.{}.part-*: {}", dir, file, std::strerror(lastErr)));
  }

  Status Write(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::write(fd_.get(), data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(fmt::format("write {}: {}", path_, std::strerror(errno)));
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  // Drops the content written so far (a server that ignored a Range request sends the whole file
  // again).
  Status Truncate() {
    if (::ftruncate(fd_.get(), 0) != 0 || ::lseek(fd_.get(), 0, SEEK_SET) != 0) {
      return Fail(fmt::format("truncate {}: {}", path_, std::strerror(errno)));
    }
    return {};
  }

  // Makes the content durable and closes the file.
  Status SyncAndClose() {
    if (::fsync(fd_.get()) != 0)
      return Fail(fmt::format("sync {}: {}", path_, std::strerror(errno)));
    if (const int err = fd_.Close(); err != 0) {
      return Fail(fmt::format("close {}: {}", path_, std::strerror(err)));
    }
    return {};
  }

  const std::string& Path() const { return path_; }

  // Hands the (closed) file over to the caller: the destructor leaves it alone.
  void Release() { path_.clear(); }

  // Renames the (closed) file to `target`; afterwards the destructor leaves it alone.
  Status Publish(const std::string& target) {
    if (::rename(path_.c_str(), target.c_str()) != 0) {
      return Fail(fmt::format("rename {} {}: {}", path_, target, std::strerror(errno)));
    }
    path_.clear();
    return {};
  }

 private:
  files::Fd fd_;
  std::string path_;
};

}  // namespace tw::storage
