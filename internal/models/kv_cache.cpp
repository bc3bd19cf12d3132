#include "internal/models/kv_cache.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace tw::models {

// One page: for each layer, the keys then the values, each kv head's pageTokens tokens one after
// the other, so the positions attention walks for one head lie next to each other.
struct KVCache::Page {
  explicit Page(size_t bytes) : data(std::make_unique_for_overwrite<std::byte[]>(bytes)) {}
  std::unique_ptr<std::byte[]> data;
};

KVCache::KVCache(KVCacheShape shape, int64_t capacity, KVCacheType type, int64_t pageTokens)
    : shape_(shape),
      type_(type),
      capacity_(std::max<int64_t>(capacity, 1)),
      pageTokens_(std::max<int64_t>(pageTokens, 1)) {
  headBytes_ = static_cast<size_t>(shape_.headDim) * elementBytes();
  pageBytes_ = headBytes_ * 2 * static_cast<size_t>(shape_.layers * shape_.kvHeads * pageTokens_);
}

void KVCache::Truncate(int64_t n) {
  size_ = std::clamp<int64_t>(n, 0, size_);
  pages_.resize(static_cast<size_t>((size_ + pageTokens_ - 1) / pageTokens_));
}

KVCache KVCache::Fork(int64_t n) const {
  KVCache fork(shape_, capacity_, type_, pageTokens_);
  fork.size_ = std::clamp<int64_t>(n, 0, size_);
  const auto pages = static_cast<size_t>((fork.size_ + pageTokens_ - 1) / pageTokens_);
  fork.pages_.assign(pages_.begin(), pages_.begin() + static_cast<std::ptrdiff_t>(pages));
  return fork;
}

Status KVCache::Reserve(int64_t n) {
  if (n < 0 || n > capacity_ - size_) {
    return Fail(fmt::format("the context is full: {} tokens held, {} more asked for, {} at most",
                            size_, n, capacity_));
  }
  if (n == 0) return {};
  const auto first = static_cast<size_t>(size_ / pageTokens_);
  const auto end = static_cast<size_t>((size_ + n + pageTokens_ - 1) / pageTokens_);
  // Only the page holding the current end can be partly filled, hence shared with a fork that
  // keeps its first rows; pages after it are new or were released by Truncate.
  for (size_t i = first; i < std::min(end, pages_.size()); ++i) {
    if (pages_[i].use_count() > 1) {
      auto own = std::make_shared<Page>(pageBytes_);
      std::memcpy(own->data.get(), pages_[i]->data.get(), pageBytes_);
      pages_[i] = std::move(own);
    }
  }
  while (pages_.size() < end) pages_.push_back(std::make_shared<Page>(pageBytes_));
  return {};
}

void KVCache::Append(int64_t n) { size_ = std::min(size_ + std::max<int64_t>(n, 0), capacity_); }

std::byte* KVCache::at(int64_t layer, int kv, int64_t head, int64_t pos) const {
  const Page& page = *pages_[static_cast<size_t>(pos / pageTokens_)];
  const auto index = ((layer * 2 + kv) * shape_.kvHeads + head) * pageTokens_ + pos % pageTokens_;
  return page.data.get() + static_cast<size_t>(index) * headBytes_;
}

}  // namespace tw::models
