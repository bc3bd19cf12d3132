#include "labs/fuzzing/fuzzer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tw::fuzzing {
namespace {

using ::testing::MatchesRegex;

TEST(FuzzingLabTest, ReportsTheCountWithoutFindings) {
  for (int64_t count : {int64_t{0}, int64_t{5000}, int64_t{1} << 40}) {
    SCOPED_TRACE(count);
    auto lab = NewFuzzingLab();
    ::testing::internal::CaptureStderr();
    auto r = lab->FuzzGGUFParser(count);
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                                  "\\[LABS-FUZZ\\] Running GGUF parser fuzzer \\(" +
                                  std::to_string(count) + " mutations\\)\n"));
    EXPECT_EQ(r->TargetComponent, "GGUF Binary Parser");
    EXPECT_EQ(r->TotalMutations, count);
    EXPECT_EQ(r->CrashesFound, 0);
    EXPECT_EQ(r->HangTimeouts, 0);
    EXPECT_EQ(r->MinimizedInputs, 0);
  }
}

TEST(FuzzReportTest, JsonKeysInFieldOrder) {
  types::JsonWriter w;
  Write(w, FuzzReport{"GGUF Binary Parser", 5000, 1, 2, 3});
  EXPECT_EQ(w.Finish(), R"({"target_component":"GGUF Binary Parser","total_mutations":5000,)"
                        R"("crashes_found":1,"hang_timeouts":2,"minimized_inputs":3})");
}

}  // namespace
}  // namespace tw::fuzzing
