/*
 * Handles socket deadlines, peer hang-ups and the draining of refused connections in one epoll
 * loop. Callers change the entry table under a mutex, while the loop sleeps without it until the
 * earliest deadline, a socket event or a write to the eventfd. The loop then locks again, updates
 * entries and collects the contexts to cancel, which happens after unlocking. Entries are looked
 * up by id because the kernel reuses descriptor numbers, whereas ids keep counting up.
 */
#include "internal/gateway/conn_monitor.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <vector>

namespace tw::gateway {

namespace {

// Connection ids start at 1, so 0 is free to mark the eventfd in epoll events.
constexpr uint64_t kWakeId = 0;
constexpr size_t kMaxLingering = 256;

}  // namespace

ConnMonitor::ConnMonitor() {
  epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
  wakefd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (epfd_ < 0 || wakefd_ < 0) {
    if (epfd_ >= 0) ::close(epfd_);
    if (wakefd_ >= 0) ::close(wakefd_);
    // Both become -1 so that ok() reports the failure and the destructor returns early, as there
    // is no thread to join.
    epfd_ = wakefd_ = -1;
    return;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeId;
  ::epoll_ctl(epfd_, EPOLL_CTL_ADD, wakefd_, &ev);
  // Started last, because the loop uses both descriptors at once.
  thread_ = std::thread([this] { run(); });
}

ConnMonitor::~ConnMonitor() {
  if (epfd_ < 0) return;
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    uint64_t one = 1;
    (void)::write(wakefd_, &one, sizeof one);
  }
  thread_.join();
  // No lock is needed after the join. Watched connections are left alone, since their sockets
  // belong to the connection threads.
  for (auto& [id, e] : entries_) {
    if (e.linger) ::close(e.fd);
  }
  ::close(epfd_);
  ::close(wakefd_);
}

// A later deadline needs no wake-up: the loop wakes at the old time, finds nothing due and
// computes the next one. A write made just before epoll_wait is not lost, because the eventfd
// stays readable until it is read.
void ConnMonitor::wakeIfEarlier(Clock::time_point deadline) {
  if (deadline >= nextWake_) return;
  nextWake_ = deadline;
  uint64_t one = 1;
  (void)::write(wakefd_, &one, sizeof one);
}

uint64_t ConnMonitor::Add(int fd, Clock::time_point deadline) {
  std::lock_guard lock(mu_);
  uint64_t id = nextId_++;
  Entry& e = entries_[id];
  e.fd = fd;
  e.deadline = deadline;
  // ShutdownAll sets closing_ under the same lock, so a new connection is either in the table it
  // walks or is caught here.
  if (closing_) {
    ::shutdown(fd, SHUT_RDWR);
    e.expired = true;
  }
  epoll_event ev{};
  // Edge-triggered, because a hang-up lasts: level-triggered, it would wake the loop again and
  // again until Remove.
  ev.events = EPOLLRDHUP | EPOLLET;
  ev.data.u64 = id;
  ::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev);
  wakeIfEarlier(deadline);
  return id;
}

void ConnMonitor::SetDeadline(uint64_t id, Clock::time_point deadline) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  // An expired socket is already shut down, and a new deadline cannot revive it.
  if (it == entries_.end() || it->second.expired) return;
  it->second.deadline = deadline;
  wakeIfEarlier(deadline);
}

bool ConnMonitor::Activate(uint64_t id, const ContextPtr& ctx, Clock::time_point deadline) {
  bool gone = false;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return false;
    Entry& e = it->second;
    // The hang-up is reported once and may come before a handler starts, so it is remembered in
    // the entry and checked here.
    gone = e.hup || e.expired;
    if (!gone) {
      e.ctx = ctx;
      e.deadline = deadline;
      wakeIfEarlier(deadline);
    }
  }
  // Cancelled after unlocking: a callback that called back into the monitor would block on the
  // mutex, which is not recursive.
  if (gone) ctx->Cancel();
  return !gone;
}

bool ConnMonitor::Deactivate(uint64_t id) {
  // Declared before the lock, so it is destroyed after the lock is released.
  ContextPtr ctx;
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  // An unknown id counts as a connection that is gone.
  if (it == entries_.end()) return true;
  ctx = std::move(it->second.ctx);  // released after the lock: the last reference may go here
  return it->second.hup || it->second.expired;
}

// The loop touches descriptors while holding the mutex, so once this returns it is done with this
// one. An event already fetched for the id finds no entry and is skipped.
void ConnMonitor::Remove(uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  ::epoll_ctl(epfd_, EPOLL_CTL_DEL, it->second.fd, nullptr);
  entries_.erase(it);
}

void ConnMonitor::Linger(int fd, Clock::duration linger) {
  std::lock_guard lock(mu_);
  // Ownership has passed to the monitor, so each early return has to close the descriptor.
  if (lingering_ >= kMaxLingering || stop_) {
    ::close(fd);
    return;
  }
  int flags = ::fcntl(fd, F_GETFL);
  // The loop reads this socket itself; a blocking recv would hold up the other connections.
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  uint64_t id = nextId_++;
  epoll_event ev{};
  // Level-triggered, unlike Add: input left after one round of reads is reported again.
  ev.events = EPOLLIN | EPOLLRDHUP;
  ev.data.u64 = id;
  if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    ::close(fd);
    return;
  }
  Entry& e = entries_[id];
  e.fd = fd;
  e.deadline = Clock::now() + linger;
  e.linger = true;
  ++lingering_;
  wakeIfEarlier(e.deadline);
}

void ConnMonitor::ShutdownAll() {
  std::vector<ContextPtr> toCancel;
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    for (auto& [id, e] : entries_) {
      // Lingering sockets are left to their own short deadline.
      if (e.linger || e.expired) continue;
      ::shutdown(e.fd, SHUT_RDWR);
      e.expired = true;
      if (e.ctx) toCancel.push_back(e.ctx);
    }
  }
  for (auto& ctx : toCancel) ctx->Cancel();
}

size_t ConnMonitor::size() const {
  std::lock_guard lock(mu_);
  return entries_.size() - lingering_;
}

// The caller holds mu_. The erase destroys the entry, so e must not be used afterwards.
void ConnMonitor::closeLingerUnlocked(uint64_t id, Entry& e) {
  ::epoll_ctl(epfd_, EPOLL_CTL_DEL, e.fd, nullptr);
  ::close(e.fd);
  --lingering_;
  entries_.erase(id);
}

void ConnMonitor::run() {
  std::array<epoll_event, 64> events{};
  std::vector<ContextPtr> toCancel;
  std::vector<uint64_t> done;
  char scratch[16384];
  for (;;) {
    int timeoutMs = -1;
    {
      std::lock_guard lock(mu_);
      if (stop_) return;
      Clock::time_point earliest = Clock::time_point::max();
      for (const auto& [id, e] : entries_) {
        // Expired entries stay until Remove; counting their past deadlines would make the timeout
        // 0 on each pass and spin the loop.
        if (!e.expired) earliest = std::min(earliest, e.deadline);
      }
      nextWake_ = earliest;
      if (earliest != Clock::time_point::max()) {
        // Rounded up, so 0.4 ms left waits 1 ms instead of polling with 0 until the deadline. A
        // deadline already past is negative and becomes 0.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(earliest - Clock::now()).count();
        timeoutMs = static_cast<int>(std::clamp<int64_t>(left, 0, INT_MAX));
      }
    }
    int n = ::epoll_wait(epfd_, events.data(), static_cast<int>(events.size()), timeoutMs);
    // After EINTR n is -1, so the event loop below is skipped but deadlines are still checked.
    if (n < 0 && errno != EINTR) return;
    {
      std::lock_guard lock(mu_);
      if (stop_) return;
      for (int i = 0; i < n; ++i) {
        const uint64_t id = events[i].data.u64;
        const uint32_t what = events[i].events;
        if (id == kWakeId) {
          uint64_t value;
          (void)::read(wakefd_, &value, sizeof value);
          continue;
        }
        auto it = entries_.find(id);
        if (it == entries_.end()) continue;
        Entry& e = it->second;
        if (e.linger) {
          bool finished = (what & (EPOLLHUP | EPOLLERR)) != 0;
          // At most 64 reads of 16 KiB, 1 MiB per event, so one busy sender cannot hold the
          // thread.
          for (int reads = 0; !finished && reads < 64; ++reads) {
            ssize_t got = ::recv(e.fd, scratch, sizeof scratch, 0);
            if (got > 0) continue;
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
            finished = true;  // end of input or a failure
          }
          if (finished) closeLingerUnlocked(id, e);
          continue;
        }
        if (what & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
          e.hup = true;
          if (e.ctx) toCancel.push_back(e.ctx);
        }
      }
      const auto now = Clock::now();
      for (auto& [id, e] : entries_) {
        if (e.expired || e.deadline > now) continue;
        if (e.linger) {
          // Closing erases the entry, which would break the iteration, so the ids are collected
          // first.
          done.push_back(id);
          continue;
        }
        ::shutdown(e.fd, SHUT_RDWR);
        e.expired = true;
        if (e.ctx) toCancel.push_back(e.ctx);
      }
      for (uint64_t id : done) closeLingerUnlocked(id, entries_.at(id));
      done.clear();
    }
    // Cancellation runs callbacks of other components: never under our lock.
    for (auto& ctx : toCancel) ctx->Cancel();
    toCancel.clear();
  }
}

}  // namespace tw::gateway
