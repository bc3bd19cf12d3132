// The reader's look-ups, conversions, file handling and summary.

#include "internal/gguf/gguf.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "internal/gguf/raw_gguf_test.h"
#include "internal/gguf/writer.h"
#include "tests/support/temp_dir.h"

namespace tw::gguf {
namespace {

using fixture::Raw;

std::shared_ptr<const File> MustParse(const std::vector<uint8_t>& bytes) {
  auto f = File::Parse(bytes);
  EXPECT_TRUE(f.has_value()) << f.error().message();
  return f ? *f : nullptr;
}

TEST(GgufReader, ReadsVersion2) {
  const auto bytes = Raw()
                         .Header(1, 1, 2)
                         .KeyStr("general.architecture", "llama")
                         .Tensor("w", {2, 3}, 0, 0)
                         .Pad()
                         .Put(1.0f)
                         .Put(2.0f)
                         .Zeros(12)
                         .Put(6.0f)
                         .bytes();
  auto f = MustParse(bytes);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->version(), 2u);
  EXPECT_EQ(f->architecture(), "llama");
  const TensorInfo* t = f->FindTensor("w");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->Elements(), 6u);
  EXPECT_EQ(t->Rows(), 3u);
  EXPECT_EQ(t->bytes, 24u);
  const auto* x = reinterpret_cast<const float*>(t->data);
  EXPECT_EQ(x[0], 1.0f);
  EXPECT_EQ(x[5], 6.0f);
  EXPECT_EQ(f->FindTensor("v"), nullptr);
  EXPECT_EQ(f->Find("general.name"), nullptr);
}

TEST(GgufReader, IntegersConvertWhenTheyFit) {
  struct Case {
    Value v;
    std::optional<uint64_t> u;
    std::optional<int64_t> i;
    std::optional<double> f;
  };
  const std::vector<Case> cases = {
      {{ValueType::UInt8, uint64_t{7}}, 7u, 7, 7.0},
      {{ValueType::Int32, int64_t{-3}}, std::nullopt, -3, -3.0},
      {{ValueType::UInt64, std::numeric_limits<uint64_t>::max()},
       std::numeric_limits<uint64_t>::max(),
       std::nullopt,
       18446744073709551615.0},
      {{ValueType::Float32, 0.5}, std::nullopt, std::nullopt, 0.5},
      {{ValueType::Bool, true}, std::nullopt, std::nullopt, std::nullopt},
      {{ValueType::String, std::string("1")}, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.v.type));
    EXPECT_EQ(c.v.AsUInt(), c.u);
    EXPECT_EQ(c.v.AsInt(), c.i);
    EXPECT_EQ(c.v.AsFloat(), c.f);
  }
}

// A parsed file with the bytes it points into.
struct Held {
  std::vector<uint8_t> bytes;
  std::shared_ptr<const File> file;
};

Held Typed() {
  Writer w;
  w.SetUInt32("u", 5);
  w.SetInt32("neg", -5);
  w.SetFloat32("f", 0.25f);
  w.SetBool("b", true);
  w.SetString("s", "text");
  w.SetStringArray("ss", {"a", "b"});
  w.SetFloat32Array("fs", {1.5f, -2});
  w.SetInt32Array("is", {3, -4});
  Held h;
  h.bytes = w.ToBytes({}).value();
  h.file = MustParse(h.bytes);
  return h;
}

TEST(GgufReader, TypedLookUps) {
  const Held held = Typed();
  const auto& f = held.file;
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->GetUInt("u"), 5u);
  EXPECT_EQ(f->GetInt("neg"), -5);
  EXPECT_EQ(f->GetUInt("neg"), std::nullopt);
  EXPECT_EQ(f->GetFloat("f"), 0.25);
  EXPECT_EQ(f->GetFloat("u"), 5.0);
  EXPECT_EQ(f->GetBool("b"), true);
  EXPECT_EQ(f->GetBool("u"), std::nullopt);
  EXPECT_EQ(f->GetString("s"), "text");
  EXPECT_EQ(f->GetString("u"), std::nullopt);
  EXPECT_EQ(f->GetStringArray("ss"), (std::vector<std::string_view>{"a", "b"}));
  EXPECT_EQ(f->GetStringArray("is"), std::nullopt);
  EXPECT_EQ(f->GetFloatArray("fs"), (std::vector<double>{1.5, -2}));
  EXPECT_EQ(f->GetFloatArray("is"), (std::vector<double>{3, -4}));
  EXPECT_EQ(f->GetIntArray("is"), (std::vector<int64_t>{3, -4}));
  EXPECT_EQ(f->GetIntArray("fs"), std::nullopt);
  EXPECT_EQ(f->GetUInt("absent"), std::nullopt);

  EXPECT_EQ(f->RequireUInt("u"), 5u);
  EXPECT_EQ(f->RequireString("s"), "text");
  EXPECT_EQ(f->RequireIntArray("is"), (std::vector<int64_t>{3, -4}));
  struct Bad {
    Status st;
    std::string want;
  };
  auto st = [](const auto& r) -> Status {
    if (r) return {};
    return std::unexpected(r.error());
  };
  const std::vector<Bad> bad = {
      {st(f->RequireUInt("absent")), "invalid model file: missing key absent"},
      {st(f->RequireUInt("neg")),
       "invalid model file: key neg holds int32 -5, not an unsigned integer"},
      {st(f->RequireInt("s")), "invalid model file: key s holds a string, not an integer"},
      {st(f->RequireFloat("b")), "invalid model file: key b holds bool true, not a number"},
      {st(f->RequireBool("u")), "invalid model file: key u holds uint32 5, not a bool"},
      {st(f->RequireString("f")), "invalid model file: key f holds float32 0.25, not a string"},
      {st(f->RequireStringArray("is")),
       "invalid model file: key is holds an array of int32, not an array of strings"},
      {st(f->RequireFloatArray("ss")),
       "invalid model file: key ss holds an array of string, not an array of numbers"},
      {st(f->RequireIntArray("u")),
       "invalid model file: key u holds uint32 5, not an array of integers"},
  };
  for (const auto& b : bad) {
    ASSERT_FALSE(b.st.has_value()) << b.want;
    EXPECT_EQ(b.st.error().message(), b.want);
  }
}

TEST(GgufReader, OpenErrors) {
  tw::testing::TempDir dir;
  struct Case {
    std::string path;
    std::string want;
  };
  const std::vector<Case> cases = {
      {dir.Join("absent.gguf"),
       "failed opening model file " + dir.Join("absent.gguf") + ": No such file or directory"},
      {dir.Path(), "failed opening model file " + dir.Path() + ": not a regular file"},
      {dir.WriteFile("empty.gguf", ""), "invalid model file: the file is empty"},
      {dir.WriteFile("page.gguf", "<html><body>Not found</body></html>"),
       "invalid model file: not a GGUF file (the magic is missing)"},
  };
  for (const auto& c : cases) {
    auto f = File::Open(c.path);
    ASSERT_FALSE(f.has_value()) << c.path;
    EXPECT_EQ(f.error().message(), c.want);
  }
}

TEST(GgufReader, Magic) {
  tw::testing::TempDir dir;
  EXPECT_TRUE(FileHasMagic(dir.WriteFile("a", "GGUF\x03")));
  EXPECT_FALSE(FileHasMagic(dir.WriteFile("b", "GGU")));
  EXPECT_FALSE(FileHasMagic(dir.WriteFile("c", "<html>")));
  EXPECT_FALSE(FileHasMagic(dir.Join("absent")));
  EXPECT_FALSE(FileHasMagic(dir.Path()));
  const std::vector<uint8_t> m = {'G', 'G', 'U', 'F'};
  EXPECT_TRUE(HasMagic(m));
  EXPECT_FALSE(HasMagic(std::span(m).first(3)));
}

TEST(GgufSummary, FromTheFileKeys) {
  Writer w;
  w.SetString("general.architecture", "llama");
  w.SetString("general.name", "SmolLM2 135M Instruct");
  w.SetUInt32("general.file_type", 15);
  w.SetUInt32("llama.context_length", 8192);
  w.SetUInt32("llama.embedding_length", 576);
  w.SetUInt32("llama.block_count", 30);
  w.SetStringArray("tokenizer.ggml.tokens", {"a", "b", "c"});
  ASSERT_TRUE(w.AddTensor("token_embd.weight", WeightType::Q8_0, {64, 3}));
  ASSERT_TRUE(w.AddTensor("output_norm.weight", WeightType::F32, {64}));
  auto bytes = w.ToBytes({std::vector<uint8_t>(6 * 34), std::vector<uint8_t>(256)});
  ASSERT_TRUE(bytes.has_value());
  auto f = MustParse(*bytes);
  ASSERT_NE(f, nullptr);
  const Summary s = Summarize(*f);
  EXPECT_EQ(s.magic, "GGUF");
  EXPECT_EQ(s.version, 3u);
  EXPECT_EQ(s.tensorCount, 2u);
  EXPECT_EQ(s.kvCount, 7u);
  EXPECT_EQ(s.architecture, "llama");
  EXPECT_EQ(s.contextLength, 8192u);
  EXPECT_EQ(s.embeddingLength, 576u);
  EXPECT_EQ(s.blockCount, 30u);
  EXPECT_EQ(s.vocabSize, 3u);
  EXPECT_EQ(s.name, "SmolLM2 135M Instruct");
  EXPECT_EQ(s.fileType, "Q4_K_M");
  EXPECT_EQ(s.parameterCount, 64u * 3 + 64);
}

TEST(GgufSummary, WithoutAFileTypeTheWeightsTellIt) {
  Writer w;
  ASSERT_TRUE(w.AddTensor("norm", WeightType::F32, {1024}));  // more bytes, but a vector
  ASSERT_TRUE(w.AddTensor("a", WeightType::Q4_0, {32, 2}));
  ASSERT_TRUE(w.AddTensor("b", WeightType::Q8_0, {32, 2}));
  auto bytes =
      w.ToBytes({std::vector<uint8_t>(4096), std::vector<uint8_t>(36), std::vector<uint8_t>(68)});
  ASSERT_TRUE(bytes.has_value());
  auto f = MustParse(*bytes);
  ASSERT_NE(f, nullptr);
  const Summary s = Summarize(*f);
  EXPECT_EQ(s.fileType, "Q8_0");
  EXPECT_EQ(s.architecture, "");
  EXPECT_EQ(s.contextLength, 0u);
  EXPECT_EQ(s.parameterCount, 1024u + 64 + 64);

  const Raw none = Raw().Header(0, 0);
  auto empty = MustParse(none.bytes());
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(Summarize(*empty).fileType, "");
}

TEST(GgufSummary, TypeNames) {
  EXPECT_EQ(FileTypeName(0), "F32");
  EXPECT_EQ(FileTypeName(7), "Q8_0");
  EXPECT_EQ(FileTypeName(15), "Q4_K_M");
  EXPECT_EQ(FileTypeName(18), "Q6_K");
  EXPECT_EQ(FileTypeName(32), "BF16");
  EXPECT_EQ(FileTypeName(1000), "unknown (1000)");
  EXPECT_EQ(TensorTypeName(8), "Q8_0");
  EXPECT_EQ(TensorTypeName(30), "BF16");
  EXPECT_EQ(TensorTypeName(16), "IQ2_XXS");
  EXPECT_EQ(TensorTypeName(4), "Q4_2");
  EXPECT_EQ(TensorTypeName(31), "31");
}

}  // namespace
}  // namespace tw::gguf
