#include "internal/auth/audit_writer.h"

#include <unistd.h>

#include <cerrno>

namespace tw::auth {

AuditWriter::AuditWriter(Sink console, Sink file, AuditWriterOptions options)
    : console_(std::move(console)),
      file_(std::move(file)),
      options_(options),
      thread_([this] { run(); }) {}

AuditWriter::~AuditWriter() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void AuditWriter::Append(std::string_view consoleLine, std::string_view fileLine) {
  if (!file_) fileLine = {};
  if (consoleLine.empty() && fileLine.empty()) return;
  bool wakeWriter = false;
  {
    std::unique_lock lock(mu_);
    // Behind a stalled sink, wait rather than grow without bound.
    done_.wait(lock, [&] {
      return stopping_ || consolePending_.size() + filePending_.size() < options_.maxPendingBytes;
    });
    const bool wasEmpty = consolePending_.empty() && filePending_.empty();
    if (wasEmpty) firstPendingAt_ = std::chrono::steady_clock::now();
    consolePending_.append(consoleLine);
    filePending_.append(fileLine);
    ++appended_;
    // The writer sleeps until a first line arrives, then until its batch is due: it needs waking
    // only for the first line and for a batch that has grown full.
    const size_t size = consolePending_.size() + filePending_.size();
    wakeWriter = wasEmpty || (size >= options_.maxBatchBytes &&
                              size - consoleLine.size() - fileLine.size() < options_.maxBatchBytes);
  }
  if (wakeWriter) wake_.notify_one();
}

void AuditWriter::Flush() {
  std::unique_lock lock(mu_);
  const uint64_t target = appended_;
  if (written_ >= target) return;
  if (flushUpTo_ < target) flushUpTo_ = target;
  wake_.notify_one();
  done_.wait(lock, [&] { return written_ >= target; });
}

uint64_t AuditWriter::Batches() const {
  std::lock_guard lock(mu_);
  return batches_;
}

void AuditWriter::run() {
  std::string console;
  std::string file;
  // Lines arrived while the last batch was being written: the next one gathers.
  bool underLoad = !options_.commitWhenIdle;
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || appended_ > written_; });
    if (appended_ == written_) return;  // stopping with nothing left
    if (underLoad) {
      wake_.wait_until(lock, firstPendingAt_ + options_.maxDelay, [&] {
        return stopping_ || flushUpTo_ > written_ ||
               consolePending_.size() + filePending_.size() >= options_.maxBatchBytes;
      });
    }
    console.swap(consolePending_);
    file.swap(filePending_);
    const uint64_t upTo = appended_;
    lock.unlock();
    done_.notify_all();  // room for Append callers held back by a full queue
    if (!console.empty()) console_(console);
    if (!file.empty()) file_(file);
    console.clear();
    file.clear();
    lock.lock();
    written_ = upTo;
    ++batches_;
    underLoad = !options_.commitWhenIdle || appended_ > written_;
    done_.notify_all();
  }
}

AuditWriter::Sink FdSink(int fd) {
  return [fd](std::string_view lines) {
    const char* p = lines.data();
    size_t left = lines.size();
    while (left > 0) {
      const ssize_t w = ::write(fd, p, left);
      if (w < 0) {
        if (errno == EINTR) continue;
        return;
      }
      p += w;
      left -= static_cast<size_t>(w);
    }
  };
}

}  // namespace tw::auth
