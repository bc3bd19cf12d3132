#include "internal/models/prefix_cache.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>

namespace tw::models {
namespace {

constexpr size_t kDefaultPrefixCacheMB = 256;
constexpr size_t kMaxPrefixCacheMB = size_t{1} << 30;

int64_t CommonPrefix(std::span<const int32_t> a, std::span<const int32_t> b) {
  const auto n = std::min(a.size(), b.size());
  size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  return static_cast<int64_t>(i);
}

}  // namespace

size_t PrefixCacheBytesFromEnvironment() {
  size_t mb = kDefaultPrefixCacheMB;
  if (const char* env = std::getenv("TW_PREFIX_CACHE_MB"); env != nullptr) {
    size_t n = 0;
    const char* end = env + std::strlen(env);
    const auto [ptr, ec] = std::from_chars(env, end, n);
    if (ec == std::errc() && ptr == end && *env != '\0' && n <= kMaxPrefixCacheMB) mb = n;
  }
  return mb << 20;
}

std::optional<PrefixCache::Hit> PrefixCache::Lookup(std::span<const int32_t> prompt,
                                                    KVCacheType type, int64_t limit) {
  ++lookups_;
  auto best = entries_.end();
  int64_t bestLength = 0;
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->cache.type() != type) continue;
    const int64_t n =
        std::min({CommonPrefix(it->tokens, prompt), it->cache.size(), std::max<int64_t>(limit, 0)});
    if (n > bestLength) {
      best = it;
      bestLength = n;
    }
  }
  if (best == entries_.end()) return std::nullopt;
  entries_.splice(entries_.begin(), entries_, best);
  ++hits_;
  reusedTokens_ += static_cast<uint64_t>(bestLength);
  return Hit{best->cache.Fork(bestLength), bestLength};
}

void PrefixCache::Insert(std::vector<int32_t> tokens, KVCache cache) {
  tokens.resize(std::min(tokens.size(), static_cast<size_t>(cache.size())));
  if (tokens.empty() || cache.bytes() > maxBytes_) return;
  for (auto it = entries_.begin(); it != entries_.end();) {
    const int64_t common = CommonPrefix(it->tokens, tokens);
    if (common == static_cast<int64_t>(tokens.size()) && it->cache.type() == cache.type()) {
      // An entry already holds all of these tokens.
      entries_.splice(entries_.begin(), entries_, it);
      return;
    }
    if (common == static_cast<int64_t>(it->tokens.size()) && it->cache.type() == cache.type()) {
      bytes_ -= it->cache.bytes();
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  bytes_ += cache.bytes();
  entries_.push_front(Entry{std::move(tokens), std::move(cache)});
  evict();
}

void PrefixCache::evict() {
  while (bytes_ > maxBytes_ && !entries_.empty()) {
    bytes_ -= entries_.back().cache.bytes();
    entries_.pop_back();
  }
}

}  // namespace tw::models
