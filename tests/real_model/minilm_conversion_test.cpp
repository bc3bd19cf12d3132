// all-MiniLM-L6-v2, downloaded and converted as the embedding models are: the converted file keeps
// the sentence-transformers settings, and its WordPiece vocabulary tokenises as the reference
// tokenizer does.

#include <gtest/gtest.h>

#include "internal/gguf/gguf.h"
#include "internal/tokenizer/tokenizer.h"
#include "tests/real_model/model_cache.h"
#include "tests/real_model/reference.h"

namespace tw {
namespace {

using gguf::WeightType;

constexpr std::string_view kRepo = "sentence-transformers/all-MiniLM-L6-v2";

TEST(MiniLM, ConvertedFileTokenisesAsTheReference) {
  const auto manifest = testing::Reference("manifest.json");
  const std::string revision(manifest.at("embeddings").at("revision").as_string());
  auto path = testing::ConvertedModel(kRepo, revision, WeightType::F32);
  ASSERT_TRUE(path) << path.error().message();
  auto file = gguf::File::Open(*path);
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ((*file)->architecture(), "bert");
  EXPECT_EQ((*file)->GetUInt("bert.pooling_type"), 1u);  // mean
  EXPECT_EQ((*file)->GetBool("bert.normalize_embeddings"), true);
  EXPECT_EQ((*file)->GetUInt("bert.embedding_length"), 384u);
  const auto ref = testing::Reference("minilm_tokens.json");
  const auto limit = (*file)->GetUInt("bert.max_seq_length");
  ASSERT_TRUE(limit.has_value());
  EXPECT_EQ(*limit, static_cast<uint64_t>(ref.at("max_seq_length").to_number<int64_t>()));

  auto tok = tokenizer::Tokenizer::FromGGUF(**file);
  ASSERT_TRUE(tok) << tok.error().message();
  int cases = 0;
  for (const auto& c : ref.at("cases").as_array()) {
    const std::string text(c.at("text").as_string());
    EXPECT_EQ((*tok)->EncodeTruncated(text, *limit), testing::Ids(c.at("ids"))) << "text: " << text;
    ++cases;
  }
  EXPECT_GE(cases, 50);
}

}  // namespace
}  // namespace tw
