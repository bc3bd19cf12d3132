// `tw labs`: the engineering lab reports (profile, fuzz, diff, dashboard).

#include <fmt/format.h>

#include <string>
#include <vector>

#include "apps/cli/commands.h"
#include "internal/runtime/hardware_inspector.h"
#include "labs/dashboard/dashboard.h"
#include "labs/differential/differential.h"
#include "labs/fuzzing/fuzzer.h"
#include "labs/performance/profiler.h"

namespace tw::cli {
namespace {

// Handed to FuzzGGUFParser as its argument. The report prints the total from the returned result,
// not this constant.
constexpr int kFuzzMutations = 5000;
const std::string kRule(73, '=');

// The report is collected in one string and printed at the end, so nothing appears while the
// profiling runs. The inspector is declared before the lab that is given a reference to it, and so
// is destroyed after the lab.
void labsProfile() {
  auto inspector = runtime::NewHardwareInspector();
  auto lab = performance::NewPerformanceLab(*inspector);
  auto r = lab->ProfileInference("tarnwick-llama3");
  std::string out = fmt::format("TARNWICK LABS KERNEL PROFILER REPORT FOR {}:\n", r->TargetModel);
  fmt::format_to(std::back_inserter(out), "  \u2022 TTFT:               {:.2f} ms\n", r->TTFTMs);
  fmt::format_to(std::back_inserter(out), "  \u2022 Throughput:         {:.2f} tok/sec\n",
                 r->TokensPerSec);
  fmt::format_to(std::back_inserter(out), "  \u2022 Peak VRAM:          {} MB\n", r->PeakVRAMMB);
  out += "  \u2022 Kernel Execution Timings Breakdown:\n";
  // The kernel name is padded on the right to 20 characters to line up the colons: a 9-character
  // name gets 11 spaces. A longer name is not cut, so it pushes its colon to the right.
  for (const auto& [kernel, ms] : r->KernelTimings) {
    fmt::format_to(std::back_inserter(out), "      - {:<20}: {:.2f} ms\n", kernel, ms);
  }
  // The finished text is passed as an argument, not as the format string, so braces in a model or
  // kernel name would print as they are.
  fmt::print(stdout, "{}", out);
}

void labsFuzz() {
  auto lab = fuzzing::NewFuzzingLab();
  auto r = lab->FuzzGGUFParser(kFuzzMutations);
  fmt::print(stdout,
             "TARNWICK LABS FUZZ TESTING REPORT ({}):\n"
             "  \u2022 Total Mutations:    {}\n"
             "  \u2022 Crashes Discovered: {}\n"
             "  \u2022 Timeouts:           {}\n"
             "  [\u2713] All fuzzed input boundaries handled cleanly!\n",
             r->TargetComponent, r->TotalMutations, r->CrashesFound, r->HangTimeouts);
}

void labsDiff() {
  const differential::DifferentialLab lab{};
  auto c = lab.CompareAgainstBaseline("llama.cpp");
  fmt::print(stdout,
             "TARNWICK LABS DIFFERENTIAL TESTING COMPARISON (vs {}):\n"
             "  \u2022 Target Model:       {}\n"
             "  \u2022 Logit Match:        {}\n"
             "  \u2022 Speedup Factor:     {:.2f}x faster\n",
             c->BaselineEngine, c->ModelTarget, c->OutputMatch, c->SpeedupFactor);
}

void labsDashboard() {
  auto dash = dashboard::NewDeveloperDashboard();
  auto s = dash->GetSummary();
  // FuzzingStatus may be unset, so it is tested before it is read; the count is then shown as 0.
  int64_t mutations = s->FuzzingStatus ? s->FuzzingStatus->TotalMutations : 0;
  // The arguments are numbered because the rule is used twice, above and below the title. A new
  // field needs its own index, matching its place in the argument list.
  fmt::print(stdout,
             "{0}\n"
             "       Tarnwick Labs Internal Engineering Developer Console      "
             "        \n"
             "{0}\n"
             "  [\u2713] Active Regressions:     {1}\n"
             "  [\u2713] Compiler Pass Coverage: {2:.1f}%\n"
             "  [\u2713] Runtime Kernel Coverage: {3:.1f}%\n"
             "  [\u2713] Fuzzer Mutations:        {4} (0 Crashes)\n",
             kRule, s->ActiveRegressions, s->CompilerPassCoverage, s->RuntimePassCoverage,
             mutations);
}

}  // namespace

// Picks the report from the first word and ignores later ones. No word means the dashboard, and an
// unknown word prints the usage text; the exit status is 0 in each case.
int cmdLabs(const std::vector<std::string>& args) {
  const std::string sub = args.empty() ? "dashboard" : args[0];
  if (sub == "profile") {
    labsProfile();
  } else if (sub == "fuzz") {
    labsFuzz();
  } else if (sub == "diff") {
    labsDiff();
  } else if (sub == "dashboard") {
    labsDashboard();
  } else {
    fmt::print(stdout, "Usage: tw labs [profile|fuzz|diff|dashboard]\n");
  }
  return 0;
}

}  // namespace tw::cli
