#pragma once
// Sample records shared by the JSON tests of this folder.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/types/records.h"
#include "pkg/types/timestamp.h"

namespace tw::types {

// The instant of RFC 3339 `text`; a failed expectation (and the zero instant) when it is not.
inline Timestamp ts(const char* text) {
  auto t = Timestamp::Parse(text);
  EXPECT_TRUE(t.has_value()) << text;
  return t.value_or(Timestamp{});
}

// A catalogue entry with every field set, the optional ones included.
inline ModelManifest sampleManifest() {
  ModelManifest m;
  m.Name = "tarnwick-llama3";
  m.Tag = "latest";
  m.Version = "8b-instruct";
  m.Aliases = std::vector<std::string>{"llama3"};
  m.Size = 4920000000;
  m.VRAMRequiredMB = 6144;
  m.Quantization = "Q4_K_M";
  m.Architecture = "llama";
  m.Backend = "llamacpp";
  m.Capabilities = std::vector<std::string>{"general", "coding"};
  m.SystemPrompt = "be brief";
  m.ContextWindow = 8192;
  m.GGUF = GGUFMetadata{"GGUF", 3, 291, 24, "llama", 8192, 4096, 32, 128256, StringMap{{"k", "v"}}};
  m.Pinned = true;
  m.ChecksumSHA256 = std::string(64, 'a');
  BenchmarkResult b{"bench-1", "tarnwick-llama3",
                    4,         20,
                    12.5,      80.25,
                    100,       150.5,
                    6144,      ts("2025-03-01T14:05:09.123-05:00")};
  m.BenchmarkHistory = std::vector<BenchmarkResult>{b};
  m.CreatedAt = ts("2025-03-01T14:05:09Z");
  m.UpdatedAt = ts("2025-03-02T01:00:00.5+01:00");
  return m;
}

}  // namespace tw::types
