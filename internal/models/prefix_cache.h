#pragma once
// PrefixCache: the KV caches of finished generations (prompt and reply), kept per model so that a
// later generation whose prompt starts with the same tokens (the next turn of a chat, a shared
// system prompt) forks their entries instead of computing them again.
//
// Bounded in bytes: an entry weighs the bytes of every page its cache refers to (pages shared
// with other entries or with running generations counted in full, so the bound holds on the
// memory actually kept), and the least recently used entries are dropped first. An entry whose
// tokens are a prefix of another's is dropped, the longer one covering it.
//
// Not thread-safe: one scheduler thread uses it.

#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <span>
#include <vector>

#include "internal/models/kv_cache.h"

namespace tw::models {

// TW_PREFIX_CACHE_MB when set to a number >= 0, else 256, in bytes.
size_t PrefixCacheBytesFromEnvironment();

class PrefixCache {
 public:
  explicit PrefixCache(size_t maxBytes) : maxBytes_(maxBytes) {}

  struct Hit {
    KVCache cache;  // a fork holding the first `tokens` tokens of the prompt
    int64_t tokens = 0;
  };

  // The entry of type `type` sharing the longest common prefix with `prompt`, forked at that
  // length but at most `limit` tokens; nothing when no entry shares a token. Counts a lookup and,
  // on success, a hit and its tokens; the entry becomes the most recently used.
  std::optional<Hit> Lookup(std::span<const int32_t> prompt, KVCacheType type, int64_t limit);

  // Keeps `cache`, which holds the KV entries of `tokens` (its first cache.size() are used).
  // Entries it covers are dropped; an entry that covers it is kept instead (and refreshed).
  // Evicts the least recently used entries down to the bound; a cache above the bound alone is
  // not kept.
  void Insert(std::vector<int32_t> tokens, KVCache cache);

  size_t bytes() const { return bytes_; }
  size_t maxBytes() const { return maxBytes_; }
  size_t entries() const { return entries_.size(); }
  uint64_t lookups() const { return lookups_; }
  uint64_t hits() const { return hits_; }
  uint64_t reusedTokens() const { return reusedTokens_; }

 private:
  struct Entry {
    std::vector<int32_t> tokens;
    KVCache cache;
  };
  void evict();

  size_t maxBytes_;
  size_t bytes_ = 0;
  std::list<Entry> entries_;  // most recently used first
  uint64_t lookups_ = 0;
  uint64_t hits_ = 0;
  uint64_t reusedTokens_ = 0;
};

}  // namespace tw::models
