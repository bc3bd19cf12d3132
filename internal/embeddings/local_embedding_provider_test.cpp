/*
 * Checks the size, range and length of the vectors, and that a text matters only through its byte
 * count. The embed helper builds a new provider on each call, so equal results cannot come from
 * state kept in an instance.
 */
#include "internal/embeddings/local_embedding_provider.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tw::embeddings {
namespace {

std::vector<double> embed(std::string_view text, int dim = kDefaultDimension) {
  LocalEmbeddingProvider p;
  auto v = p.GenerateEmbedding(Context::Background(), text, dim);
  EXPECT_TRUE(v.has_value());
  return v.value_or(std::vector<double>{});
}

TEST(LocalEmbeddingProvider, UnitLengthNonNegativeVectorsOfTheRequestedSize) {
  for (std::string_view text : {"", "hello", "a much longer text with several words"}) {
    auto v = embed(text);
    ASSERT_EQ(v.size(), 384u) << text;
    double sum = 0;
    for (double x : v) {
      EXPECT_GE(x, 0.0);
      EXPECT_LT(x, 1.0);
      sum += x * x;
    }
    // Dividing by the norm rounds each component, so the sum is compared with a tolerance.
    EXPECT_NEAR(sum, 1.0, 1e-12) << text;
  }
  EXPECT_EQ(embed("x", 0).size(), 384u);
  EXPECT_EQ(embed("x", -3).size(), 384u);
  EXPECT_EQ(embed("x", 8).size(), 8u);
}

TEST(LocalEmbeddingProvider, DependsOnlyOnTheByteLength) {
  EXPECT_EQ(embed("apple"), embed("pearl"));
  EXPECT_EQ(embed("apple"), embed("apple"));
  // Five bytes against six give different seeds and so different vectors.
  EXPECT_NE(embed("apple"), embed("apples"));
  // Byte length, not character count: "é" is two bytes.
  EXPECT_EQ(embed("\xc3\xa9"), embed("ab"));
}

}  // namespace
}  // namespace tw::embeddings
