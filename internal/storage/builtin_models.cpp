/*
 * Keeps the starting catalogue as a table of literals and turns each row into a manifest on
 * request. BuiltinModels walks the table once from top to bottom, so the order of the rows is the
 * order of the result. Values that are the same for every entry, such as the backend, are set in
 * the loop and not in the rows. Nothing is kept between calls: each one builds a fresh vector that
 * the caller owns.
 */
#include "internal/storage/builtin_models.h"

#include <string>
#include <utility>

namespace tw::storage {
namespace {

// Rows are filled by position, so a new or moved field needs the same change in every row;
// swapping `size` and `vramMB`, both int64_t, would still compile. The text pointers refer to
// string literals, which live as long as the program.
struct Builtin {
  const char* name;
  const char* tag;
  const char* version;
  std::vector<std::string> aliases;
  int64_t size;
  int64_t vramMB;
  const char* quantization;
  const char* architecture;
  std::vector<std::string> capabilities;
  const char* systemPrompt;
  int64_t contextWindow;
  const char* checksum;
};

}  // namespace

std::vector<types::ModelManifest> BuiltinModels(const types::Timestamp& now) {
  const Builtin table[] = {
      {"tarnwick-llama3",
       "latest",
       "8b-instruct",
       {"llama3", "default"},
       4700000000,
       5600,
       "Q4_K_M",
       "llama",
       {"general", "coding", "fast"},
       "You are Tarnwick Assistant, powered by Tarnwick Engine.",
       8192,
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"tarnwick-coder",
       "34b-v1",
       "34b",
       {"coder", "dev-model"},
       19500000000,
       22000,
       "Q5_K_M",
       "deepseek-coder",
       {"coding", "reasoning"},
       "You are Tarnwick Code Architect.",
       16384,
       "a665a45920422f9d417e4867efdc4fb8a04a1f3fff1fa07e998e86f7f7a27ae3"},
      {"tarnwick-reasoner",
       "r1",
       "14b",
       {"math-reasoner"},
       9200000000,
       10500,
       "Q4_K_S",
       "qwen-reasoning",
       {"reasoning", "math"},
       "You are Tarnwick Reasoning Engine.",
       32768,
       ""},
      {"tarnwick-vision",
       "v1",
       "7b",
       {"vision-llm"},
       4300000000,
       5200,
       "Q4_K_M",
       "llava",
       {"vision", "general"},
       "You are Tarnwick Vision Assistant.",
       4096,
       ""},
  };
  std::vector<types::ModelManifest> out;
  out.reserve(std::size(table));
  for (const auto& b : table) {
    types::ModelManifest m;
    m.Name = b.name;
    m.Tag = b.tag;
    m.Version = b.version;
    m.Aliases = b.aliases;
    m.Size = b.size;
    m.VRAMRequiredMB = b.vramMB;
    m.Quantization = b.quantization;
    m.Architecture = b.architecture;
    m.Backend = "llamacpp";
    m.Capabilities = b.capabilities;
    m.SystemPrompt = b.systemPrompt;
    m.ContextWindow = b.contextWindow;
    m.Pinned = false;
    m.ChecksumSHA256 = b.checksum;
    m.CreatedAt = now;
    m.UpdatedAt = now;
    // `m` is built anew for each row, so its strings and lists can be moved out instead of copied.
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace tw::storage
