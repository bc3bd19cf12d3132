#include "internal/runtime/hardware_inspector.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

extern char** environ;

namespace tw::runtime {
namespace {

constexpr const char* kNvidiaSMI = "nvidia-smi";
constexpr const char* kQueryArg =
    "--query-gpu=index,name,memory.total,memory.used,memory.free,utilization.gpu,temperature.gpu";
constexpr const char* kFormatArg = "--format=csv,noheader,nounits";

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The whole field as a decimal integer (optional sign), or 0.
int64_t ParseInt(std::string_view s) {
  if (s.size() > 1 && s.front() == '+' && s[1] != '-') s.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return v;
}

// The whole field as a finite floating-point number (optional sign), or 0. Infinities and NaN
// count as unparsable: they could not be written in a status reply.
double ParseFloat(std::string_view s) {
  if (s.size() > 1 && s.front() == '+' && s[1] != '-') s.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return 0;
  return v;
}

// Owns a file descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

std::string ErrnoText(int err) { return std::strerror(err); }

// Runs `argv[0]` found on the PATH of the environment, without a shell, with stdin and stderr on
// the null device, in a process group of its own; returns its standard output once it has exited
// with status 0. When `timeout` passes first, the whole group is killed and reaped, and the run
// fails: a hung tool must not hold its caller.
Result<std::string> RunCapture(const char* const argv[], std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail("pipe: " + ErrnoText(errno));
  Fd readEnd(fds[0]);
  Fd writeEnd(fds[1]);

  posix_spawn_file_actions_t actions;
  if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) {
    return Fail("posix_spawn_file_actions_init: " + ErrnoText(rc));
  }
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &actions, &attr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  writeEnd.reset();
  if (rc != 0) return Fail(fmt::format("exec: \"{}\": {}", argv[0], ErrnoText(rc)));

  std::string out;
  char buf[4096];
  bool timedOut = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd pfd{readEnd.get(), POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(std::min<int64_t>(left.count(), 1'000'000)));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  readEnd.reset();
  if (timedOut) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Fail("wait: " + ErrnoText(errno));
  }
  if (timedOut) return Fail(fmt::format("timed out after {} ms", timeout.count()));
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    return Fail(fmt::format("exit status {}", WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) return Fail(fmt::format("signal: {}", strsignal(WTERMSIG(status))));
  return out;
}

}  // namespace

HardwareInspector::HardwareInspector(InspectorOptions options) : options_(std::move(options)) {
  if (!options_.clock) options_.clock = [] { return std::chrono::steady_clock::now(); };
  startTime_ = options_.clock();
}

std::unique_ptr<HardwareInspector> NewHardwareInspector(InspectorOptions options) {
  return std::make_unique<HardwareInspector>(std::move(options));
}

types::GPUStats UnifiedMemoryFallbackGPU() {
  types::GPUStats g;
  g.DeviceID = 0;
  g.Name = "Apple Metal Unified Memory Architecture";
  g.Backend = "metal";
  g.TotalVRAMMB = 16384;
  g.UsedVRAMMB = 4096;
  g.FreeVRAMMB = 12288;
  g.GPUUtilization = 15.0;
  g.CoreTempCelsius = 42.0;
  return g;
}

std::vector<types::GPUStats> ParseNvidiaSMIOutput(std::string_view output) {
  std::vector<types::GPUStats> gpus;
  std::string_view rest = Trim(output);
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);

    std::string_view fields[7];
    size_t count = 0;
    std::string_view tail = line;
    for (;;) {
      size_t comma = tail.find(',');
      if (count < 7) fields[count] = tail.substr(0, comma);
      ++count;
      if (comma == std::string_view::npos) break;
      tail = tail.substr(comma + 1);
    }
    if (count < 7) continue;
    for (auto& f : fields) f = Trim(f);

    types::GPUStats g;
    g.DeviceID = ParseInt(fields[0]);
    g.Name = std::string(fields[1]) + " / CUDA";
    g.Backend = "cuda";
    g.TotalVRAMMB = ParseInt(fields[2]);
    g.UsedVRAMMB = ParseInt(fields[3]);
    g.FreeVRAMMB = ParseInt(fields[4]);
    g.GPUUtilization = ParseFloat(fields[5]);
    g.CoreTempCelsius = ParseFloat(fields[6]);
    gpus.push_back(std::move(g));
  }
  return gpus;
}

uint64_t HeapAllocatedBytes() {
  // uordblks: bytes in use in the allocator's arenas; hblkhd: bytes in blocks mapped on their
  // own (large allocations). Together they are the live heap allocations of the process.
  struct mallinfo2 mi = ::mallinfo2();
  return static_cast<uint64_t>(mi.uordblks) + static_cast<uint64_t>(mi.hblkhd);
}

Result<std::vector<types::GPUStats>> HardwareInspector::probeNvidiaSMI() const {
  const char* const argv[] = {kNvidiaSMI, kQueryArg, kFormatArg, nullptr};
  auto out = RunCapture(argv, options_.probeTimeout);
  if (!out) return Fail(out.error());
  return ParseNvidiaSMIOutput(*out);
}

std::vector<types::GPUStats> HardwareInspector::detectGPUs() const {
  auto gpus = probeNvidiaSMI();
  if (gpus && !gpus->empty()) return std::move(*gpus);
  return {UnifiedMemoryFallbackGPU()};
}

types::SystemStatus HardwareInspector::GetSystemStatus(
    const std::vector<types::LoadedModel>& activeModels, int64_t activeRequests,
    int64_t totalInferences) const {
  auto gpus = sharedGPUs();
  uint64_t heap = HeapAllocatedBytes();
  auto uptime = std::chrono::duration_cast<std::chrono::seconds>(options_.clock() - startTime_);

  types::SystemStatus s;
  s.Version = std::string(kStatusVersion);
  s.UptimeSeconds = uptime.count();
  s.GPUs = std::move(gpus);
  s.TotalRAMMB = kTotalRAMMB;
  s.UsedRAMMB = static_cast<int64_t>(heap >> 20);
  s.ActiveModels = activeModels;
  s.ActiveRequests = activeRequests;
  s.QueueDepth = 0;
  s.TotalInferences = totalInferences;
  return s;
}

std::vector<types::GPUStats> HardwareInspector::sharedGPUs() const {
  std::unique_lock lock(mu_);
  if (probing_) {
    // Join the probe in flight and take its result, however long it ran.
    const uint64_t joined = generation_;
    ++waiting_;
    probeDone_.wait(lock, [&] { return generation_ != joined; });
    --waiting_;
    return gpus_;
  }
  if (generation_ > 0 && options_.clock() - probedAt_ <= options_.snapshotMaxAge) return gpus_;
  probing_ = true;
  lock.unlock();
  auto gpus = detectGPUs();  // no lock held while the tool runs
  lock.lock();
  gpus_ = gpus;
  probedAt_ = options_.clock();
  probing_ = false;
  ++generation_;
  probeDone_.notify_all();
  return gpus;
}

size_t HardwareInspector::WaitingForProbe() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

int64_t HardwareInspector::AvailableVRAM() const {
  int64_t free = 0;
  for (const auto& g : detectGPUs()) free += g.FreeVRAMMB;
  return free;
}

}  // namespace tw::runtime
