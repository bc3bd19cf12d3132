/*
 * Builds the paper as one string, line by line, from fixed Markdown text and the fields of an
 * experiment. Missing inputs turn into empty or zero values instead of errors: metric covers
 * absent metrics, and a default GPU entry covers absent hardware. PaperDate works from the
 * timestamp's own offset, so the host's time zone has no influence on the text.
 */
#include "research/papers/paper_gen.h"

#include <fmt/format.h>

#include <ctime>

namespace tw::papers {
namespace {

// Indexed by tm_mon, which runs from 0 to 11, so January must come first.
constexpr const char* kMonths[] = {"January",   "February", "March",    "April",
                                   "May",       "June",     "July",     "August",
                                   "September", "October",  "November", "December"};

// Uses find because operator[] would insert a missing key and cannot be called on a const map.
double metric(const experiments::Experiment& e, const std::string& key) {
  auto it = e.Metrics.find(key);
  return it == e.Metrics.end() ? 0 : it->second;
}

}  // namespace

std::string PaperDate(const types::Timestamp& t) {
  // Shifts the instant by its offset so that reading it as UTC yields the local day: 23:30 on
  // March 4 at -02:00 is 01:30 on March 5 in UTC, and adding -7200 seconds leads back to March 4.
  std::time_t local = static_cast<std::time_t>(t.unix_seconds + t.offset_seconds);
  std::tm tm{};
  // gmtime_r applies no further zone and writes to tm instead of a shared static buffer.
  gmtime_r(&local, &tm);
  // tm_year counts from 1900, so the year 1 is held as -1899 and prints as "0001".
  return fmt::format("{} {:02d}, {:04d}", kMonths[tm.tm_mon], tm.tm_mday, tm.tm_year + 1900);
}

std::string PaperGenerator::GeneratePaper(const experiments::Experiment& e) const {
  // An experiment without GPUs cannot come from CreateExperiment; it reads as an empty entry
  // rather than failing.
  types::GPUStats gpu;
  // Presence is tested before emptiness, and front() is reached only when both hold.
  if (e.Hardware.GPUs && !e.Hardware.GPUs->empty()) gpu = e.Hardware.GPUs->front();

  std::string out;
  // Adds the newline itself, so texts passed in carry none and an empty text makes a blank line.
  auto line = [&out](std::string_view text) {
    out.append(text);
    out.push_back('\n');
  };
  line(fmt::format("# Research Paper: {}", e.Name));
  line("");
  // The two spaces at the end are a Markdown hard line break; without them these fields would run
  // together in one paragraph.
  line(fmt::format("**Experiment ID**: {}  ", e.ID));
  line(fmt::format("**Category**: {}  ", e.Category));
  line(fmt::format("**Seed**: {} (Locked for Reproducibility)  ", e.Seed));
  line(fmt::format("**Date**: {}  ", PaperDate(e.CreatedAt)));
  line("");
  line("---");
  line("");
  line("## Abstract");
  line("");
  line(
      "This paper presents systems research findings evaluated on **Tarnwick Native Inference "
      "Core**. We measure execution throughput, memory bandwidth efficiency, and operator "
      "latency across hardware accelerators.");
  line("");
  line("---");
  line("");
  line("## 1. Hardware & Environment Configuration");
  line("");
  line(fmt::format("- **OS Environment**: {} ({})", e.Hardware.OS, e.Hardware.Architecture));
  line(fmt::format("- **Host Memory**: {} MB", e.Hardware.TotalRAMMB));
  line(fmt::format("- **GPU Accelerator**: {} (VRAM: {} MB)", gpu.Name, gpu.TotalVRAMMB));
  line("");
  line("---");
  line("");
  line("## 2. Experimental Methodology");
  line("");
  line(
      fmt::format("The experiment was initialized with a deterministic seed lock ($seed={}$). "
                  "Data collection captured prefill latency, autoregressive step decode rate, "
                  "and peak VRAM allocation.",
                  e.Seed));
  line("");
  line("---");
  line("");
  line("## 3. Empirical Results");
  line("");
  line("| Metric Name | Measured Value | Unit |");
  line("| :--- | :--- | :--- |");
  // Two decimals, so 12.4 prints as 12.40.
  line(fmt::format("| **Time to First Token (TTFT)** | {:.2f} | ms |", metric(e, "ttft_ms")));
  line(fmt::format("| **Inference Throughput** | {:.2f} | tok/sec |", metric(e, "tokens_per_sec")));
  // No decimals, and an exact half goes to the even neighbour: 5600.5 prints as 5600.
  line(fmt::format("| **Peak VRAM Allocation** | {:.0f} | MB |", metric(e, "peak_vram_mb")));
  line("");
  line("---");
  line("");
  line("## 4. Limitations & Future Work");
  line("");
  line(
      "Further micro-architectural optimizations (AVX-512 SIMD assembly and FlashAttention-3 "
      "tiled kernels) are scheduled for Tarnwick Platform v1.1.");
  return out;
}

}  // namespace tw::papers
