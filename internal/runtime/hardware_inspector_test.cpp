/*
 * Checks the CSV parser, the probe and its sharing between callers without needing a real GPU
 * tool. The fixture writes shell scripts named nvidia-smi into a temp dir and points PATH there,
 * so probes start real processes with a chosen output, exit status or delay. Scripts that append a
 * line to a `runs` file make tool starts countable, and a hand-moved clock sets uptime and
 * snapshot age without sleeping. The concurrency test orders its threads with two named pipes: one
 * reports that the tool is up, the other holds it until the test lets go.
 */
#include "internal/runtime/hardware_inspector.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

namespace tw::runtime {
namespace {

namespace fs = std::filesystem;

// Takes the name as it stands, so expected values must spell out the " / CUDA" suffix that the
// parser appends.
types::GPUStats Gpu(int64_t id, std::string name, int64_t total, int64_t used, int64_t free,
                    double util, double temp) {
  types::GPUStats g;
  g.DeviceID = id;
  g.Name = std::move(name);
  g.Backend = "cuda";
  g.TotalVRAMMB = total;
  g.UsedVRAMMB = used;
  g.FreeVRAMMB = free;
  g.GPUUtilization = util;
  g.CoreTempCelsius = temp;
  return g;
}

// Uses EXPECT for each field, so one run reports all the fields that differ and not just the
// first.
void ExpectGpuEq(const types::GPUStats& got, const types::GPUStats& want) {
  EXPECT_EQ(got.DeviceID, want.DeviceID);
  EXPECT_EQ(got.Name, want.Name);
  EXPECT_EQ(got.Backend, want.Backend);
  EXPECT_EQ(got.TotalVRAMMB, want.TotalVRAMMB);
  EXPECT_EQ(got.UsedVRAMMB, want.UsedVRAMMB);
  EXPECT_EQ(got.FreeVRAMMB, want.FreeVRAMMB);
  EXPECT_DOUBLE_EQ(got.GPUUtilization, want.GPUUtilization);
  EXPECT_DOUBLE_EQ(got.CoreTempCelsius, want.CoreTempCelsius);
}

void ExpectFallback(const std::vector<types::GPUStats>& gpus) {
  // Guards the `gpus[0]` below. A failed ASSERT returns from this helper only; the calling test
  // carries on.
  ASSERT_EQ(gpus.size(), 1u);
  types::GPUStats want =
      Gpu(0, "Apple Metal Unified Memory Architecture", 16384, 4096, 12288, 15.0, 42.0);
  want.Backend = "metal";
  ExpectGpuEq(gpus[0], want);
}

struct ParseCase {
  std::string label;
  std::string output;
  std::vector<types::GPUStats> want;
};

TEST(ParseNvidiaSMIOutputTest, Table) {
  // In the row with a comma in the name, "Rev B" lands in the total-memory field and becomes 0;
  // 100, 50, 50 and 7 each move one place on, and the final 30 is dropped as an eighth field. The
  // blank line in the two-GPU row counts as one empty field and is skipped like a short one.
  const std::vector<ParseCase> cases = {
      {"one gpu",
       "0, NVIDIA GeForce RTX 4090, 24564, 1024, 23540, 3, 35\n",
       {Gpu(0, "NVIDIA GeForce RTX 4090 / CUDA", 24564, 1024, 23540, 3, 35)}},
      {"two gpus with blank and short lines between, CRLF endings",
       "0, A100, 81920, 100, 81820, 50, 60\r\n\r\n1, short line\r\n1, H100, 81559, 0, 81559, 0, "
       "31\r\n",
       {Gpu(0, "A100 / CUDA", 81920, 100, 81820, 50, 60),
        Gpu(1, "H100 / CUDA", 81559, 0, 81559, 0, 31)}},
      {"not-available temperature and utilisation become 0, gpu kept",
       "2, Tesla T4, 15360, 0, 15360, [N/A], [Not Supported]\n",
       {Gpu(2, "Tesla T4 / CUDA", 15360, 0, 15360, 0, 0)}},
      {"fields after the seventh are ignored; fractional utilisation",
       "0,X,10,2,8,12.5,40,extra,more",
       {Gpu(0, "X / CUDA", 10, 2, 8, 12.5, 40)}},
      {"a comma in the name shifts later fields by position",
       "0, Card, Rev B, 100, 50, 50, 7, 30\n",
       {Gpu(0, "Card / CUDA", 0, 100, 50, 50, 7)}},
      {"non-finite values count as unparsable",
       "0, G, 1, 1, 0, nan, inf\n",
       {Gpu(0, "G / CUDA", 1, 1, 0, 0, 0)}},
      {"empty output", "", {}},
      {"white space only", "  \n\t\n", {}},
      {"only short lines", "0, a, b\nfoo\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = ParseNvidiaSMIOutput(c.output);
    // Stops the test on a size mismatch, since the loop below indexes both lists by the same `i`.
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) ExpectGpuEq(got[i], c.want[i]);
  }
}

// Puts a directory first on PATH (or makes it the whole PATH) for one test and restores it.
class FakeToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // getenv returns null when PATH is unset; the optional then stays empty, which
    // PutTempDirFirstOnPath tells apart from a set value.
    if (const char* p = std::getenv("PATH")) oldPath_ = p;
  }
  // Writes an executable `nvidia-smi` shell script with `body` into the temp dir.
  void WriteTool(const std::string& body) {
    fs::path p = dir_ / "nvidia-smi";
    // The stream is a temporary that closes at the end of this statement, so the script is
    // completely written before a probe can start it.
    std::ofstream(p) << "#!/bin/sh\n" << body;
    ::chmod(p.c_str(), 0755);
  }
  // The scripts still start, because their first line names the shell by absolute path, but a body
  // can then use only shell builtins such as echo, printf, read and kill.
  void UseOnlyTempDirOnPath() { env_.Set("PATH", dir_.string()); }
  void PutTempDirFirstOnPath() {
    // The colon is added only when there is an old value: an empty PATH entry would stand for the
    // current directory.
    env_.Set("PATH", dir_.string() + (oldPath_ ? ":" + *oldPath_ : ""));
  }

  // Has to be declared before `dir_`, whose initialiser reads it; members are initialised in
  // declaration order.
  tw::testing::TempDir tmp_;
  const fs::path dir_ = tmp_.Path();
  tw::testing::ScopedEnv env_;
  std::optional<std::string> oldPath_;
};

// The fake tool answers only to the exact command line the probe must use.
constexpr const char* kArgCheck =
    "[ $# -eq 2 ] && [ \"$1\" = "
    "'--query-gpu=index,name,memory.total,memory.used,memory.free,utilization.gpu,"
    "temperature.gpu' ] && [ \"$2\" = '--format=csv,noheader,nounits' ] || exit 9\n";

TEST_F(FakeToolTest, ProbeRunsToolFromPathWithExactArguments) {
  // With any other command line the script exits with 9, and a non-zero status fails the probe, so
  // the assertion on `probed` checks the arguments too.
  WriteTool(std::string(kArgCheck) +
            "echo 'fake diagnostics' >&2\n"
            "printf '0, Fake GPU A, 24576, 1000, 23576, 3, 35\\n1, Fake GPU B, 8192, 0, 8192, "
            "0, [N/A]\\n'\n");
  PutTempDirFirstOnPath();
  HardwareInspector hw;
  auto probed = hw.probeNvidiaSMI();
  ASSERT_TRUE(probed.has_value()) << probed.error().message();
  ASSERT_EQ(probed->size(), 2u);
  ExpectGpuEq((*probed)[0], Gpu(0, "Fake GPU A / CUDA", 24576, 1000, 23576, 3, 35));
  ExpectGpuEq((*probed)[1], Gpu(1, "Fake GPU B / CUDA", 8192, 0, 8192, 0, 0));

  // Runs the tool again, because probeNvidiaSMI does not fill the shared list. AvailableVRAM below
  // makes a third run and adds 23576 and 8192.
  auto status = hw.GetSystemStatus({}, 0, 0);
  ASSERT_TRUE(status.GPUs.has_value());
  ASSERT_EQ(status.GPUs->size(), 2u);
  EXPECT_EQ((*status.GPUs)[1].Name, "Fake GPU B / CUDA");
  EXPECT_EQ(hw.AvailableVRAM(), 23576 + 8192);
}

// `probeFails` separates a probe that returned an error from one that ran and found nothing; both
// must end in the fallback entry.
struct FallbackCase {
  std::string label;
  std::optional<std::string> toolBody;  // none: no tool on PATH at all
  bool probeFails;
};

TEST_F(FakeToolTest, FallbackWhenToolAbsentFailsOrPrintsNothing) {
  const std::vector<FallbackCase> cases = {
      {"tool absent", std::nullopt, true},
      {"non-zero exit even with output", "printf '0, G, 1, 1, 0, 0, 0\\n'\nexit 3\n", true},
      {"exit 0, no output", "exit 0\n", false},
      {"exit 0, only unusable lines", "printf 'No devices were found\\n'\n", false},
      {"killed by a signal", "kill -9 $$\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case starts without a tool, whatever the one before it wrote. Removing a file that does
    // not exist is no error here.
    fs::remove(dir_ / "nvidia-smi");
    if (c.toolBody) WriteTool(*c.toolBody);
    UseOnlyTempDirOnPath();
    // A new inspector per case, so that no list shared by an earlier case can be reused.
    HardwareInspector hw;
    auto probed = hw.probeNvidiaSMI();
    EXPECT_EQ(!probed.has_value(), c.probeFails);
    if (probed) {
      EXPECT_TRUE(probed->empty());
    }
    ExpectFallback(hw.detectGPUs());
    auto status = hw.GetSystemStatus({}, 0, 0);
    ASSERT_TRUE(status.GPUs.has_value());
    ExpectFallback(*status.GPUs);
  }
}

TEST_F(FakeToolTest, StatusFixedFieldsArgumentsAndUptime) {
  UseOnlyTempDirOnPath();  // no tool: the fallback keeps the test independent of the machine
  auto hw = NewHardwareInspector();
  types::LoadedModel m;
  m.Name = "tarnwick-llama3";
  m.VRAMUsageMB = 5600;
  m.Priority = 1;
  // The two counters get different values, so swapping them on the way into the status would show.
  auto s = hw->GetSystemStatus({m}, 4, 17);
  EXPECT_EQ(s.Version, "1.0.0-tarnwick");
  EXPECT_EQ(s.UptimeSeconds, 0);
  EXPECT_EQ(s.TotalRAMMB, 32768);
  EXPECT_EQ(s.QueueDepth, 0);
  EXPECT_EQ(s.ActiveRequests, 4);
  EXPECT_EQ(s.TotalInferences, 17);
  ASSERT_TRUE(s.ActiveModels.has_value());
  ASSERT_EQ(s.ActiveModels->size(), 1u);
  EXPECT_EQ((*s.ActiveModels)[0].Name, "tarnwick-llama3");
  EXPECT_EQ((*s.ActiveModels)[0].VRAMUsageMB, 5600);

  auto empty = hw->GetSystemStatus({}, 0, 0);
  ASSERT_TRUE(empty.ActiveModels.has_value());  // an empty list, written []
  EXPECT_TRUE(empty.ActiveModels->empty());
}

// A clock the test moves by hand.
class ManualClock {
 public:
  // Locked because the inspector may read the clock on several threads while the test moves it.
  std::chrono::steady_clock::time_point Now() const {
    std::lock_guard lock(mu_);
    return now_;
  }
  void Advance(std::chrono::milliseconds d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }
  // The returned function holds a pointer to this object, so the clock must outlive the inspector
  // using it. The tests declare the clock first, which destroys it last.
  std::function<std::chrono::steady_clock::time_point()> Fn() {
    return [this] { return Now(); };
  }

 private:
  mutable std::mutex mu_;
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1000)};
};

// A file that does not exist counts as 0 lines, since getline fails at once on a stream that did
// not open. The tests rely on this to show that the tool has not started.
size_t CountLines(const fs::path& p) {
  std::ifstream in(p);
  size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

TEST_F(FakeToolTest, UptimeCountsWholeSecondsOfTheClock) {
  UseOnlyTempDirOnPath();
  ManualClock clock;
  HardwareInspector hw({.clock = clock.Fn()});
  // The advances add up: 999 ms is still 0 seconds, 1000 ms is 1, 2500 ms is 2 and 62500 ms is 62.
  // The third step would differ if seconds were rounded instead of cut off.
  const std::vector<std::pair<int, int64_t>> steps = {{999, 0}, {1, 1}, {1500, 2}, {60'000, 62}};
  EXPECT_EQ(hw.GetSystemStatus({}, 0, 0).UptimeSeconds, 0);
  for (const auto& [advanceMs, want] : steps) {
    clock.Advance(std::chrono::milliseconds(advanceMs));
    EXPECT_EQ(hw.GetSystemStatus({}, 0, 0).UptimeSeconds, want) << advanceMs;
  }
}

// Snapshots within a second of a probe reuse its GPU list; uptime and the caller's counters
// stay live.
TEST_F(FakeToolTest, SnapshotsShareOneProbePerSecond) {
  const fs::path runs = dir_ / "runs";
  WriteTool("echo run >> '" + runs.string() + "'\nprintf '0, Shared GPU, 100, 1, 99, 5, 30\\n'\n");
  UseOnlyTempDirOnPath();
  ManualClock clock;
  HardwareInspector hw({.clock = clock.Fn()});

  struct Step {
    int advanceMs;
    size_t wantRuns;
    int64_t wantUptime;
  };
  // The first step probes at 0 ms. At 1000 ms the list is exactly at the age limit and is reused;
  // at 1001 ms it is too old and the second probe runs. At 1501 ms that list is 500 ms old, and at
  // 2500 ms it is 1499 ms old, which brings the third.
  const std::vector<Step> steps = {
      {0, 1, 0}, {0, 1, 0}, {1000, 1, 1}, {1, 2, 1}, {500, 2, 1}, {999, 3, 2},
  };
  int64_t inferences = 0;
  for (const auto& st : steps) {
    clock.Advance(std::chrono::milliseconds(st.advanceMs));
    // A new count on every call would expose a snapshot that was cached whole instead of only its
    // GPU list.
    auto s = hw.GetSystemStatus({}, 0, ++inferences);
    EXPECT_EQ(CountLines(runs), st.wantRuns) << "after +" << st.advanceMs << " ms";
    EXPECT_EQ(s.UptimeSeconds, st.wantUptime);
    EXPECT_EQ(s.TotalInferences, inferences);
    ASSERT_TRUE(s.GPUs.has_value());
    ASSERT_EQ(s.GPUs->size(), 1u);
    EXPECT_EQ((*s.GPUs)[0].Name, "Shared GPU / CUDA");
  }
}

// The non-waiting accessors give the shared list only while a full snapshot would reuse it, and
// never run the tool themselves.
TEST_F(FakeToolTest, CachedSnapshotOnlyWhileTheProbeIsFresh) {
  const fs::path runs = dir_ / "runs";
  WriteTool("echo run >> '" + runs.string() + "'\nprintf '0, Cached GPU, 100, 7, 93, 5, 30\\n'\n");
  UseOnlyTempDirOnPath();
  ManualClock clock;
  HardwareInspector hw({.clock = clock.Fn()});

  EXPECT_FALSE(hw.CachedGPUs().has_value()) << "no probe has run yet";
  EXPECT_FALSE(hw.TryGetSystemStatus({}, 0, 0).has_value());
  EXPECT_EQ(CountLines(runs), 0u);
  (void)hw.GetSystemStatus({}, 0, 0);
  ASSERT_EQ(CountLines(runs), 1u);

  struct Step {
    int advanceMs;
    bool wantCached;
    int64_t wantUptime;
  };
  // The probe ran at 0 ms, so the list is read at ages 0, 999, 1000, 1001 and 6001 ms. It is last
  // available at 1000, and uptime keeps counting after it has gone stale.
  const std::vector<Step> steps = {
      {0, true, 0}, {999, true, 0}, {1, true, 1}, {1, false, 1}, {5000, false, 6}};
  for (const auto& st : steps) {
    clock.Advance(std::chrono::milliseconds(st.advanceMs));
    auto gpus = hw.CachedGPUs();
    auto count = hw.CachedGPUCount();
    auto status = hw.TryGetSystemStatus({}, 3, 42);
    EXPECT_EQ(gpus.has_value(), st.wantCached) << "after +" << st.advanceMs << " ms";
    // The count must be there exactly when the list is, and with the same size; two empty
    // optionals compare equal.
    EXPECT_EQ(count, gpus ? std::optional<size_t>(gpus->size()) : std::nullopt);
    EXPECT_EQ(status.has_value(), st.wantCached) << "after +" << st.advanceMs << " ms";
    EXPECT_EQ(hw.UptimeSeconds(), st.wantUptime);
    if (gpus) {
      ASSERT_EQ(gpus->size(), 1u);
      EXPECT_EQ((*gpus)[0].Name, "Cached GPU / CUDA");
    }
    if (status) {
      EXPECT_EQ(status->UptimeSeconds, st.wantUptime);
      EXPECT_EQ(status->ActiveRequests, 3);
      EXPECT_EQ(status->TotalInferences, 42);
      ASSERT_TRUE(status->GPUs.has_value());
      EXPECT_EQ((*status->GPUs)[0].UsedVRAMMB, 7);
    }
  }
  EXPECT_EQ(CountLines(runs), 1u) << "the accessors never start the tool";
  // A new snapshot makes the list fresh again.
  (void)hw.GetSystemStatus({}, 0, 0);
  EXPECT_EQ(CountLines(runs), 2u);
  EXPECT_TRUE(hw.CachedGPUs().has_value());
}

// Callers that arrive while the tool runs wait for it and take its result: one process for all.
TEST_F(FakeToolTest, ConcurrentCallersJoinTheProbeInFlight) {
  const fs::path runs = dir_ / "runs";
  const fs::path started = dir_ / "started";
  const fs::path gate = dir_ / "gate";
  // Opening a named pipe blocks until the other end is opened too. The script therefore waits at
  // `started` until the test reads there, and at `gate` until the test writes.
  ASSERT_EQ(::mkfifo(started.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  // The tool reports that it runs, then blocks until the test opens the gate.
  WriteTool("echo run >> '" + runs.string() + "'\necho up > '" + started.string() +
            "'\nread x < '" + gate.string() + "'\nprintf '0, Joined GPU, 100, 1, 99, 5, 30\\n'\n");
  UseOnlyTempDirOnPath();
  ManualClock clock;
  HardwareInspector hw({.clock = clock.Fn()});

  constexpr int kCallers = 6;
  // Sized in advance, so each thread writes to an element of its own and the vector never
  // reallocates under them.
  std::vector<types::SystemStatus> got(kCallers);
  // Callers that must not block register for the end of the probe instead of waiting.
  std::mutex afterMu;
  std::vector<std::optional<std::vector<types::GPUStats>>> seenAfter;
  // CachedGPUs locks the inspector's mutex, so this callback would deadlock if it were called with
  // that lock held.
  auto after = [&] {
    std::lock_guard lock(afterMu);
    seenAfter.push_back(hw.CachedGPUs());
  };

  // Declared after everything the threads use, so on an early return the jthreads are joined
  // before those objects are destroyed.
  std::vector<std::jthread> callers;
  // Started alone, so that this caller owns the probe. The others are created only after the tool
  // has reported in, and must join it.
  callers.emplace_back([&] { got[0] = hw.GetSystemStatus({}, 0, 0); });
  {
    std::ifstream in(started);  // returns once the tool is running
    std::string line;
    std::getline(in, line);
    ASSERT_EQ(line, "up");
  }
  // Even a stale clock does not send the waiters to a probe of their own.
  clock.Advance(std::chrono::seconds(10));
  for (int i = 1; i < kCallers; ++i) {
    // `i` is captured by value because the loop changes it while the threads run; it doubles as
    // the caller's own counter, checked at the end.
    callers.emplace_back([&, i] { got[i] = hw.GetSystemStatus({}, 0, i); });
  }
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The limit uses the real clock, as the manual one does not move by itself. Five blocked callers
  // show that all the later ones have joined before the gate opens.
  while (hw.WaitingForProbe() < kCallers - 1 && std::chrono::steady_clock::now() < limit) {
    std::this_thread::yield();
  }
  EXPECT_EQ(hw.WaitingForProbe(), static_cast<size_t>(kCallers - 1));
  EXPECT_FALSE(hw.CachedGPUs().has_value()) << "a probe in flight is never bypassed";
  EXPECT_FALSE(hw.CachedGPUCount().has_value());
  constexpr size_t kAfter = 3;
  for (size_t i = 0; i < kAfter; ++i)
    EXPECT_EQ(hw.AfterProbe(after), HardwareInspector::ProbeState::kWaiting);
  {
    std::lock_guard lock(afterMu);
    EXPECT_TRUE(seenAfter.empty()) << "called before the probe ended";
  }
  // Writing and closing in one statement gives the script its line, and its `read` returns.
  std::ofstream(gate) << "go\n";
  // Destroying the jthreads joins them. From here on `got` and `seenAfter` can be read without a
  // lock, and the kept callbacks have run, since the first caller's thread calls them before its
  // snapshot returns.
  callers.clear();

  EXPECT_EQ(CountLines(runs), 1u);
  // Each was called once, after the probe, when its list was already shared.
  ASSERT_EQ(seenAfter.size(), kAfter);
  for (const auto& gpus : seenAfter) {
    ASSERT_TRUE(gpus.has_value());
    ASSERT_EQ(gpus->size(), 1u);
    EXPECT_EQ((*gpus)[0].Name, "Joined GPU / CUDA");
  }
  // Fresh although the clock jumped ten seconds during the probe: age is counted from the probe's
  // end, which came after the jump.
  EXPECT_EQ(hw.AfterProbe(after), HardwareInspector::ProbeState::kFresh) << "the probe has ended";
  EXPECT_EQ(seenAfter.size(), kAfter) << "kept only while a probe runs";
  for (int i = 0; i < kCallers; ++i) {
    ASSERT_TRUE(got[i].GPUs.has_value()) << i;
    ASSERT_EQ(got[i].GPUs->size(), 1u) << i;
    EXPECT_EQ((*got[i].GPUs)[0].Name, "Joined GPU / CUDA") << i;
    EXPECT_EQ(got[i].TotalInferences, i);
  }
}

// A caller that must not block claims the probe instead of running it; later callers wait for
// the claimed probe as for one in flight, and the claimer's RunClaimedProbe serves them all.
TEST_F(FakeToolTest, ClaimedProbeServesTheCallersThatArriveBeforeItRuns) {
  using State = HardwareInspector::ProbeState;
  const fs::path runs = dir_ / "runs";
  WriteTool("echo run >> '" + runs.string() + "'\nprintf '0, Claimed GPU, 100, 1, 99, 5, 30\\n'\n");
  UseOnlyTempDirOnPath();
  ManualClock clock;
  HardwareInspector hw({.clock = clock.Fn()});

  int called = 0;
  std::optional<size_t> countSeen;
  auto then = [&] {
    ++called;
    countSeen = hw.CachedGPUCount();
  };
  // The callback passed with a successful claim is dropped, so of the three calls here only the
  // two that got kWaiting are called back.
  EXPECT_EQ(hw.AfterProbe(then), State::kClaimed) << "nothing probed yet";
  EXPECT_EQ(hw.AfterProbe(then), State::kWaiting);
  EXPECT_EQ(hw.AfterProbe(then), State::kWaiting);
  EXPECT_FALSE(hw.CachedGPUCount().has_value()) << "a claimed probe counts as one in flight";
  EXPECT_EQ(called, 0);
  EXPECT_EQ(CountLines(runs), 0u) << "claiming runs nothing";

  hw.RunClaimedProbe();
  EXPECT_EQ(CountLines(runs), 1u);
  EXPECT_EQ(called, 2);
  EXPECT_EQ(countSeen, std::optional<size_t>(1)) << "callbacks see the shared list";
  EXPECT_EQ(hw.AfterProbe(then), State::kFresh);
  // Stale again: the next caller claims the next probe.
  clock.Advance(std::chrono::seconds(2));
  // Two seconds exceed the default limit of 1000 ms, so the list is stale and nobody has claimed
  // the next probe yet.
  EXPECT_EQ(hw.AfterProbe(then), State::kClaimed);
  hw.RunClaimedProbe();
  EXPECT_EQ(CountLines(runs), 2u);
  EXPECT_EQ(called, 2) << "nothing was kept for the claimer";
  const auto status = hw.GetSystemStatus({}, 0, 0);
  ASSERT_TRUE(status.GPUs.has_value());
  EXPECT_EQ((*status.GPUs)[0].Name, "Claimed GPU / CUDA");
  EXPECT_EQ(CountLines(runs), 2u) << "the snapshot reused the claimed probe's list";
}

// A tool that hangs is killed after the time limit, and the fallback entry stands in.
TEST_F(FakeToolTest, HungToolIsKilledAfterTheTimeLimit) {
  const fs::path pidFile = dir_ / "pid";
  // `exec` replaces the shell with sleep under the same process id, so the id written to the file
  // is that of the process that hangs.
  WriteTool("echo $$ > '" + pidFile.string() + "'\nexec sleep 600\n");
  UseOnlyTempDirOnPath();
  // The script needs `sleep`, which is not a shell builtin, so the system directories are added
  // behind the temp dir.
  env_.Set("PATH", dir_.string() + ":/usr/bin:/bin");
  HardwareInspector hw({.probeTimeout = std::chrono::milliseconds(300)});
  auto probed = hw.probeNvidiaSMI();
  ASSERT_FALSE(probed.has_value());
  EXPECT_EQ(probed.error().message(), "timed out after 300 ms");
  ExpectFallback(*hw.GetSystemStatus({}, 0, 0).GPUs);

  // The status call above ran the hanging tool a second time and overwrote the file, so this is
  // the id from that second run.
  std::ifstream in(pidFile);
  pid_t pid = 0;
  in >> pid;
  // If nothing was read, the id would still be 0, and kill with 0 addresses the test's own process
  // group and succeeds.
  ASSERT_GT(pid, 0);
  // Killed and reaped: the process no longer exists.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(HeapAllocatedBytesTest, TracksLiveAllocationsInWholeMiB) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator keeps its own statistics";
#else
  uint64_t before = HeapAllocatedBytes();
  // 64 MiB is above the largest size at which glibc's threshold for separate mappings settles by
  // itself, so the block is counted in `hblkhd` and leaves the figure as soon as it is freed.
  constexpr size_t kBlock = 64u << 20;
  std::vector<char> big(kBlock, 'x');
  uint64_t during = HeapAllocatedBytes();
  EXPECT_GE(during, before + kBlock);
  EXPECT_EQ(big[kBlock - 1], 'x');
  big = {};
  // Assigning an empty list removes the elements but can keep the capacity; this call is what asks
  // for the memory to be given back.
  big.shrink_to_fit();
  // Half a block of slack, 32 MiB, leaves room for unrelated allocations that are still live.
  EXPECT_LT(HeapAllocatedBytes(), during - kBlock / 2);
#endif
}

}  // namespace
}  // namespace tw::runtime
