// Audit writer figures, each against its limit in the same run:
//   - idle delay: how long a line appended to an idle writer waits before its sink has it
//     (limit: 1 ms at the 99th percentile);
//   - throughput under load: lines per second from many threads appending at once to a file,
//     against the same writer gathering every batch for the window (the reference; limit: at
//     least 90% of it).
// Usage: audit_writer_bench [threads] [lines per thread]. Exits 1 when a limit is missed.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "internal/auth/audit_writer.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using tw::auth::AuditWriter;
using tw::auth::AuditWriterOptions;

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// Microseconds from Append to the sink's call, for lines appended one at a time to an idle
// writer.
std::vector<double> idleDelays(int rounds) {
  std::atomic<int64_t> seenAt{0};
  std::atomic<int> seen{0};
  AuditWriter writer({}, [&](std::string_view) {
    seenAt.store(Clock::now().time_since_epoch().count());
    seen.fetch_add(1);
  });
  std::vector<double> out;
  for (int i = 0; i < rounds; ++i) {
    std::this_thread::sleep_for(2ms);  // the writer is idle again
    const auto start = Clock::now();
    writer.Append("", "2026/12/31 07:00:00 [AUDIT] REQUEST_SUCCESS 127.0.0.1 /v1/models 200\n");
    const auto deadline = start + 1s;
    while (seen.load() <= i && Clock::now() < deadline) std::this_thread::yield();
    if (seen.load() <= i) {
      out.push_back(1e6);  // not written within a second
      continue;
    }
    const auto at = Clock::time_point(Clock::duration(seenAt.load()));
    out.push_back(std::chrono::duration<double, std::micro>(at - start).count());
  }
  return out;
}

// Lines per second with `threads` threads appending `perThread` lines each to a file sink,
// until Flush returns.
double loadThroughput(const AuditWriterOptions& options, int threads, int perThread) {
  char path[] = "/tmp/tw-audit-bench-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) {
    std::perror("mkstemp");
    std::exit(2);
  }
  ::unlink(path);
  const std::string line =
      "2026/12/31 07:00:00 [AUDIT] REQUEST_SUCCESS client=127.0.0.1:50000 key=- "
      "path=/v1/chat/completions status=200 duration=35.4us\n";
  double seconds = 0;
  {
    AuditWriter writer([](std::string_view) {}, tw::auth::FdSink(fd), options);
    std::latch go(threads + 1);
    std::vector<std::jthread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&] {
        go.arrive_and_wait();
        for (int i = 0; i < perThread; ++i) writer.Append("", line);
      });
    }
    const auto start = Clock::now();
    go.arrive_and_wait();
    workers.clear();  // joins
    writer.Flush();
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
  }
  ::close(fd);
  return static_cast<double>(threads) * perThread / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const int threads = argc > 1 ? std::atoi(argv[1]) : 8;
  const int perThread = argc > 2 ? std::atoi(argv[2]) : 200000;
  std::printf("load average before: %s\n", loadAverage().c_str());

  const auto delays = idleDelays(500);
  const double p50 = percentile(delays, 0.50), p99 = percentile(delays, 0.99);
  const double worst = *std::max_element(delays.begin(), delays.end());
  const bool idleOk = p99 < 1000.0;
  std::printf("idle delay: median %.1f us, p99 %.1f us, max %.1f us (limit: p99 < 1000 us) %s\n",
              p50, p99, worst, idleOk ? "PASS" : "FAIL");

  AuditWriterOptions reference;
  reference.commitWhenIdle = false;
  const AuditWriterOptions current;
  std::vector<double> ref, cur;
  for (int round = 0; round < 5; ++round) {  // interleaved, so drift in the machine hits both
    ref.push_back(loadThroughput(reference, threads, perThread));
    cur.push_back(loadThroughput(current, threads, perThread));
  }
  const double refMedian = percentile(ref, 0.5), curMedian = percentile(cur, 0.5);
  const bool loadOk = curMedian >= 0.9 * refMedian;
  std::printf(
      "under load (%d threads x %d lines): %.0f lines/s, reference (always gathering) %.0f "
      "lines/s, ratio %.2f (limit: >= 0.90) %s\n",
      threads, perThread, curMedian, refMedian, curMedian / refMedian, loadOk ? "PASS" : "FAIL");
  std::printf("load average after: %s\n", loadAverage().c_str());
  return idleOk && loadOk ? 0 : 1;
}
