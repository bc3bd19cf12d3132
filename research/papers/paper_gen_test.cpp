/*
 * Compares a whole generated paper with a stored text, then covers what that sample does not
 * reach: missing metrics, rounding and dates in other zones. The sample and the placeholder values
 * in GoldenPaper must agree on id and date, or the comparison fails.
 */
#include "research/papers/paper_gen.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/support/testdata.h"

namespace tw::papers {
namespace {

types::Timestamp At(const char* rfc3339) { return types::Timestamp::Parse(rfc3339).value(); }

experiments::Experiment SampleExperiment() {
  experiments::Experiment e;
  e.ID = "exp-1741169730500000000";
  e.Name = "Grouped-Query Attention Benchmark";
  e.Category = "attention";
  e.Seed = 42;
  // The second GPU differs in name and memory, so a paper that read anything but the first would
  // not match.
  e.Hardware = {"windows amd64", "x86_64",
                std::vector<types::GPUStats>{{0, "Apple Metal Unified Memory Architecture", "metal",
                                              16384, 4096, 12288, 15.0, 42.0},
                                             {1, "Other", "cuda", 1, 1, 0, 0, 0}},
                32768};
  e.CreatedAt = At("2025-03-05T10:15:30.5+01:00");
  e.Status = "running";
  e.Metrics = {{"ttft_ms", 12.4}, {"tokens_per_sec", 84.5}, {"peak_vram_mb", 5600}};
  return e;
}

// The paper of SampleExperiment, from the text shared with the client's end-to-end test.
std::string GoldenPaper() {
  std::string paper = tw::testing::TestData("paper.md");
  // The stored text holds markers for the id and the date; they are filled with the values
  // SampleExperiment leads to.
  paper = tw::testing::ReplaceAll(paper, "@ID@", "exp-1741169730500000000");
  return tw::testing::ReplaceAll(paper, "@DATE@", "March 05, 2025");
}

TEST(PaperGeneratorTest, FillsTheTemplateByteForByte) {
  std::string paper = PaperGenerator().GeneratePaper(SampleExperiment());
  EXPECT_EQ(paper, GoldenPaper());
  // Counts newlines, so the last line has to end with one too.
  EXPECT_EQ(std::count(paper.begin(), paper.end(), '\n'), 42);
}

TEST(PaperGeneratorTest, MissingMetricsReadAsZero) {
  auto e = SampleExperiment();
  // Leaves out ttft_ms altogether. As a double, 7.005 lies slightly below its decimal value and so
  // rounds down to 7.00, while 5600.5 is an exact tie and goes to the even 5600.
  e.Metrics = {{"tokens_per_sec", 7.005}, {"peak_vram_mb", 5600.5}};
  std::string paper = PaperGenerator().GeneratePaper(e);
  EXPECT_NE(paper.find("| **Time to First Token (TTFT)** | 0.00 | ms |\n"), std::string::npos);
  EXPECT_NE(paper.find("| **Inference Throughput** | 7.00 | tok/sec |\n"), std::string::npos);
  EXPECT_NE(paper.find("| **Peak VRAM Allocation** | 5600 | MB |\n"), std::string::npos);
}

TEST(PaperDateTest, UsesTheTimestampsOwnZone) {
  struct Case {
    const char* at;
    const char* want;
  };
  // The cases also cover a fraction just below midnight that must not carry into the next year, a
  // leap day, and the year 1, which needs zero padding and lies far before the Unix epoch.
  const Case cases[] = {
      {"2025-01-01T00:00:00Z", "January 01, 2025"},
      {"2025-03-05T10:15:30.5+01:00", "March 05, 2025"},
      // The instant is already the 5th in UTC; the paper keeps the experiment's local day.
      {"2025-03-04T23:30:00-02:00", "March 04, 2025"},
      {"2024-12-31T23:59:59.999999999+14:00", "December 31, 2024"},
      {"2024-02-29T12:00:00Z", "February 29, 2024"},
      {"0001-01-01T00:00:00Z", "January 01, 0001"},
  };
  for (const auto& c : cases) EXPECT_EQ(PaperDate(At(c.at)), c.want) << c.at;
}

}  // namespace
}  // namespace tw::papers
