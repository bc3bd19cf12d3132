// `tw research`: experiment artifacts, the paper and the leaderboard, run through the built
// client in a temporary working directory.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "apps/cli/cli_test_support.h"
#include "tests/support/testdata.h"

namespace tw::cli::testing {
namespace {

using tw::testing::ReplaceAll;
using tw::testing::TestData;

namespace fs = std::filesystem;
using ::testing::MatchesRegex;

// Runs the experiment commands in a temporary working directory and checks both the printed text
// and the files left behind. Ids and times differ on every run, so the tests first extract them
// with regular expressions, then put them into a template and compare the whole text. Env supplies
// the working directory, a PATH without tools and a fixed time zone, which makes the hardware
// section and the zone suffix predictable. Tests that must leave nothing behind count directory
// entries at the end.
const std::string kLogPrefix = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

// The artifact of `research run` on a machine without nvidia-smi, with the id and both times
// replaced by @ID@, @CREATED@ and @COMPLETED@.
const std::string kArtifactTemplate = R"({
  "id": "@ID@",
  "name": "Grouped-Query Attention Benchmark",
  "category": "attention",
  "seed": 42,
  "config": {
    "heads": "32",
    "seq_len": "4096"
  },
  "hardware": {
    "os": "windows amd64",
    "architecture": "x86_64",
    "gpus": [
      {
        "device_id": 0,
        "name": "Apple Metal Unified Memory Architecture",
        "backend": "metal",
        "total_vram_mb": 16384,
        "used_vram_mb": 4096,
        "free_vram_mb": 12288,
        "gpu_utilization_pct": 15,
        "core_temp_celsius": 42
      }
    ],
    "total_ram_mb": 32768
  },
  "created_at": "@CREATED@",
  "completed_at": "@COMPLETED@",
  "status": "completed",
  "metrics": {
    "peak_vram_mb": 5600,
    "tokens_per_sec": 84.5,
    "ttft_ms": 12.4
  }
})";

// RFC 3339 with a trimmed fraction (never ending in 0) and the zone of TZ "TWT-14" below.
const std::string kTimeRegex =
    "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}"
    "(\\.[0-9]{0,8}[1-9])?\\+14:00";

// A working directory, an empty PATH (no nvidia-smi) and a fixed local zone of UTC+14.
struct Env {
  TempDir cwd;
  // Nothing is written here, so a PATH naming only this directory offers no programs.
  TempDir bin;
  RunOptions opts() const {
    RunOptions o;
    o.cwd = cwd.Path();
    o.env["PATH"] = bin.Path();
    // In a POSIX TZ value the number is what must be added to local time to reach UTC, so -14
    // means a clock 14 hours ahead, printed as +14:00.
    o.env["TZ"] = "TWT-14";
    return o;
  }
  // The client prints this location as a relative path; here it is resolved against the working
  // directory the client was given.
  fs::path artifacts() const { return fs::path(cwd.Path()) / "research" / "artifacts"; }
};

// Reads the wall clock, which the test and the client process share, so the values can be
// compared. The seconds are widened to 64 bits before the multiplication, which would overflow a
// 32-bit type.
int64_t NowNanos() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// Counts direct entries without descending. The iterator throws when the directory does not exist,
// so a missing directory fails the test instead of counting as 0.
size_t CountEntries(const fs::path& dir) {
  return std::distance(fs::directory_iterator(dir), fs::directory_iterator());
}

TEST(CliResearchTest, RunSavesTheArtifactNamedAfterThePrintedId) {
  for (std::vector<std::string> args :
       {std::vector<std::string>{"research"}, std::vector<std::string>{"research", "run", "x"}}) {
    SCOPED_TRACE(args.size());
    // A new Env for each round keeps the expected artifact count at 1.
    Env env;
    int64_t before = NowNanos();
    RunResult r = RunTw(args, env.opts());
    int64_t after = NowNanos();
    ASSERT_EQ(r.exitStatus, 0);

    std::smatch m;
    // Group 1 is the whole id, group 2 its digits and group 3 the id in the file name. The groups
    // point into r.out, which must stay alive and unchanged while m is used.
    ASSERT_TRUE(std::regex_match(r.out, m,
                                 std::regex("Executed Research Experiment '(exp-([0-9]+))' "
                                            "\\(Seed: 42 Locked\\)\n"
                                            "Saved research artifact to research/artifacts/"
                                            "(exp-[0-9]+)\\.json\n")))
        << r.out;
    const std::string id = m[1];
    EXPECT_EQ(m[3], id);
    // The digits of the id are nanoseconds since the epoch, so they must fall between the clock
    // readings taken before and after the run.
    int64_t nanos = std::stoll(m[2]);
    EXPECT_GE(nanos, before);
    EXPECT_LE(nanos, after);
    // The id holds only letters, digits and a hyphen, so it can be placed in the pattern without
    // escaping.
    EXPECT_THAT(r.err, MatchesRegex(kLogPrefix + "\\[ERP\\] Registered experiment '" + id +
                                    "' \\(Grouped-Query Attention Benchmark, Seed: 42\\)\n"));

    ASSERT_EQ(CountEntries(env.artifacts()), 1u);
    std::string text = ReadFile(env.artifacts() / (id + ".json"));
    std::smatch t;
    // kTimeRegex has a group of its own for the fraction, so the completion time is group 3, not
    // 2. Adding a group to kTimeRegex would shift these numbers.
    ASSERT_TRUE(std::regex_search(text, t,
                                  std::regex("\"created_at\": \"(" + kTimeRegex +
                                             ")\",\n  \"completed_at\": \"(" + kTimeRegex + ")\"")))
        << text;
    // Trimmed fractions keep the order too, because '+' sorts before '.' and before digits:
    // 07+14:00, then 07.5+14:00, then 07.51+14:00.
    EXPECT_LE(std::string(t[1]), std::string(t[3]));  // same zone: text order is time order
    std::string want = ReplaceAll(kArtifactTemplate, "@ID@", id);
    want = ReplaceAll(want, "@CREATED@", t[1]);
    want = ReplaceAll(want, "@COMPLETED@", t[3]);
    EXPECT_EQ(text, want);
  }
}

TEST(CliResearchTest, EachRunWritesItsOwnArtifact) {
  Env env;
  ASSERT_EQ(RunTw({"research", "run"}, env.opts()).exitStatus, 0);
  ASSERT_EQ(RunTw({"research", "run"}, env.opts()).exitStatus, 0);
  // Both runs share one directory, so a repeated id or an overwritten file would leave a count of
  // 1.
  EXPECT_EQ(CountEntries(env.artifacts()), 2u);
}

TEST(CliResearchTest, RunReportsAnArtifactThatCannotBeWritten) {
  Env env;
  // A plain file with the directory's name makes it impossible to create research/artifacts below
  // it.
  env.cwd.WriteFile("research", "not a directory");
  RunResult r = RunTw({"research", "run"}, env.opts());
  EXPECT_EQ(r.exitStatus, 1);
  // The experiment line still comes first, since only the saving fails. The reason after the last
  // colon is left open, as its wording depends on the system.
  EXPECT_THAT(r.out, MatchesRegex("Executed Research Experiment '(exp-[0-9]+)' \\(Seed: 42 "
                                  "Locked\\)\nError saving research artifact: writing artifact "
                                  "research/artifacts/exp-[0-9]+\\.json: .+\n"));
  EXPECT_EQ(r.out.find("Saved research artifact"), std::string::npos);
  EXPECT_EQ(CountEntries(env.cwd.Path()), 1u);
}

TEST(CliResearchTest, PaperPrintsTheExperimentInTheLocalZoneAndWritesNoArtifact) {
  Env env;
  RunResult r = RunTw({"research", "paper"}, env.opts());
  ASSERT_EQ(r.exitStatus, 0);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex("\\*\\*Experiment ID\\*\\*: (exp-([0-9]+))")))
      << r.out;
  // The date of the experiment's creation in the client's zone (UTC+14).
  std::time_t local = static_cast<std::time_t>(std::stoll(m[2]) / 1000000000 + 14 * 3600);
  std::tm tm{};
  // The 14 hours are already added, so a UTC conversion yields the client's local date without
  // changing this process's time zone. For example, 12:00 UTC on 1 March becomes 02:00 on 2 March.
  gmtime_r(&local, &tm);
  char date[32];
  std::strftime(date, sizeof date, "%B %d, %Y", &tm);

  // The paper's text, then the blank line the command adds.
  std::string want = ReplaceAll(TestData("paper.md") + "\n", "@ID@", m[1].str());
  want = ReplaceAll(want, "@DATE@", date);
  EXPECT_EQ(r.out, want);
  // The command does create the directory; only the artifact is left out.
  EXPECT_TRUE(fs::is_directory(env.artifacts()));
  EXPECT_EQ(CountEntries(env.artifacts()), 0u);
}

TEST(CliResearchTest, LeaderboardTable) {
  Env env;
  RunResult r = RunTw({"research", "leaderboard"}, env.opts());
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.out,
            "=========================================================================\n"
            "     Tarnwick Systems Research Leaderboard (Measured Benchmark Data)     \n"
            "=========================================================================\n"
            "RANK   ENGINE                          TARGET MODEL                  THROUGHPUT    "
            "TTFT (MS)   PEAK VRAM\n"
            "#1     Tarnwick Engine (Native Core)   tarnwick-llama3 (8B Q4_K_M)   84.50 tok/s   "
            "12.40 ms    5600 MB\n"
            "#2     llama.cpp (b3200)               llama3-8b-q4_k_m              79.20 tok/s   "
            "14.10 ms    5800 MB\n"
            "#3     SGLang (v0.3.0)                 llama3-8b-fp16                73.40 tok/s   "
            "17.80 ms    15800 MB\n"
            "#4     vLLM (v0.6.0)                   llama3-8b-fp16                71.00 tok/s   "
            "18.50 ms    16000 MB\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(CountEntries(env.cwd.Path()), 0u);
}

TEST(CliResearchTest, OtherSubCommandsPrintTheUsageLine) {
  // The empty word counts as an unknown subcommand, unlike no word at all, which runs the
  // experiment.
  for (const char* sub : {"Run", "papers", "", "-h"}) {
    SCOPED_TRACE(sub);
    Env env;
    RunResult r = RunTw({"research", sub}, env.opts());
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.out, "Usage: tw research [run|leaderboard|paper]\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(CountEntries(env.cwd.Path()), 0u);
  }
}

}  // namespace
}  // namespace tw::cli::testing
