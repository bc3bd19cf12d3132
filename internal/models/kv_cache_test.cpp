#include "internal/models/kv_cache.h"

#include <gtest/gtest.h>

#include <cstring>

namespace tw::models {
namespace {

const KVCacheShape kShape{2, 2, 4};  // 2 layers, 2 kv heads of 4

void WriteToken(KVCache& c, int64_t pos, float value) {
  for (int64_t layer = 0; layer < c.shape().layers; ++layer) {
    for (int64_t h = 0; h < c.shape().kvHeads; ++h) {
      auto* k = static_cast<float*>(c.Head(layer, 0, h, pos));
      auto* v = static_cast<float*>(c.Head(layer, 1, h, pos));
      for (int64_t i = 0; i < c.shape().headDim; ++i) {
        k[i] = value + static_cast<float>(layer);
        v[i] = -value - static_cast<float>(layer);
      }
    }
  }
}

float KeyAt(const KVCache& c, int64_t layer, int64_t pos) {
  return static_cast<const float*>(c.Head(layer, 0, 0, pos))[0];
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

// Every (layer, side, head, position) has storage of its own, and within a page one head's
// positions follow each other headDim elements apart, as attention reads them.
TEST(KVCacheTest, HeadsHaveTheirOwnStorageInRunsPerPage) {
  for (const KVCacheType type : {KVCacheType::F32, KVCacheType::F16}) {
    KVCache c(kShape, 12, type, 5);
    ASSERT_TRUE(c.Reserve(12).has_value());
    const auto element = static_cast<std::ptrdiff_t>(c.elementBytes());
    uint8_t mark = 0;
    for (int64_t layer = 0; layer < kShape.layers; ++layer) {
      for (int side = 0; side < 2; ++side) {
        for (int64_t h = 0; h < kShape.kvHeads; ++h) {
          for (int64_t p = 0; p < 12; ++p) {
            auto* at = static_cast<std::byte*>(c.Head(layer, side, h, p));
            std::memset(at, ++mark, static_cast<size_t>(kShape.headDim * element));
            EXPECT_EQ(c.Run(p), 5 - p % 5);
            if (c.Run(p) > 1) {
              EXPECT_EQ(static_cast<std::byte*>(c.Head(layer, side, h, p + 1)) - at,
                        kShape.headDim * element);
            }
          }
        }
      }
    }
    mark = 0;
    for (int64_t layer = 0; layer < kShape.layers; ++layer) {
      for (int side = 0; side < 2; ++side) {
        for (int64_t h = 0; h < kShape.kvHeads; ++h) {
          for (int64_t p = 0; p < 12; ++p) {
            const auto* at = static_cast<const uint8_t*>(c.Head(layer, side, h, p));
            ++mark;
            for (int64_t i = 0; i < kShape.headDim * element; ++i) ASSERT_EQ(at[i], mark);
          }
        }
      }
    }
  }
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
  EXPECT_EQ(fork.Head(0, 0, 0, 4), base.Head(0, 0, 0, 4));  // the same memory

  ASSERT_TRUE(fork.Reserve(1).has_value());
  EXPECT_NE(fork.Head(0, 0, 0, 4), base.Head(0, 0, 0, 4));  // page 1 copied
  EXPECT_EQ(fork.Head(0, 0, 0, 0), base.Head(0, 0, 0, 0));  // page 0 still shared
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
