#include "labs/differential/differential.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tw::differential {
namespace {

using ::testing::MatchesRegex;

TEST(DifferentialLabTest, ComparesTheFixedTargetAgainstTheBaseline) {
  DifferentialLab lab;
  ::testing::internal::CaptureStderr();
  auto c = lab.CompareAgainstBaseline("vLLM");
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                                "\\[LABS-DIFF\\] Running differential testing comparison "
                                "against baseline 'vLLM'\n"));
  EXPECT_EQ(c->BaselineEngine, "vLLM");
  EXPECT_EQ(c->ModelTarget, "tarnwick-llama3 (8B Q4_K_M)");
  EXPECT_TRUE(c->OutputMatch);
  EXPECT_EQ(c->SpeedupFactor, 1.07);
  EXPECT_EQ(c->VRAMSavingsMB, 200);
}

TEST(DifferentialComparisonTest, JsonKeysInFieldOrder) {
  types::JsonWriter w;
  Write(w, DifferentialComparison{"llama.cpp", "tarnwick-llama3 (8B Q4_K_M)", true, 1.07, 200});
  EXPECT_EQ(w.Finish(),
            R"j({"baseline_engine":"llama.cpp","model_target":"tarnwick-llama3 (8B Q4_K_M)",)j"
            R"("output_match":true,"speedup_factor":1.07,"vram_savings_mb":200})");
}

}  // namespace
}  // namespace tw::differential
