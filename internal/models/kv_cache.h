#pragma once
// KVCache: the keys and values of one generation's tokens, for every layer of a decoder.
//
// Storage grows in pages of `pageTokens` tokens (each page holds those tokens for all layers) as
// tokens arrive, never beyond `capacity` tokens and never reserved for the whole context up front.
// Pages are shared by reference between a cache and its forks: Fork(n) hands a new cache the
// pages of a prefix without copying them, and a page is copied only when a cache that shares it
// is about to write into it (copy on write). Pages below a cache's size are never written, so a
// shared prefix stays valid for every holder.
//
// A cache is used by one generation at a time (not thread-safe); distinct caches that share pages
// may be used from different threads.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "internal/base/error.h"

namespace tw::models {

enum class KVCacheType {
  F16,  // the default: half the memory, values rounded to half precision
  F32,  // full precision (reference tests)
};

struct KVCacheShape {
  int64_t layers = 0;
  int64_t kvHeads = 0;
  int64_t headDim = 0;
  int64_t RowElements() const { return kvHeads * headDim; }
  bool operator==(const KVCacheShape&) const = default;
};

class KVCache {
 public:
  static constexpr int64_t kDefaultPageTokens = 64;

  // `capacity` is the usable context in tokens (>= 1); the shape's fields must be positive.
  KVCache(KVCacheShape shape, int64_t capacity, KVCacheType type = KVCacheType::F16,
          int64_t pageTokens = kDefaultPageTokens);
  KVCache(KVCache&&) noexcept = default;
  KVCache& operator=(KVCache&&) noexcept = default;
  KVCache(const KVCache&) = delete;
  KVCache& operator=(const KVCache&) = delete;

  const KVCacheShape& shape() const { return shape_; }
  KVCacheType type() const { return type_; }
  // Tokens held.
  int64_t size() const { return size_; }
  // The most tokens this cache may hold.
  int64_t capacity() const { return capacity_; }
  int64_t pageTokens() const { return pageTokens_; }
  // Bytes of the pages this cache refers to (shared pages included).
  size_t bytes() const { return pages_.size() * pageBytes_; }
  // Bytes of one element (2 for F16, 4 for F32).
  size_t elementBytes() const { return type_ == KVCacheType::F16 ? 2 : 4; }

  // Keeps the first n tokens (n <= size()); pages no longer needed are released.
  void Truncate(int64_t n);
  // A new cache holding the first n tokens (n <= size()) of this one, sharing their pages.
  KVCache Fork(int64_t n) const;

  // Makes room for `n` more tokens: fails when size() + n exceeds capacity(); otherwise allocates
  // the missing pages and gives this cache its own copy of any shared page in the range to be
  // written. The new tokens count only after Append.
  Status Reserve(int64_t n);
  // Counts `n` reserved tokens as held.
  void Append(int64_t n);

  // The keys (kv 0) or values (kv 1) of kv head `head` of `layer` at token `pos`: headDim
  // elements of the cache's type; pos must lie in reserved storage. One head's positions follow
  // each other headDim elements apart up to the end of their page, Run(pos) of them from pos on,
  // so attention reads a head's block of positions as one stretch of memory.
  void* Head(int64_t layer, int kv, int64_t head, int64_t pos) { return at(layer, kv, head, pos); }
  const void* Head(int64_t layer, int kv, int64_t head, int64_t pos) const {
    return at(layer, kv, head, pos);
  }
  // Positions from pos to the end of its page (>= 1).
  int64_t Run(int64_t pos) const { return pageTokens_ - pos % pageTokens_; }

 private:
  struct Page;
  std::byte* at(int64_t layer, int kv, int64_t head, int64_t pos) const;

  KVCacheShape shape_;
  KVCacheType type_;
  int64_t capacity_ = 0;
  int64_t pageTokens_ = 0;
  size_t headBytes_ = 0;  // one token's keys (or values) of one kv head
  size_t pageBytes_ = 0;  // a whole page
  int64_t size_ = 0;
  std::vector<std::shared_ptr<Page>> pages_;
};

}  // namespace tw::models
