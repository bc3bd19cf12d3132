#include "internal/models/kv_cache.h"

#include <gtest/gtest.h>

#include <cstring>

namespace tw::models {
namespace {

const KVCacheShape kShape{2, 2, 4};  // 2 layers, 2 kv heads of 4

void WriteToken(KVCache& c, int64_t pos, float value) {
  for (int64_t layer = 0; layer < c.shape().layers; ++layer) {
    auto* k = static_cast<float*>(c.KeyRow(layer, pos));
    auto* v = static_cast<float*>(c.ValueRow(layer, pos));
    for (int64_t i = 0; i < c.shape().RowElements(); ++i) {
      k[i] = value + static_cast<float>(layer);
      v[i] = -value - static_cast<float>(layer);
    }
  }
}

float KeyAt(const KVCache& c, int64_t layer, int64_t pos) {
  return static_cast<const float*>(c.KeyRow(layer, pos))[0];
}

TEST(KVCacheTest, GrowsByPagesWithinCapacity) {
  KVCache c(kShape, /*capacity=*/10, KVCacheType::F32, /*pageTokens=*/4);
  const size_t pageBytes = 4 * 2 * 2 * 8 * sizeof(float);  // tokens * layers * (k, v) * row
  EXPECT_EQ(c.bytes(), 0u);
  ASSERT_TRUE(c.Reserve(5).has_value());
  EXPECT_EQ(c.size(), 0);  // reserved, not yet held
  EXPECT_EQ(c.bytes(), 2 * pageBytes);
  for (int64_t p = 0; p < 5; ++p) WriteToken(c, p, static_cast<float>(p));
  c.Append(5);
  EXPECT_EQ(c.size(), 5);
  ASSERT_TRUE(c.Reserve(5).has_value());
  EXPECT_EQ(c.bytes(), 3 * pageBytes);
  const auto full = c.Reserve(6);
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().message(),
            "the context is full: 5 tokens held, 6 more asked for, 10 at most");
  for (int64_t p = 0; p < 5; ++p) EXPECT_EQ(KeyAt(c, 1, p), static_cast<float>(p) + 1) << p;
  c.Truncate(3);
  EXPECT_EQ(c.size(), 3);
  EXPECT_EQ(c.bytes(), pageBytes);
  EXPECT_EQ(KVCache(kShape, 8, KVCacheType::F16, 4).elementBytes(), 2u);
}

// A fork shares the prefix's pages; writing past the prefix in either cache copies the shared
// page first, so neither sees the other's new rows and the shared rows stay intact.
TEST(KVCacheTest, ForkSharesPagesAndCopiesOnWrite) {
  KVCache base(kShape, 16, KVCacheType::F32, 4);
  ASSERT_TRUE(base.Reserve(6).has_value());
  for (int64_t p = 0; p < 6; ++p) WriteToken(base, p, static_cast<float>(10 + p));
  base.Append(6);

  KVCache fork = base.Fork(5);  // shares page 0 and the partly used page 1
  EXPECT_EQ(fork.size(), 5);
  EXPECT_EQ(fork.bytes(), base.bytes());
  EXPECT_EQ(fork.KeyRow(0, 4), base.KeyRow(0, 4));  // the same memory

  ASSERT_TRUE(fork.Reserve(1).has_value());
  EXPECT_NE(fork.KeyRow(0, 4), base.KeyRow(0, 4));  // page 1 copied
  EXPECT_EQ(fork.KeyRow(0, 0), base.KeyRow(0, 0));  // page 0 still shared
  WriteToken(fork, 5, 99.0f);
  fork.Append(1);
  EXPECT_EQ(KeyAt(base, 0, 5), 15.0f);
  EXPECT_EQ(KeyAt(fork, 0, 5), 99.0f);
  for (int64_t p = 0; p < 5; ++p) EXPECT_EQ(KeyAt(fork, 0, p), KeyAt(base, 0, p)) << p;

  // The original writing past its own end copies the page it shares with a second fork.
  KVCache second = base.Fork(6);
  ASSERT_TRUE(base.Reserve(1).has_value());
  WriteToken(base, 6, 7.0f);
  base.Append(1);
  ASSERT_TRUE(second.Reserve(1).has_value());
  WriteToken(second, 6, 8.0f);
  second.Append(1);
  EXPECT_EQ(KeyAt(base, 0, 6), 7.0f);
  EXPECT_EQ(KeyAt(second, 0, 6), 8.0f);
  EXPECT_EQ(KeyAt(second, 1, 5), 16.0f);
}

}  // namespace
}  // namespace tw::models
