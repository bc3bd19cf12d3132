/*
 * Checks the artifact encoding against exact expected text, then takes the manager through
 * creating and saving experiments in temporary directories. SampleExperiment supplies a fixed
 * record for the encoding and failure cases, while FakeSnapshot replaces the machine's own
 * hardware figures so that the expectations hold on different hosts. The manager tests follow the
 * life of a record: created as running, given metrics by the caller, then completed in place by
 * SaveArtifact.
 */
#include "research/experiments/experiment.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/temp_dir.h"

namespace tw::experiments {
namespace {

namespace fs = std::filesystem;
using ::testing::MatchesRegex;
using tw::testing::ReadFile;
using tw::testing::TempDir;

// For literals known to parse: the result is unwrapped without a check.
types::Timestamp At(const char* rfc3339) { return types::Timestamp::Parse(rfc3339).value(); }

types::GPUStats FallbackGPU() {
  return {0, "Apple Metal Unified Memory Architecture", "metal", 16384, 4096, 12288, 15.0, 42.0};
}

// Two GPUs rather than one, so that a manager keeping only the first would fail the size check
// after CreateExperiment.
types::SystemStatus FakeSnapshot() {
  types::SystemStatus s;
  s.Version = "1.0.0-tarnwick";
  s.GPUs = std::vector<types::GPUStats>{
      {0, "Card <A> & B / CUDA", "cuda", 24576, 1000, 23576, 3, 35},
      {1, "Second / CUDA", "cuda", 8192, 10, 8182, 0, 0},
  };
  s.TotalRAMMB = 32768;
  return s;
}

Experiment SampleExperiment() {
  Experiment e;
  e.ID = "exp-1741169730500000000";
  e.Name = "Grouped-Query Attention Benchmark";
  e.Category = "attention";
  e.Seed = 42;
  // Listed with seq_len first while the expected artifact has heads first, so the test sees
  // sorting and not insertion order.
  e.Config = {{"seq_len", "4096"}, {"heads", "32"}};
  e.Hardware = {"windows amd64", "x86_64", std::vector<types::GPUStats>{FallbackGPU()}, 32768};
  // With its +01:00 offset this is 09:15:30.5 in UTC, about 0.62 s before CompletedAt, although
  // its clock reading looks an hour later.
  e.CreatedAt = At("2025-03-05T10:15:30.5+01:00");
  e.CompletedAt = At("2025-03-05T09:15:31.123456789Z");
  e.Status = "completed";
  e.Metrics = {{"ttft_ms", 12.4}, {"tokens_per_sec", 84.5}, {"peak_vram_mb", 5600}};
  return e;
}

TEST(EncodeArtifactTest, IndentedWithSortedMapsAndRfc3339Times) {
  auto text = EncodeArtifact(SampleExperiment());
  ASSERT_TRUE(text.has_value()) << text.error().message();
  // Whole doubles print without a fraction (15.0 as 15), CreatedAt keeps its +01:00 offset instead
  // of being turned into UTC, and the text ends at the closing brace.
  EXPECT_EQ(*text, R"({
  "id": "exp-1741169730500000000",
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
  "created_at": "2025-03-05T10:15:30.5+01:00",
  "completed_at": "2025-03-05T09:15:31.123456789Z",
  "status": "completed",
  "metrics": {
    "peak_vram_mb": 5600,
    "tokens_per_sec": 84.5,
    "ttft_ms": 12.4
  }
})");
}

TEST(EncodeArtifactTest, RunningExperimentKeepsZeroTimeAndDropsEmptyMetrics) {
  Experiment e;
  e.ID = "exp-1";
  e.Name = "a&b";
  e.Seed = 42;
  e.Hardware.OS = "windows amd64";
  e.CreatedAt = At("2025-01-01T00:00:00Z");
  e.Status = "running";
  auto text = EncodeArtifact(e);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, R"({
  "id": "exp-1",
  "name": "a\u0026b",
  "category": "",
  "seed": 42,
  "config": {},
  "hardware": {
    "os": "windows amd64",
    "architecture": "",
    "gpus": null,
    "total_ram_mb": 0
  },
  "created_at": "2025-01-01T00:00:00Z",
  "completed_at": "0001-01-01T00:00:00Z",
  "status": "running"
})");
}

TEST(EncodeArtifactTest, NonFiniteMetricFails) {
  Experiment e = SampleExperiment();
  // Replaces one of three finite metrics: a single bad value is enough to fail the whole encoding.
  e.Metrics["ttft_ms"] = std::nan("");
  EXPECT_FALSE(EncodeArtifact(e).has_value());
}

TEST(ExperimentManagerTest, CreateExperimentFillsRunningRecordAndLogs) {
  TempDir dir;
  ExperimentManager mgr(fs::path(dir.Path()).string(), FakeSnapshot);
  // Read before the call so that the id can be bracketed: before <= id <= CreatedAt. Equal
  // readings pass too, since a coarse clock may return the same value twice.
  types::Timestamp before = types::Timestamp::Now();
  ::testing::internal::CaptureStderr();
  Experiment e = mgr.CreateExperiment("GQA", "attention", {{"heads", "32"}});
  std::string log = ::testing::internal::GetCapturedStderr();

  // Asserted, not just expected: std::stoll below throws when no digits follow the prefix.
  ASSERT_THAT(e.ID, MatchesRegex("exp-[0-9]+"));
  // Skips the four characters of "exp-"; "exp-1741169730500000000" leaves 1741169730500000000,
  // which fits in 64 bits.
  int64_t idNanos = std::stoll(e.ID.substr(4));
  EXPECT_GE(idNanos, before.UnixNanos());
  EXPECT_LE(idNanos, e.CreatedAt.UnixNanos());  // the id is taken before CreatedAt
  EXPECT_EQ(e.Name, "GQA");
  EXPECT_EQ(e.Category, "attention");
  EXPECT_EQ(e.Seed, 42);
  EXPECT_EQ(e.Config, (types::StringMap{{"heads", "32"}}));
  // FakeSnapshot sets neither an OS nor an architecture, so these two do not come from the figures
  // it fills in.
  EXPECT_EQ(e.Hardware.OS, "windows amd64");
  EXPECT_EQ(e.Hardware.Architecture, "x86_64");
  ASSERT_TRUE(e.Hardware.GPUs.has_value());
  ASSERT_EQ(e.Hardware.GPUs->size(), 2u);
  EXPECT_EQ((*e.Hardware.GPUs)[0].Name, "Card <A> & B / CUDA");
  EXPECT_EQ(e.Hardware.TotalRAMMB, 32768);
  EXPECT_TRUE(e.CompletedAt.IsZero());
  EXPECT_EQ(e.Status, "running");
  EXPECT_TRUE(e.Metrics.empty());
  // MatchesRegex must match the whole captured text, so a second log line would fail here. The id
  // can be put into the pattern as it is, because a hyphen and digits have no special meaning
  // there.
  EXPECT_THAT(log, MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                                "\\[ERP\\] Registered experiment '" +
                                e.ID + "' \\(GQA, Seed: 42\\)\n"));
}

TEST(ExperimentManagerTest, SaveArtifactWritesCompletedRecordAtomically) {
  TempDir dir;
  ::umask(022);
  // Neither directory level exists yet, so the factory has to create the parent too. The umask of
  // 022 set above leaves 0755 and 0644 unchanged, which makes the modes checked below independent
  // of the caller's environment.
  auto mgr = NewExperimentManager((fs::path(dir.Path()) / "research" / "artifacts").string(),
                                  FakeSnapshot);
  ::testing::internal::CaptureStderr();
  Experiment e = mgr->CreateExperiment("GQA", "attention", {});
  ::testing::internal::GetCapturedStderr();
  e.Metrics["ttft_ms"] = 12.4;

  ASSERT_TRUE(mgr->SaveArtifact(e).has_value());
  EXPECT_EQ(e.Status, "completed");
  EXPECT_GE(e.CompletedAt, e.CreatedAt);

  fs::path file = fs::path(dir.Path()) / "research" / "artifacts" / (e.ID + ".json");
  // SaveArtifact completed e itself, so encoding e again gives the bytes that were written,
  // CompletedAt included.
  EXPECT_EQ(ReadFile(file.string()), EncodeArtifact(e).value());
  // Compared for equality, so a file left with owner-only permissions would fail as well as one
  // with too many.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
  EXPECT_EQ(fs::status(fs::path(dir.Path()) / "research").permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                fs::perms::others_read | fs::perms::others_exec);
  // Nothing but the artifact is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
}

TEST(ExperimentManagerTest, SaveArtifactFailuresStillMarkCompletedAndWriteNothing) {
  TempDir dir;
  // A plain file in the directory's place makes the write fail even for root, which a permission
  // bit would not.
  fs::path notADir = fs::path(dir.Path()) / "plain-file";
  std::ofstream(notADir) << "x";

  struct Case {
    const char* name;
    std::string artifactDir;
    double ttft;
    std::string wantError;
  };
  // The first record can be encoded but not written; the second has a usable directory but cannot
  // be encoded. Only the write error names the artifact's path.
  const Case cases[] = {
      {"directory is a file", notADir.string(), 12.4,
       "writing artifact " + (notADir / "exp-1741169730500000000.json").string() +
           ": Not a directory"},
      {"metric not finite", fs::path(dir.Path()).string(), INFINITY,
       "json: unsupported value: non-finite float"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExperimentManager mgr(c.artifactDir, FakeSnapshot);
    Experiment e = SampleExperiment();
    // The sample starts out completed; resetting both fields is what lets the checks below prove
    // that SaveArtifact set them before failing.
    e.Status = "running";
    e.CompletedAt = {};
    e.Metrics["ttft_ms"] = c.ttft;
    Status st = mgr.SaveArtifact(e);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), c.wantError);
    EXPECT_EQ(e.Status, "completed");
    EXPECT_FALSE(e.CompletedAt.IsZero());
  }
  // Only the plain file remains: no artifact and no temporary file.
  EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(dir.Path())), fs::directory_iterator()),
            1);
}

}  // namespace
}  // namespace tw::experiments
