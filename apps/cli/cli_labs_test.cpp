// `tw labs`: the four lab reports, their log lines and the usage line, run through the built
// client in a temporary working directory.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "apps/cli/cli_test_support.h"

namespace tw::cli::testing {
namespace {

using ::testing::MatchesRegex;
using ::testing::UnorderedElementsAre;

// Checks the lab reports by comparing standard output exactly and standard error by pattern, since
// log lines begin with a time that changes on every run. The log patterns are built from one
// shared prefix, which must stay defined above them because these constants are initialised from
// top to bottom. ToolPath decides which programs the client can find, so the peak VRAM in the
// profile is either the fixed fallback or a figure printed by a script the test wrote.
const std::string kLogPrefix = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";
// The brackets are escaped because a bare one would open a character class. MatchesRegex must
// match the whole text, so an extra log line would fail.
const std::string kPerfLog =
    kLogPrefix + "\\[LABS-PERF\\] Profiling execution kernels for model 'tarnwick-llama3'\n";
const std::string kFuzzLog = kLogPrefix +
                             "\\[LABS-FUZZ\\] Running GGUF parser fuzzer \\(5000 "
                             "mutations\\)\n";

const std::string kDashboard =
    "=========================================================================\n"
    "       Tarnwick Labs Internal Engineering Developer Console              \n"
    "=========================================================================\n"
    "  [\u2713] Active Regressions:     0\n"
    "  [\u2713] Compiler Pass Coverage: 98.4%\n"
    "  [\u2713] Runtime Kernel Coverage: 99.1%\n"
    "  [\u2713] Fuzzer Mutations:        5000 (0 Crashes)\n";

// PATH holds only a temporary directory: no `nvidia-smi` unless the test writes one there.
struct ToolPath {
  TempDir dir;
  // Builds fresh options on each call, so a test may alter its copy without affecting a later run.
  RunOptions opts() const {
    RunOptions o;
    o.env["PATH"] = dir.Path();
    return o;
  }
};

// Splits text into lines without their newlines: "a\nb\n" and "a\nb" both give {a, b}. A caller
// that cares about the final newline must check it separately.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

TEST(CliLabsTest, FixedReportsAndUsage) {
  const std::string usage = "Usage: tw labs [profile|fuzz|diff|dashboard]\n";
  struct Case {
    std::vector<std::string> args;
    std::string out;
    // Pattern for all of standard error; an empty one means that nothing may be logged.
    std::string errRegex;
  };
  // The bare command and dashboard both log the profiler line first and the fuzzer line second, as
  // the joined patterns require. The diff row passes a baseline of vllm and still expects
  // llama.cpp. The subcommand must be the first word and match in case, so "Profile" and "--model
  // profile" give the usage line, with exit status 0.
  const Case cases[] = {
      {{"labs"}, kDashboard, kPerfLog + kFuzzLog},
      {{"labs", "dashboard", "extra"}, kDashboard, kPerfLog + kFuzzLog},
      {{"labs", "fuzz"},
       "TARNWICK LABS FUZZ TESTING REPORT (GGUF Binary Parser):\n"
       "  \u2022 Total Mutations:    5000\n"
       "  \u2022 Crashes Discovered: 0\n"
       "  \u2022 Timeouts:           0\n"
       "  [\u2713] All fuzzed input boundaries handled cleanly!\n",
       kFuzzLog},
      {{"labs", "diff", "--baseline", "vllm"},
       "TARNWICK LABS DIFFERENTIAL TESTING COMPARISON (vs llama.cpp):\n"
       "  \u2022 Target Model:       tarnwick-llama3 (8B Q4_K_M)\n"
       "  \u2022 Logit Match:        true\n"
       "  \u2022 Speedup Factor:     1.07x faster\n",
       kLogPrefix + "\\[LABS-DIFF\\] Running differential testing comparison against baseline "
                    "'llama.cpp'\n"},
      {{"labs", "Profile"}, usage, ""},
      {{"labs", "bench"}, usage, ""},
      {{"labs", ""}, usage, ""},
      {{"labs", "--model", "profile"}, usage, ""},
  };
  ToolPath path;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    RunResult r = RunTw(c.args, path.opts());
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.out, c.out);
    if (c.errRegex.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_THAT(r.err, MatchesRegex(c.errRegex));
    }
  }
}

TEST(CliLabsTest, ProfileReportsOnTheFixedModelWithPaddedKernelLines) {
  ToolPath path;
  // The model option is passed to show that it is ignored: both the log and the report must still
  // name tarnwick-llama3.
  RunResult r = RunTw({"labs", "profile", "--model", "other"}, path.opts());
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_THAT(r.err, MatchesRegex(kPerfLog));
  std::vector<std::string> lines = Lines(r.out);
  // Five heading lines plus five kernel lines. This has to be an ASSERT, because begin() + 5 below
  // would run past the end of a shorter vector.
  ASSERT_EQ(lines.size(), 10u) << r.out;
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 5),
            (std::vector<std::string>{
                "TARNWICK LABS KERNEL PROFILER REPORT FOR tarnwick-llama3:",
                "  \u2022 TTFT:               12.40 ms",
                "  \u2022 Throughput:         84.50 tok/sec",
                "  \u2022 Peak VRAM:          4096 MB",
                "  \u2022 Kernel Execution Timings Breakdown:",
            }));
  // The kernel lines may come in any order.
  EXPECT_THAT(std::vector<std::string>(lines.begin() + 5, lines.end()),
              UnorderedElementsAre(
                  "      - embedding_lookup_ms : 0.40 ms", "      - rms_norm_ms         : 0.25 ms",
                  "      - rope_rotation_ms    : 0.35 ms", "      - gqa_attention_ms    : 4.80 ms",
                  "      - swiglu_mlp_ms       : 6.20 ms"));
  // Lines drops newlines, so the one that ends the output is checked here.
  EXPECT_EQ(r.out.back(), '\n');
}

TEST(CliLabsTest, ProfilePeakVRAMIsTheFirstNvidiaGPUsUsedMemory) {
  ToolPath path;
  // Each row gives index, name, total, used and free memory, then two more figures. In the first
  // row 7321 used plus 17243 free make 24564, so 7321 is expected; the second row's 100 must not
  // be chosen or added. Mode 0755 lets the client execute the script.
  path.dir.WriteFile("nvidia-smi",
                     "#!/bin/sh\n"
                     "printf '0, NVIDIA RTX 4090, 24564, 7321, 17243, 3, 35\\n"
                     "1, NVIDIA RTX 4090, 24564, 100, 24464, 0, 30\\n'\n",
                     0755);
  RunResult r = RunTw({"labs", "profile"}, path.opts());
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_NE(r.out.find("\n  \u2022 Peak VRAM:          7321 MB\n"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace tw::cli::testing
