#include "internal/cache/inference_cache.h"

#include <openssl/evp.h>

#include <memory>
#include <mutex>
#include <utility>

namespace tw::cache {
namespace {

// The SHA-256 method, fetched once for the process.
const EVP_MD* sha256() {
  static const EVP_MD* md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched != nullptr ? fetched : EVP_sha256();
  }();
  return md;
}

struct CtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// One digest context per thread, reused across calls so that a lookup allocates nothing.
EVP_MD_CTX* threadContext() {
  thread_local std::unique_ptr<EVP_MD_CTX, CtxDeleter> ctx(EVP_MD_CTX_new());
  return ctx.get();
}

// SHA-256 of model + ":" + prompt into `out`; false when the digest could not be computed.
bool sha256Key(std::string_view model, std::string_view prompt, unsigned char* out) {
  EVP_MD_CTX* ctx = threadContext();
  unsigned int len = 0;
  return ctx != nullptr && EVP_DigestInit_ex(ctx, sha256(), nullptr) == 1 &&
         EVP_DigestUpdate(ctx, model.data(), model.size()) == 1 &&
         EVP_DigestUpdate(ctx, ":", 1) == 1 &&
         EVP_DigestUpdate(ctx, prompt.data(), prompt.size()) == 1 &&
         EVP_DigestFinal_ex(ctx, out, &len) == 1 && len == 32;
}

}  // namespace

std::string computeHash(std::string_view model, std::string_view prompt) {
  unsigned char d[32];
  if (!sha256Key(model, prompt, d)) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex(64, '0');
  for (size_t i = 0; i < 32; ++i) {
    hex[2 * i] = kHex[d[i] >> 4];
    hex[2 * i + 1] = kHex[d[i] & 0x0f];
  }
  return hex;
}

InferenceCache::InferenceCache(size_t capacity) : capacity(capacity) {}

std::optional<InferenceCache::Digest> InferenceCache::digest(std::string_view model,
                                                             std::string_view prompt) {
  Digest d;
  if (!sha256Key(model, prompt, d.data())) return std::nullopt;
  return d;
}

std::optional<std::string> InferenceCache::Get(std::string_view model, std::string_view prompt) {
  auto key = digest(model, prompt);
  if (!key) return std::nullopt;
  std::unique_lock lock(mu);
  auto it = entries.find(*key);
  if (it == entries.end()) return std::nullopt;
  ++it->second.Hits;
  return it->second.Response;
}

void InferenceCache::Put(std::string_view model, std::string_view prompt, std::string response) {
  auto key = digest(model, prompt);
  if (!key) return;    // no key can be formed: the reply is simply not cached
  EntryMap discarded;  // a full map is swapped out here and freed after the lock is released
  {
    std::unique_lock lock(mu);
    if (entries.size() >= capacity) entries.swap(discarded);
    entries.insert_or_assign(*key,
                             CacheEntry{std::move(response), std::chrono::system_clock::now(), 1});
  }
}

void InferenceCache::Clear() {
  EntryMap discarded;
  std::unique_lock lock(mu);
  entries.swap(discarded);
}

size_t InferenceCache::Size() const {
  std::shared_lock lock(mu);
  return entries.size();
}

std::optional<CacheEntry> InferenceCache::Peek(std::string_view model,
                                               std::string_view prompt) const {
  auto key = digest(model, prompt);
  if (!key) return std::nullopt;
  std::shared_lock lock(mu);
  auto it = entries.find(*key);
  if (it == entries.end()) return std::nullopt;
  return it->second;
}

}  // namespace tw::cache
