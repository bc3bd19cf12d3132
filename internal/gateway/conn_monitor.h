#pragma once
// ConnMonitor: one thread that watches every open connection of the HTTP server for two things:
//  - its current deadline (the read deadline while a request is awaited or read, the write
//    deadline while the reply is produced): when it passes, the socket is shut down in both
//    directions, so the blocked reader or writer returns at once, and the request's context, if
//    any, is cancelled;
//  - the peer hanging up (EPOLLRDHUP, edge-triggered) while a handler runs: the request's
//    context is cancelled, so the handler and the workers it started stop early.
// It also owns "lingering" sockets: refused connections whose error reply has been written and
// whose remaining input is drained for a short while before they are closed, so the client gets
// the reply instead of a reset.
//
// The connection thread owns its socket; it Removes the connection (after which the monitor
// never touches the descriptor again) before closing it.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "internal/base/context.h"

namespace tw::gateway {

class ConnMonitor {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts the monitor thread. Check ok() for failure of the epoll set-up.
  ConnMonitor();
  // Stops the thread and closes the lingering sockets. Connections must have been removed.
  ~ConnMonitor();
  ConnMonitor(const ConnMonitor&) = delete;
  ConnMonitor& operator=(const ConnMonitor&) = delete;

  bool ok() const { return epfd_ >= 0; }

  // Watches `fd` with the given first deadline; returns its id.
  uint64_t Add(int fd, Clock::time_point deadline);
  // Moves the deadline (the socket is shut down when it passes).
  void SetDeadline(uint64_t id, Clock::time_point deadline);
  // A handler starts: `ctx` is cancelled on hang-up or at the deadline. Returns false (and
  // cancels `ctx`) when the peer has already hung up.
  bool Activate(uint64_t id, const ContextPtr& ctx, Clock::time_point deadline);
  // The handler ended; returns whether the peer hung up or the deadline passed meanwhile.
  bool Deactivate(uint64_t id);
  // Stops watching; the caller may close the descriptor afterwards.
  void Remove(uint64_t id);

  // Takes ownership of `fd` (already answered and shut down for writing): drains its input
  // until the peer closes or `linger` passes, then closes it. Closes at once when too many
  // sockets already linger.
  void Linger(int fd, Clock::duration linger);

  // Shuts every watched connection down and cancels the running requests (server close);
  // connections added afterwards are shut down at once.
  void ShutdownAll();

  // Connections currently watched (not counting lingering sockets).
  size_t size() const;

 private:
  struct Entry {
    int fd = -1;
    Clock::time_point deadline;
    ContextPtr ctx;        // set while a handler runs
    bool hup = false;      // the peer hung up
    bool expired = false;  // the deadline passed and the socket was shut down
    bool linger = false;   // owned by the monitor; closed when done
  };

  void run();
  void wakeIfEarlier(Clock::time_point deadline);  // caller holds mu_
  void closeLingerUnlocked(uint64_t id, Entry& e);

  int epfd_ = -1;
  int wakefd_ = -1;
  mutable std::mutex mu_;
  std::unordered_map<uint64_t, Entry> entries_;
  uint64_t nextId_ = 1;
  size_t lingering_ = 0;
  Clock::time_point nextWake_ = Clock::time_point::max();
  bool stop_ = false;
  bool closing_ = false;  // ShutdownAll() was called: new connections are shut down at once
  std::thread thread_;    // joined by the destructor
};

}  // namespace tw::gateway
