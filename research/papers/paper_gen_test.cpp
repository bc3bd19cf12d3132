#include "research/papers/paper_gen.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tw::papers {
namespace {

types::Timestamp At(const char* rfc3339) { return types::Timestamp::Parse(rfc3339).value(); }

experiments::Experiment SampleExperiment() {
  experiments::Experiment e;
  e.ID = "exp-1741169730500000000";
  e.Name = "Grouped-Query Attention Benchmark";
  e.Category = "attention";
  e.Seed = 42;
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

constexpr char kGoldenPaper[] =
    "# Research Paper: Grouped-Query Attention Benchmark\n"
    "\n"
    "**Experiment ID**: exp-1741169730500000000  \n"
    "**Category**: attention  \n"
    "**Seed**: 42 (Locked for Reproducibility)  \n"
    "**Date**: March 05, 2025  \n"
    "\n"
    "---\n"
    "\n"
    "## Abstract\n"
    "\n"
    "This paper presents systems research findings evaluated on **Tarnwick Native Inference "
    "Core**. We measure execution throughput, memory bandwidth efficiency, and operator latency "
    "across hardware accelerators.\n"
    "\n"
    "---\n"
    "\n"
    "## 1. Hardware & Environment Configuration\n"
    "\n"
    "- **OS Environment**: windows amd64 (x86_64)\n"
    "- **Host Memory**: 32768 MB\n"
    "- **GPU Accelerator**: Apple Metal Unified Memory Architecture (VRAM: 16384 MB)\n"
    "\n"
    "---\n"
    "\n"
    "## 2. Experimental Methodology\n"
    "\n"
    "The experiment was initialized with a deterministic seed lock ($seed=42$). Data collection "
    "captured prefill latency, autoregressive step decode rate, and peak VRAM allocation.\n"
    "\n"
    "---\n"
    "\n"
    "## 3. Empirical Results\n"
    "\n"
    "| Metric Name | Measured Value | Unit |\n"
    "| :--- | :--- | :--- |\n"
    "| **Time to First Token (TTFT)** | 12.40 | ms |\n"
    "| **Inference Throughput** | 84.50 | tok/sec |\n"
    "| **Peak VRAM Allocation** | 5600 | MB |\n"
    "\n"
    "---\n"
    "\n"
    "## 4. Limitations & Future Work\n"
    "\n"
    "Further micro-architectural optimizations (AVX-512 SIMD assembly and FlashAttention-3 tiled "
    "kernels) are scheduled for Tarnwick Platform v1.1.\n";

TEST(PaperGeneratorTest, FillsTheTemplateByteForByte) {
  std::string paper = NewPaperGenerator()->GeneratePaper(SampleExperiment());
  EXPECT_EQ(paper, kGoldenPaper);
  EXPECT_EQ(std::count(paper.begin(), paper.end(), '\n'), 42);
}

TEST(PaperGeneratorTest, MissingMetricsReadAsZero) {
  auto e = SampleExperiment();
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
