// DescribeModelFile / ApplyModelFileFacts on tiny files written by the tests.

#include "internal/storage/model_file_facts.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <string>
#include <vector>

#include "internal/gguf/writer.h"
#include "internal/storage/model_store.h"
#include "tests/support/fake_upstream.h"
#include "tests/support/temp_dir.h"

namespace tw::storage {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string Sha256Hex(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  std::string out;
  for (unsigned char c : md) out += fmt::format("{:02x}", c);
  return out;
}

struct TinyFile {
  std::string arch = "llama";
  uint32_t context = 8192;
  std::optional<uint32_t> fileType;  // general.file_type
  bool pooling = false;
};

// A decoder-shaped file: 2 blocks, embedding 64, 4 heads of 16, 2 KV heads, 100 tokens; one
// Q8_0 matrix {64, 100} (6800 bytes) and one F32 norm {64} (256 bytes).
std::string TinyGGUF(const TinyFile& f) {
  gguf::Writer w;
  w.SetString("general.architecture", f.arch);
  w.SetString("general.name", "Tiny Test");
  if (f.fileType) w.SetUInt32("general.file_type", *f.fileType);
  w.SetUInt32(f.arch + ".block_count", 2);
  w.SetUInt32(f.arch + ".context_length", f.context);
  w.SetUInt32(f.arch + ".embedding_length", 64);
  w.SetUInt32(f.arch + ".attention.head_count", 4);
  w.SetUInt32(f.arch + ".attention.head_count_kv", 2);
  if (f.pooling) w.SetUInt32(f.arch + ".pooling_type", 1);
  std::vector<std::string> tokens;
  for (int i = 0; i < 100; ++i) tokens.push_back("t" + std::to_string(i));
  w.SetStringArray("tokenizer.ggml.tokens", tokens);
  EXPECT_TRUE(w.AddTensor("token_embd.weight", gguf::WeightType::Q8_0, {64, 100}));
  EXPECT_TRUE(w.AddTensor("output_norm.weight", gguf::WeightType::F32, {64}));
  auto bytes = w.ToBytes({std::vector<uint8_t>(6800), std::vector<uint8_t>(256)});
  EXPECT_TRUE(bytes.has_value());
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

TEST(ModelFileFactsTest, GGUFFillsTheEntry) {
  testing::TempDir dir;
  const std::string content = TinyGGUF({"llama", 8192, 15, false});
  const std::string path = dir.WriteFile("m.gguf", content);
  auto facts = DescribeModelFile(path);
  ASSERT_TRUE(facts.has_value()) << facts.error().message();

  types::ModelManifest entry;
  entry.Name = "tiny";
  entry.Backend = "llamacpp";
  ApplyModelFileFacts(*facts, entry);
  EXPECT_EQ(entry.Name, "tiny");
  EXPECT_EQ(entry.Backend, "llamacpp");
  EXPECT_EQ(entry.Size, static_cast<int64_t>(content.size()));
  EXPECT_EQ(entry.ChecksumSHA256, Sha256Hex(content));
  EXPECT_EQ(entry.Quantization, "Q4_K_M");
  EXPECT_EQ(entry.Architecture, "llama");
  EXPECT_EQ(entry.ContextWindow, 8192);
  // 7056 bytes of weights + 2 blocks x 2 KV heads x (16 + 16) x 4096 tokens x 2 bytes = 1 MiB
  // and a bit: rounded up to 2.
  EXPECT_EQ(entry.VRAMRequiredMB, 2);
  ASSERT_TRUE(entry.Capabilities.has_value());
  EXPECT_EQ(*entry.Capabilities, std::vector<types::ModelCapability>{"general"});
  ASSERT_TRUE(entry.GGUF.has_value());
  const types::GGUFMetadata want{"GGUF",
                                 3,
                                 2,
                                 9,
                                 "llama",
                                 8192,
                                 64,
                                 2,
                                 100,
                                 types::StringMap{{"general.name", "Tiny Test"},
                                                  {"general.file_type", "Q4_K_M"},
                                                  {"general.parameter_count", "6464"}}};
  EXPECT_EQ(*entry.GGUF, want);
}

TEST(ModelFileFactsTest, FiguresFollowTheFile) {
  struct Case {
    const char* what;
    TinyFile file;
    const char* quantization;
    int64_t vramMB;
    const char* capability;
  };
  const Case cases[] = {
      // No general.file_type: the type of most of the matrices' bytes.
      {"no file type", {"llama", 8192, std::nullopt, false}, "Q8_0", 2, "general"},
      // A context of 1024 caps the cache: 256 KiB + 7056 bytes.
      {"short context", {"llama", 1024, 7, false}, "Q8_0", 1, "general"},
      {"encoder", {"bert", 512, 1, false}, "F16", 1, "embeddings"},
      {"pooling", {"qwen2", 8192, std::nullopt, true}, "Q8_0", 1, "embeddings"},
  };
  testing::TempDir dir;
  for (const Case& c : cases) {
    const std::string path = dir.WriteFile("m.gguf", TinyGGUF(c.file));
    auto facts = DescribeModelFile(path);
    ASSERT_TRUE(facts.has_value()) << c.what << ": " << facts.error().message();
    EXPECT_EQ(facts->kind, ModelFileKind::GGUF) << c.what;
    EXPECT_EQ(facts->quantization, c.quantization) << c.what;
    EXPECT_EQ(facts->vramRequiredMB, c.vramMB) << c.what;
    EXPECT_EQ(facts->capabilities, std::vector<types::ModelCapability>{c.capability}) << c.what;
  }
}

TEST(ModelFileFactsTest, OtherFilesKeepTheirFixedFields) {
  struct Case {
    const char* what;
    std::string content;
    ModelFileKind kind;
  };
  const Case cases[] = {
      {"html", "<!doctype html><html></html>", ModelFileKind::Unknown},
      {"empty", "", ModelFileKind::Unknown},
      {"short GGUF prefix", "GGU", ModelFileKind::Unknown},
      {"safetensors", std::string("\x02\0\0\0\0\0\0\0{}", 10), ModelFileKind::Safetensors},
  };
  testing::TempDir dir;
  for (const Case& c : cases) {
    const std::string path = dir.WriteFile("m.bin", c.content);
    auto facts = DescribeModelFile(path);
    ASSERT_TRUE(facts.has_value()) << c.what << ": " << facts.error().message();
    EXPECT_EQ(facts->kind, c.kind) << c.what;
    types::ModelManifest entry;
    entry.Quantization = "Q4_K_M";
    entry.Architecture = "llama";
    entry.VRAMRequiredMB = 5000;
    ApplyModelFileFacts(*facts, entry);
    EXPECT_EQ(entry.Size, static_cast<int64_t>(c.content.size())) << c.what;
    EXPECT_EQ(entry.ChecksumSHA256, Sha256Hex(c.content)) << c.what;
    EXPECT_EQ(entry.Quantization, "Q4_K_M") << c.what;
    EXPECT_EQ(entry.Architecture, "llama") << c.what;
    EXPECT_EQ(entry.VRAMRequiredMB, 5000) << c.what;
    EXPECT_FALSE(entry.GGUF.has_value()) << c.what;
  }
}

TEST(ModelFileFactsTest, KnownChecksumIsNotRecomputed) {
  testing::TempDir dir;
  const std::string path = dir.WriteFile("m.bin", "abc");
  auto facts = DescribeModelFile(path, std::string("given"));
  ASSERT_TRUE(facts.has_value());
  EXPECT_EQ(facts->checksumSHA256, "given");
  EXPECT_EQ(facts->size, 3);
}

TEST(ModelFileFactsTest, BrokenGGUFKeepsFixedFieldsAndMissingFilesAreErrors) {
  testing::TempDir dir;
  std::string truncated = TinyGGUF(TinyFile{});
  truncated.resize(truncated.size() - 100);
  const std::string path = dir.WriteFile("m.gguf", truncated);
  auto facts = DescribeModelFile(path);
  ASSERT_TRUE(facts.has_value()) << facts.error().message();
  EXPECT_EQ(facts->kind, ModelFileKind::GGUF);
  EXPECT_THAT(facts->ggufError, StartsWith("invalid model file: "));
  types::ModelManifest entry;
  entry.Quantization = "Q4_K_M";
  ApplyModelFileFacts(*facts, entry);
  EXPECT_EQ(entry.Size, static_cast<int64_t>(truncated.size()));
  EXPECT_EQ(entry.Quantization, "Q4_K_M");
  EXPECT_FALSE(entry.GGUF.has_value());

  auto missing = DescribeModelFile(dir.Join("none.gguf"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().message(), HasSubstr("failed reading model file"));
}

// A pulled file is described as it lands: a GGUF file's entry carries the file's fields, and the
// kind reaches the caller (which warns about a file that is no model).
TEST(ModelFileFactsTest, DownloadsAreDescribedFromTheirFile) {
  const std::string gguf = TinyGGUF({"llama", 8192, 7, false});
  struct Case {
    std::string body;
    ModelFileKind kind;
    const char* quantization;
    int64_t vramMB;
  };
  const Case cases[] = {
      {gguf, ModelFileKind::GGUF, "Q8_0", 2},
      {"<html></html>", ModelFileKind::Unknown, "Q4_K_M", 5000},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    auto store = NewModelStore(dir.Join("models"));
    ASSERT_TRUE(store.has_value()) << store.error().message();
    testing::FakeUpstream up(testing::FakeUpstream::Reply(200, c.body, "application/octet-stream"));
    auto kind = ModelFileKind::Safetensors;
    ASSERT_TRUE((*store)->DownloadModel("org/tiny", up.URL() + "/m", nullptr, &kind));
    EXPECT_EQ(kind, c.kind);
    auto m = (*store)->GetModel("tiny");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->Size, static_cast<int64_t>(c.body.size()));
    EXPECT_EQ(m->ChecksumSHA256, Sha256Hex(c.body));
    EXPECT_EQ(m->Quantization, c.quantization);
    EXPECT_EQ(m->VRAMRequiredMB, c.vramMB);
    EXPECT_EQ(m->Architecture, "llama");
    EXPECT_EQ(m->GGUF.has_value(), c.kind == ModelFileKind::GGUF);
    EXPECT_EQ(m->Backend, "llamacpp");
  }
}

}  // namespace
}  // namespace tw::storage
