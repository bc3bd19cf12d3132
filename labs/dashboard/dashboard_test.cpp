#include "labs/dashboard/dashboard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "tests/support/temp_dir.h"

namespace tw::dashboard {
namespace {

using ::testing::MatchesRegex;

TEST(DeveloperDashboardTest, ProfilesThenFuzzesAndStampsAfterBoth) {
  // No nvidia-smi reachable: the profile reads the unified-memory fallback entry.
  tw::testing::TempDir emptyDir;
  tw::testing::ScopedEnv env;
  env.Set("PATH", emptyDir.Path());

  auto dash = NewDeveloperDashboard();
  types::Timestamp before = types::Timestamp::Now();
  ::testing::internal::CaptureStderr();
  auto s = dash->GetSummary();
  std::string log = ::testing::internal::GetCapturedStderr();
  env.Restore();

  const std::string prefix = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";
  EXPECT_THAT(log, MatchesRegex(prefix +
                                "\\[LABS-PERF\\] Profiling execution kernels for model "
                                "'tarnwick-llama3'\n" +
                                prefix +
                                "\\[LABS-FUZZ\\] Running GGUF parser fuzzer \\(5000 "
                                "mutations\\)\n"));
  EXPECT_EQ(s->ActiveRegressions, 0);
  EXPECT_EQ(s->CompilerPassCoverage, 98.4);
  EXPECT_EQ(s->RuntimePassCoverage, 99.1);
  ASSERT_NE(s->RecentProfile, nullptr);
  ASSERT_NE(s->FuzzingStatus, nullptr);
  EXPECT_EQ(s->RecentProfile->TargetModel, "tarnwick-llama3");
  EXPECT_EQ(s->RecentProfile->PeakVRAMMB, 4096);
  EXPECT_EQ(s->FuzzingStatus->TotalMutations, 5000);
  EXPECT_GE(s->RecentProfile->Timestamp, before);
  EXPECT_GE(s->Timestamp, s->RecentProfile->Timestamp);
}

TEST(DevDashboardSummaryTest, JsonNestsReportsAndWritesAbsentOnesAsNull) {
  DevDashboardSummary s;
  s.Timestamp = types::Timestamp::Parse("2025-03-05T10:15:30Z").value();
  s.CompilerPassCoverage = 98.4;
  s.RuntimePassCoverage = 99.1;
  s.FuzzingStatus = std::make_unique<fuzzing::FuzzReport>(fuzzing::FuzzReport{"P", 5000});
  types::JsonWriter w;
  Write(w, s);
  EXPECT_EQ(w.Finish(),
            R"({"timestamp":"2025-03-05T10:15:30Z","active_regressions":0,)"
            R"("compiler_pass_coverage":98.4,"runtime_pass_coverage":99.1,"recent_profile":null,)"
            R"("fuzzing_status":{"target_component":"P","total_mutations":5000,"crashes_found":0,)"
            R"("hang_timeouts":0,"minimized_inputs":0}})");
}

}  // namespace
}  // namespace tw::dashboard
