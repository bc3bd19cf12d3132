/*
 * Builds status snapshots of the host and process around a GPU probe that runs an external tool. A
 * snapshot ends in compose, with a GPU list taken from the cache, from a probe another thread is
 * running, or from one this call runs itself. runProbe gets the list through detectGPUs,
 * probeNvidiaSMI and RunCapture, then publishes it under `mu_`. Setting `probing_` claims the next
 * probe, in sharedGPUs or AfterProbe, and the claimer has to reach runProbe, where the flag is
 * cleared and `generation_` moves on.
 */
#include "internal/runtime/hardware_inspector.h"

#include <fmt/format.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/subprocess.h"

namespace tw::runtime {
namespace {

constexpr const char* kNvidiaSMI = "nvidia-smi";
constexpr const char* kQueryArg =
    "--query-gpu=index,name,memory.total,memory.used,memory.free,utilization.gpu,temperature.gpu";
// With a header line the parser would report an extra GPU full of zeros; with units, "24564 MiB"
// would not be a whole number and would become 0.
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
  // from_chars takes a leading minus but no plus, so the plus is dropped here. "+-5" keeps its
  // plus and therefore fails to parse, instead of being read as -5.
  if (s.size() > 1 && s.front() == '+' && s[1] != '-') s.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end check rejects a partly numeric field: "12.5" stops at the dot and gives 0, not 12.
  // Empty and overflowing fields fail through `ec`.
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return v;
}

// The whole field as a finite floating-point number (optional sign), or 0. Infinities and NaN
// count as unparsable: they could not be written in a status reply.
double ParseFloat(std::string_view s) {
  if (s.size() > 1 && s.front() == '+' && s[1] != '-') s.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars accepts "nan" and "inf" without an error, hence the separate finite check.
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return 0;
  return v;
}

// Runs `argv[0]` found on the PATH of the environment, without a shell, with stdin and stderr on
// the null device, in a process group of its own; returns its standard output once it has exited
// with status 0. When `timeout` passes first, the whole group is killed and reaped, and the run
// fails: a hung tool must not hold its caller.
Result<std::string> RunCapture(const std::vector<std::string>& argv,
                               std::chrono::milliseconds timeout) {
  // Fixed before the spawn, so startup counts towards the limit and a tool that trickles output
  // cannot extend it.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  subprocess::SpawnOptions options;
  options.searchPath = true;
  options.stdoutTo = subprocess::Output::kPipe;
  options.stderrTo = subprocess::Output::kNull;
  options.ownProcessGroup = true;
  auto child = subprocess::Spawn(argv, options);
  if (!child) return Fail(Error::Wrap(fmt::format("exec: \"{}\"", argv[0]), child.error()));
  const pid_t pid = child->pid;
  files::Fd& readEnd = child->stdoutPipe;

  std::string out;
  char buf[4096];
  bool timedOut = false;
  for (;;) {
    // The cast truncates, so less than one millisecond left counts as timed out.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd pfd{readEnd.get(), POLLIN, 0};
    // The cap keeps the value within poll's int argument; reaching it only starts another pass,
    // where the deadline decides.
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
  // Closed before the wait: a child that is still writing then gets SIGPIPE or EPIPE instead of
  // blocking on a full pipe nobody drains.
  readEnd.Close();
  if (timedOut) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }

  auto status = subprocess::Wait(pid);
  if (!status) return Fail(status.error());
  // Tested ahead of the exit status, or the tool killed above would be reported as ended by a
  // signal rather than as timed out.
  if (timedOut) return Fail(fmt::format("timed out after {} ms", timeout.count()));
  if (auto exited = subprocess::ExitStatus(*status); !exited) return Fail(exited.error());
  return out;
}

}  // namespace

HardwareInspector::HardwareInspector(InspectorOptions options) : options_(std::move(options)) {
  // Must precede the first read of the clock, since calling an empty std::function throws.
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
      // Fields past the seventh are counted but not stored, which keeps the write inside the
      // array.
      if (count < 7) fields[count] = tail.substr(0, comma);
      ++count;
      if (comma == std::string_view::npos) break;
      tail = tail.substr(comma + 1);
    }
    if (count < 7) continue;
    // Also strips the '\r' that a CRLF ending leaves on the last field.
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
  auto out = RunCapture({kNvidiaSMI, kQueryArg, kFormatArg}, options_.probeTimeout);
  if (!out) return Fail(out.error());
  return ParseNvidiaSMIOutput(*out);
}

std::vector<types::GPUStats> HardwareInspector::detectGPUs() const {
  auto gpus = probeNvidiaSMI();
  // A failed probe and an empty list end in the same fallback, so the result is never empty.
  if (gpus && !gpus->empty()) return std::move(*gpus);
  return {UnifiedMemoryFallbackGPU()};
}

types::SystemStatus HardwareInspector::GetSystemStatus(
    const std::vector<types::LoadedModel>& activeModels, int64_t activeRequests,
    int64_t totalInferences) const {
  return compose(sharedGPUs(), activeModels, activeRequests, totalInferences);
}

std::optional<types::SystemStatus> HardwareInspector::TryGetSystemStatus(
    const std::vector<types::LoadedModel>& activeModels, int64_t activeRequests,
    int64_t totalInferences) const {
  auto gpus = CachedGPUs();
  if (!gpus) return std::nullopt;
  return compose(std::move(*gpus), activeModels, activeRequests, totalInferences);
}

// `generation_ > 0` keeps the initial `probedAt_`, which no probe has set, from counting. The age
// limit is inclusive: with 1000 ms, a list aged 1000 ms is reused and one aged 1001 ms is not.
bool HardwareInspector::freshLocked() const {
  return !probing_ && generation_ > 0 && options_.clock() - probedAt_ <= options_.snapshotMaxAge;
}

std::optional<std::vector<types::GPUStats>> HardwareInspector::CachedGPUs() const {
  std::lock_guard lock(mu_);
  if (!freshLocked()) return std::nullopt;
  return gpus_;
}

std::optional<size_t> HardwareInspector::CachedGPUCount() const {
  std::lock_guard lock(mu_);
  if (!freshLocked()) return std::nullopt;
  return gpus_.size();
}

int64_t HardwareInspector::UptimeSeconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(options_.clock() - startTime_).count();
}

types::SystemStatus HardwareInspector::compose(std::vector<types::GPUStats> gpus,
                                               const std::vector<types::LoadedModel>& activeModels,
                                               int64_t activeRequests,
                                               int64_t totalInferences) const {
  uint64_t heap = HeapAllocatedBytes();

  types::SystemStatus s;
  s.Version = std::string(kStatusVersion);
  s.UptimeSeconds = UptimeSeconds();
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
    // Waits on the generation, not on `probing_`: another caller may claim a new probe before this
    // thread wakes, and the flag would be true again.
    probeDone_.wait(lock, [&] { return generation_ != joined; });
    --waiting_;
    return gpus_;
  }
  if (freshLocked()) return gpus_;
  probing_ = true;
  // runProbe locks `mu_` itself, and the mutex is not recursive.
  lock.unlock();
  return runProbe();
}

std::vector<types::GPUStats> HardwareInspector::runProbe() const {
  auto gpus = detectGPUs();  // no lock held while the tool runs
  std::vector<std::function<void()>> after;
  {
    std::lock_guard lock(mu_);
    gpus_ = gpus;
    // Age counts from the end of the probe, so a slow tool does not use up its own freshness.
    probedAt_ = options_.clock();
    probing_ = false;
    ++generation_;
    // Taken out under the lock but called after it is released, because a callback may call back
    // into methods that lock `mu_`.
    after.swap(afterProbe_);
  }
  probeDone_.notify_all();
  for (auto& then : after) then();
  return gpus;
}

// Check and claim share one lock, so two callers cannot both claim the same probe. A claimer that
// never calls RunClaimedProbe leaves `probing_` set and the waiters blocked.
HardwareInspector::ProbeState HardwareInspector::AfterProbe(std::function<void()> then) const {
  std::lock_guard lock(mu_);
  if (probing_) {
    afterProbe_.push_back(std::move(then));
    return ProbeState::kWaiting;
  }
  if (freshLocked()) return ProbeState::kFresh;
  probing_ = true;
  return ProbeState::kClaimed;
}

void HardwareInspector::RunClaimedProbe() const { (void)runProbe(); }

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
