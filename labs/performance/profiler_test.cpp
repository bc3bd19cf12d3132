/*
 * Checks the profiling report and its JSON form by running the lab against a real hardware
 * inspector whose tool lookup is steered through PATH. FakeToolPath plants or withholds a fake
 * nvidia-smi, the inspector is then created, and the lab built on it is asked for a report.
 * Standard error is captured around the call, since the lab logs there. The JSON test builds its
 * record by hand and needs neither inspector nor lab.
 */
#include "labs/performance/profiler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tests/support/temp_dir.h"

namespace tw::performance {
namespace {

namespace fs = std::filesystem;
using ::testing::MatchesRegex;

// Runs the test with PATH pointing only at a temporary directory, optionally holding a fake
// `nvidia-smi` script.
class FakeToolPath {
 public:
  // A null body leaves the directory empty, so a search for nvidia-smi along PATH finds nothing.
  explicit FakeToolPath(const char* nvidiaSmiBody) {
    if (nvidiaSmiBody != nullptr) {
      // Mode 0755 makes the script executable. PATH holds nothing else, so script bodies must keep
      // to shell built-ins such as echo, printf and exit.
      dir_.WriteFile("nvidia-smi", std::string("#!/bin/sh\n") + nvidiaSmiBody + "\n", 0755);
    }
    env_.Set("PATH", dir_.Path());
  }

 private:
  // Declared before env_ and therefore destroyed after it: the directory outlives the object that
  // handles PATH.
  tw::testing::TempDir dir_;
  tw::testing::ScopedEnv env_;
};

TEST(PerformanceLabTest, PeakVRAMIsTheFirstReportedGPUsUsedMemory) {
  struct Case {
    const char* name;
    const char* nvidiaSmi;  // script body, or nullptr for no tool
    int64_t wantPeak;
  };
  // The fourth column is the used memory, so the two-GPU case expects 7000 and not 100. The
  // failing tool prints a row with 2 in that column, yet 4096 is expected: output that comes with
  // a non-zero exit must not count.
  const Case cases[] = {
      {"no tool: unified-memory fallback", nullptr, 4096},
      {"tool prints nothing", "exit 0", 4096},
      {"tool fails", "echo '0, A, 1, 2, 3, 4, 5'; exit 3", 4096},
      {"two GPUs: the first counts",
       "printf '0, NVIDIA RTX, 24576, 7000, 17576, 3, 35\\n1, Other, 8192, 100, 8092, 0, 30\\n'",
       7000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before the inspector exists, so the fake PATH holds whether the tool is looked up at
    // construction or at the snapshot.
    FakeToolPath path(c.nvidiaSmi);
    auto inspector = runtime::NewHardwareInspector();
    auto lab = NewPerformanceLab(*inspector);
    ::testing::internal::CaptureStderr();
    auto report = lab->ProfileInference("tarnwick-llama3");
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(report->PeakVRAMMB, c.wantPeak);
  }
}

TEST(PerformanceLabTest, ReportsFixedFiguresAndLogsFirst) {
  FakeToolPath path(nullptr);
  auto inspector = runtime::NewHardwareInspector();
  PerformanceLab lab(*inspector);
  // Taken before the call; together with Now() afterwards it brackets the report's timestamp
  // without needing a fixed clock.
  types::Timestamp before = types::Timestamp::Now();
  ::testing::internal::CaptureStderr();
  auto report = lab.ProfileInference("other-model");
  std::string log = ::testing::internal::GetCapturedStderr();

  // MatchesRegex must match the whole text, so a second line on standard error during the call
  // would fail the test.
  EXPECT_THAT(log, MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                                "\\[LABS-PERF\\] Profiling execution kernels for model "
                                "'other-model'\n"));
  EXPECT_GE(report->Timestamp, before);
  EXPECT_LE(report->Timestamp, types::Timestamp::Now());
  EXPECT_EQ(report->TargetModel, "other-model");
  EXPECT_EQ(report->TTFTMs, 12.4);
  EXPECT_EQ(report->TokensPerSec, 84.5);
  // Map equality also fails on an extra or missing kernel, not just on a wrong timing.
  EXPECT_EQ(report->KernelTimings, (std::map<std::string, double>{{"embedding_lookup_ms", 0.4},
                                                                  {"rms_norm_ms", 0.25},
                                                                  {"rope_rotation_ms", 0.35},
                                                                  {"gqa_attention_ms", 4.8},
                                                                  {"swiglu_mlp_ms", 6.2}}));
  EXPECT_FALSE(report->RegressionDetected);
}

TEST(ProfileReportTest, JsonKeysInFieldOrder) {
  ProfileReport r;
  r.Timestamp = types::Timestamp::Parse("2025-03-05T10:15:30.25+01:00").value();
  r.TargetModel = "m";
  r.TTFTMs = 12.4;
  r.TokensPerSec = 84.5;
  // Inserted in the reverse of key order; the expected text has gqa_attention_ms first because
  // std::map sorts its keys.
  r.KernelTimings = {{"rms_norm_ms", 0.25}, {"gqa_attention_ms", 4.8}};
  r.PeakVRAMMB = 4096;
  types::JsonWriter w;
  Write(w, r);
  EXPECT_EQ(w.Finish(),
            R"({"timestamp":"2025-03-05T10:15:30.25+01:00","target_model":"m","ttft_ms":12.4,)"
            R"("tokens_per_sec":84.5,"kernel_timings_ms":{"gqa_attention_ms":4.8,)"
            R"("rms_norm_ms":0.25},"peak_vram_mb":4096,"regression_detected":false})");
}

}  // namespace
}  // namespace tw::performance
