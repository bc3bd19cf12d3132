#pragma once
// LoopbackUpstream: the other end of an HTTP exchange for fuzz targets whose input is what an
// upstream server answers. It listens on 127.0.0.1 (ephemeral port), reads each request (head
// and Content-Length body), writes the scripted reply bytes exactly as given, and closes the
// connection, so the reply ends at the close when it declares no length.
//
// One connection at a time, on one thread owned by the object. SetReply applies to the
// connections accepted after it.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace tw::fuzz {

class LoopbackUpstream {
 public:
  LoopbackUpstream();
  ~LoopbackUpstream();
  LoopbackUpstream(const LoopbackUpstream&) = delete;
  LoopbackUpstream& operator=(const LoopbackUpstream&) = delete;

  uint16_t Port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string URL() const;

  // The bytes written back to every later request, status line included.
  void SetReply(std::string raw);
  // A 200 reply with `body` and its Content-Length.
  static std::string OkReply(std::string_view body, std::string_view contentType);

 private:
  void serve();
  void answer(int fd);

  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::string reply_;   // guarded by mu_
  std::thread thread_;  // joined by the destructor
};

}  // namespace tw::fuzz
