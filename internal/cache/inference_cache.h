#pragma once
// InferenceCache: the response cache in front of generation. Remembers the assistant's reply text
// for a (model name, prompt text) pair.
//
// Key: SHA-256 of the bytes `model + ":" + prompt`. The two parts are not separated
// unambiguously ("a:b" + "c" and "a" + "b:c" share a key); that is part of the contract.
// Nothing ages; there is no per-entry eviction: an insertion that finds the map holding
// `capacity` entries or more empties it first and then stores the new entry alone.
//
// Thread-safe. Get and Put both take the lock exclusively (a hit writes the entry's counter); the
// digest is computed before the lock is taken, and an emptied map is freed after it is released.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tw::cache {

struct CacheEntry {
  std::string Response;                             // the assistant's reply text only
  std::chrono::system_clock::time_point CreatedAt;  // recorded, never consulted
  int64_t Hits = 1;                                 // 1 at insertion, +1 per lookup that finds it
};

// The 64 lower-case hexadecimal digits of SHA-256(model + ":" + prompt).
std::string computeHash(std::string_view model, std::string_view prompt);

class InferenceCache {
 public:
  // An empty cache that holds at most `capacity` entries before the next insertion empties it.
  explicit InferenceCache(size_t capacity);
  InferenceCache(const InferenceCache&) = delete;
  InferenceCache& operator=(const InferenceCache&) = delete;

  // The cached reply for (model, prompt), counting a hit; std::nullopt on a miss (nothing changes).
  std::optional<std::string> Get(std::string_view model, std::string_view prompt);

  // Stores `response` for (model, prompt) with Hits 1, replacing any entry under the same key.
  // When the map already holds `capacity` entries or more, it is emptied first, whether or not
  // the key is present.
  void Put(std::string_view model, std::string_view prompt, std::string response);

  // Empties the cache.
  void Clear();

  // Diagnostics (tests, metrics): the number of entries, and a copy of an entry looked up
  // without counting a hit.
  size_t Size() const;
  std::optional<CacheEntry> Peek(std::string_view model, std::string_view prompt) const;

  size_t Capacity() const { return capacity; }

 private:
  // The raw digest is the map key; its text form is computeHash's.
  using Digest = std::array<unsigned char, 32>;
  struct DigestHash {
    size_t operator()(const Digest& d) const noexcept {
      size_t h;  // the digest is uniformly distributed: its first bytes are a good hash
      std::memcpy(&h, d.data(), sizeof h);
      return h;
    }
  };
  using EntryMap = std::unordered_map<Digest, CacheEntry, DigestHash>;

  // std::nullopt only when the digest cannot be computed; the cache then misses and stores nothing.
  static std::optional<Digest> digest(std::string_view model, std::string_view prompt);

  EntryMap entries;
  size_t capacity;
  mutable std::shared_mutex mu;
};

// The server's cache: capacity 2000.
inline constexpr size_t kDefaultCacheCapacity = 2000;

}  // namespace tw::cache
