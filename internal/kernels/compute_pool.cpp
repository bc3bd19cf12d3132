#include "internal/kernels/compute_pool.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace tw::kernels {
namespace {

// How long a waiting thread polls before it sleeps. Long enough to cover the gap between the
// matrix products of one decoding step, short enough that an idle pool (or a machine running
// many test processes at once) loses next to nothing to spinning.
constexpr std::chrono::microseconds kSpinBudget{60};

// Pieces per thread of a ParallelFor: a thread that starts late (or is preempted) leaves its
// share to the others a piece at a time instead of holding the whole job up.
constexpr int kPiecesPerThread = 4;

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#else
  std::this_thread::yield();
#endif
}

// Polls `ready` for at most kSpinBudget; true once it holds.
template <class Pred>
bool SpinUntil(Pred ready) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      if (ready()) return true;
      CpuRelax();
    }
    if (std::chrono::steady_clock::now() - start > kSpinBudget) return ready();
  }
}

// The pool whose job the current thread is running, so that a nested Run does not wait on itself.
thread_local const void* tl_runningPool = nullptr;

}  // namespace

struct ComputePool::Impl {
  explicit Impl(int n) : threads(n) {}

  // `state` is the job's generation times two plus its kind, so a worker reads both at once.
  static constexpr uint32_t kRunJob = 0, kForJob = 1;

  void WorkerLoop(int index) {
    uint32_t seen = 0;
    for (;;) {
      seen = WaitForJob(seen);
      if (stopping.load(std::memory_order_acquire)) return;
      if ((seen & 1) == kForJob) {
        JoinFor();
        continue;
      }
      tl_runningPool = this;
      (*job)(index, threads);
      tl_runningPool = nullptr;
      // The last worker to finish wakes the caller if it went to sleep. seq_cst pairs with the
      // caller's store of callerSleeping before its last look at `pending`.
      if (pending.fetch_sub(1, std::memory_order_seq_cst) == 1 &&
          callerSleeping.load(std::memory_order_seq_cst)) {
        std::lock_guard lock(doneMutex);
        doneCv.notify_one();
      }
    }
  }

  // Returns the state after `seen` once it is published (the latest one: a worker may miss
  // ParallelFor jobs, which do not wait for it, but never a Run job, which does).
  uint32_t WaitForJob(uint32_t seen) {
    if (SpinUntil([&] { return state.load(std::memory_order_acquire) != seen; })) {
      return state.load(std::memory_order_acquire);
    }
    std::unique_lock lock(wakeMutex);
    // Counted before the last look at `state`, so a publisher either sees this sleeper and
    // notifies, or published before that look (both seq_cst).
    sleepers.fetch_add(1, std::memory_order_seq_cst);
    while (state.load(std::memory_order_seq_cst) == seen) wakeCv.wait(lock);
    sleepers.fetch_sub(1, std::memory_order_relaxed);
    return state.load(std::memory_order_acquire);
  }

  // A ParallelFor job's pieces, taken one at a time by whichever threads come. A worker joins
  // only while the job is open: the caller closes it once every piece is done and then waits only
  // for the workers that joined (they find nothing left), never for one that has not started.
  void JoinFor() {
    forActive.fetch_add(1, std::memory_order_seq_cst);
    if (forOpen.load(std::memory_order_seq_cst)) TakePieces();
    forActive.fetch_sub(1, std::memory_order_seq_cst);
  }

  void TakePieces() {
    const void* outer = std::exchange(tl_runningPool, this);
    for (int64_t p = forNext.fetch_add(1, std::memory_order_relaxed); p < forPieces;
         p = forNext.fetch_add(1, std::memory_order_relaxed)) {
      const int64_t c0 = forChunks * p / forPieces;
      const int64_t c1 = forChunks * (p + 1) / forPieces;
      const int64_t begin = c0 * forGrain;
      const int64_t end = std::min(forN, c1 * forGrain);
      if (begin < end) (*forFn)(begin, end);
      if (forDone.fetch_add(1, std::memory_order_seq_cst) + 1 == forPieces &&
          callerSleeping.load(std::memory_order_seq_cst)) {
        std::lock_guard lock(doneMutex);
        doneCv.notify_one();
      }
    }
    tl_runningPool = outer;
  }

  void WaitForPieces() {
    auto done = [&] { return forDone.load(std::memory_order_seq_cst) == forPieces; };
    if (SpinUntil(done)) return;
    std::unique_lock lock(doneMutex);
    callerSleeping.store(true, std::memory_order_seq_cst);
    while (!done()) doneCv.wait(lock);
    callerSleeping.store(false, std::memory_order_relaxed);
  }

  void Publish(uint32_t kind) {
    state.store(((state.load(std::memory_order_relaxed) >> 1) + 1) << 1 | kind,
                std::memory_order_seq_cst);
    if (sleepers.load(std::memory_order_seq_cst) > 0) {
      // Taking the lock means no sleeper is between its look at `state` and its wait.
      { std::lock_guard lock(wakeMutex); }
      wakeCv.notify_all();
    }
  }

  void WaitForWorkers() {
    if (SpinUntil([&] { return pending.load(std::memory_order_acquire) == 0; })) return;
    std::unique_lock lock(doneMutex);
    callerSleeping.store(true, std::memory_order_seq_cst);
    while (pending.load(std::memory_order_seq_cst) != 0) doneCv.wait(lock);
    callerSleeping.store(false, std::memory_order_relaxed);
  }

  const int threads;
  std::mutex runMutex;  // one job at a time
  // Written by Run before the state is bumped and read by workers after they see it; the
  // next Run writes it only after every worker has reported done.
  const std::function<void(int, int)>* job = nullptr;
  std::atomic<uint32_t> state{0};  // written only under runMutex (and by the destructor)
  std::atomic<bool> stopping{false};
  std::atomic<int> pending{0};

  std::mutex wakeMutex;
  std::condition_variable wakeCv;
  std::atomic<int> sleepers{0};

  std::mutex doneMutex;
  std::condition_variable doneCv;
  std::atomic<bool> callerSleeping{false};

  // The open ParallelFor job: the plain fields are written before forOpen is set and read only
  // by threads that saw it set, which the caller waits for before the next job.
  std::atomic<bool> forOpen{false};
  std::atomic<int> forActive{0};
  std::atomic<int64_t> forNext{0};
  std::atomic<int64_t> forDone{0};
  const std::function<void(int64_t, int64_t)>* forFn = nullptr;
  int64_t forN = 0, forGrain = 1, forChunks = 0, forPieces = 0;

  std::vector<std::jthread> workers;  // last: joined before the state above goes away
};

ComputePool::ComputePool(int threads) : impl_(std::make_unique<Impl>(std::max(threads, 1))) {
  impl_->workers.reserve(impl_->threads - 1);
  for (int i = 1; i < impl_->threads; ++i) {
    impl_->workers.emplace_back([impl = impl_.get(), i] { impl->WorkerLoop(i); });
  }
}

ComputePool::~ComputePool() {
  impl_->stopping.store(true, std::memory_order_release);
  impl_->state.fetch_add(2, std::memory_order_seq_cst);
  { std::lock_guard lock(impl_->wakeMutex); }
  impl_->wakeCv.notify_all();
  impl_->workers.clear();
}

int ComputePool::threads() const { return impl_->threads; }

void ComputePool::Run(const std::function<void(int worker, int workers)>& fn) {
  Impl& p = *impl_;
  if (p.threads == 1 || tl_runningPool == &p) {
    fn(0, 1);
    return;
  }
  std::lock_guard lock(p.runMutex);
  p.job = &fn;
  p.pending.store(p.threads - 1, std::memory_order_relaxed);
  p.Publish(Impl::kRunJob);
  const void* outer = std::exchange(tl_runningPool, &p);
  fn(0, p.threads);
  tl_runningPool = outer;
  p.WaitForWorkers();
}

void ComputePool::ParallelFor(int64_t n, int64_t grain,
                              const std::function<void(int64_t, int64_t)>& fn) {
  if (n <= 0) return;
  grain = std::max<int64_t>(grain, 1);
  const int64_t chunks = (n - 1) / grain + 1;
  if (chunks == 1 || impl_->threads == 1 || tl_runningPool == impl_.get()) {
    fn(0, n);
    return;
  }
  Impl& p = *impl_;
  std::lock_guard lock(p.runMutex);
  p.forFn = &fn;
  p.forN = n;
  p.forGrain = grain;
  p.forChunks = chunks;
  p.forPieces = std::min<int64_t>(chunks, int64_t{kPiecesPerThread} * p.threads);
  p.forNext.store(0, std::memory_order_relaxed);
  p.forDone.store(0, std::memory_order_relaxed);
  p.forOpen.store(true, std::memory_order_seq_cst);
  p.Publish(Impl::kForJob);
  p.TakePieces();
  p.WaitForPieces();
  p.forOpen.store(false, std::memory_order_seq_cst);
  // Workers that joined find no piece left and leave at once.
  while (p.forActive.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
}

namespace {

std::optional<std::string> ReadSmallFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string text;
  std::getline(in, text, '\0');
  if (in.bad()) return std::nullopt;
  return text;
}

std::optional<int64_t> ParseInt(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::vector<int> AffinityCpus() {
  std::vector<int> cpus;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    for (int i = 0; i < CPU_SETSIZE; ++i) {
      if (CPU_ISSET(i, &set)) cpus.push_back(i);
    }
  }
  return cpus;
}

// The tightest cpu.max limit of this process's cgroup and its ancestors.
std::optional<int> CgroupCpuLimit() {
  std::string path = "/";
  if (auto self = ReadSmallFile("/proc/self/cgroup")) {
    std::istringstream lines(*self);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("0::")) path = line.substr(3);
    }
  }
  if (path.empty() || path.front() != '/' || path.find("..") != std::string::npos) path = "/";
  std::optional<int> limit;
  for (;;) {
    const std::string dir = "/sys/fs/cgroup" + (path == "/" ? std::string() : path);
    if (auto text = ReadSmallFile(dir + "/cpu.max")) {
      if (auto q = CpuQuotaFromCpuMax(*text)) limit = limit ? std::min(*limit, *q) : *q;
    }
    if (path == "/") break;
    const size_t slash = path.find_last_of('/');
    path = slash == 0 ? "/" : path.substr(0, slash);
  }
  return limit;
}

// Distinct (package, core) pairs among `cpus`, from sysfs or else /proc/cpuinfo; nothing when
// neither says.
std::optional<int> PhysicalCores(const std::vector<int>& cpus) {
  std::set<std::pair<int64_t, int64_t>> cores;
  bool complete = true;
  for (int cpu : cpus) {
    const std::string dir = "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
    auto core = ReadSmallFile(dir + "core_id");
    auto package = ReadSmallFile(dir + "physical_package_id");
    auto c = core ? ParseInt(*core) : std::nullopt;
    auto p = package ? ParseInt(*package) : std::nullopt;
    if (!c || !p) {
      complete = false;
      break;
    }
    cores.emplace(*p, *c);
  }
  if (complete && !cores.empty()) return static_cast<int>(cores.size());

  auto info = ReadSmallFile("/proc/cpuinfo");
  if (!info) return std::nullopt;
  cores.clear();
  const std::set<int> wanted(cpus.begin(), cpus.end());
  std::optional<int64_t> processor, package, core;
  auto flush = [&] {
    if (processor && package && core && wanted.contains(static_cast<int>(*processor))) {
      cores.emplace(*package, *core);
    }
    processor = package = core = std::nullopt;
  };
  std::istringstream lines(*info);
  for (std::string line; std::getline(lines, line);) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) {
      flush();
      continue;
    }
    std::string_view key(line.data(), colon);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
    std::string_view value(line.data() + colon + 1, line.size() - colon - 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (key == "processor") processor = ParseInt(value);
    if (key == "physical id") package = ParseInt(value);
    if (key == "core id") core = ParseInt(value);
  }
  flush();
  if (cores.empty()) return std::nullopt;
  return static_cast<int>(cores.size());
}

}  // namespace

std::optional<int> CpuQuotaFromCpuMax(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  const size_t space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view quotaText = text.substr(0, space);
  const auto period = ParseInt(text.substr(space + 1));
  if (!period || *period <= 0) return std::nullopt;
  if (quotaText == "max") return std::nullopt;
  const auto quota = ParseInt(quotaText);
  if (!quota || *quota <= 0) return std::nullopt;
  const int64_t cpus = (*quota + *period - 1) / *period;
  return static_cast<int>(std::min<int64_t>(cpus, 1 << 16));
}

int DefaultComputeThreads() {
  constexpr int64_t kMaxThreads = 1024;
  if (const char* env = std::getenv("TW_COMPUTE_THREADS")) {
    if (auto v = ParseInt(env); v && *v > 0) return static_cast<int>(std::min(*v, kMaxThreads));
  }
  const std::vector<int> cpus = AffinityCpus();
  int n = cpus.empty() ? static_cast<int>(std::thread::hardware_concurrency())
                       : static_cast<int>(cpus.size());
  if (auto quota = CgroupCpuLimit()) n = std::min(n, *quota);
  if (!cpus.empty()) {
    if (auto cores = PhysicalCores(cpus)) n = std::min(n, *cores);
  }
  return std::clamp(n, 1, static_cast<int>(kMaxThreads));
}

ComputePool& SharedComputePool() {
  static ComputePool pool(DefaultComputeThreads());
  return pool;
}

}  // namespace tw::kernels
