#include "internal/memory/memory_engine.h"

#include <iterator>
#include <mutex>
#include <utility>

#include "internal/base/ids.h"
#include "pkg/types/json_fields.h"

namespace tw::memory {

namespace {

// clang-format off
constexpr auto kMemoryItemFields = types::JsonFields(
    types::Field("id",         &MemoryItem::ID),
    types::Field("scope",      &MemoryItem::Scope),
    types::Field("content",    &MemoryItem::Content),
    types::Field("metadata",   &MemoryItem::Metadata, types::kOmitEmpty),
    types::Field("created_at", &MemoryItem::CreatedAt));
// clang-format on

}  // namespace

void Write(types::JsonWriter& w, const MemoryItem& item) {
  types::WriteFields<kMemoryItemFields>(w, item);
}

std::vector<types::ChatMessage> trimConversationToBudget(std::vector<types::ChatMessage> messages,
                                                         int64_t budget) {
  const size_t n = messages.size();
  if (n < 5) return messages;

  const bool keepSystem = messages.front().Role == "system";
  const size_t stop = keepSystem ? 1 : 0;  // the walk never visits the system message
  int64_t total = keepSystem ? EstimateTokens(messages.front().Content) : 0;

  size_t firstKept = n;  // index of the oldest retained message; n when none is retained
  for (size_t i = n; i > stop; --i) {
    total += EstimateTokens(messages[i - 1].Content);
    if (total > budget) break;
    firstKept = i - 1;
  }

  if (firstKept == stop) return messages;  // everything fits
  messages.erase(messages.begin() + static_cast<ptrdiff_t>(stop),
                 messages.begin() + static_cast<ptrdiff_t>(firstKept));
  return messages;
}

namespace {

// What a message and a session cost against the cap: their texts plus the bookkeeping around
// them, so that many tiny messages are not free.
constexpr int64_t kMessageOverhead = sizeof(types::ChatMessage) + 32;
constexpr int64_t kSessionOverhead = 256;

int64_t messageBytes(const types::ChatMessage& m) {
  int64_t n =
      kMessageOverhead + static_cast<int64_t>(m.Role.size() + m.Content.size() + m.Name.size());
  if (m.Images) {
    for (const auto& img : *m.Images) n += static_cast<int64_t>(img.size()) + 32;
  }
  return n;
}

// Keeps the last `maxBytes` bytes of `text`, starting at a UTF-8 sequence boundary.
void keepTail(std::string& text, size_t maxBytes) {
  if (text.size() <= maxBytes) return;
  size_t cut = text.size() - maxBytes;
  while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) ++cut;
  text.erase(0, cut);
}

}  // namespace

MemoryEngine::MemoryEngine(VectorSearchHook hook, MemoryOptions opts)
    : options(std::move(opts)), vectorHook(std::move(hook)) {
  if (!options.clock) options.clock = [] { return std::chrono::steady_clock::now(); };
}

bool MemoryEngine::expired(const Session& s, std::chrono::steady_clock::time_point now) const {
  return options.idleTimeout.count() > 0 && now - s.lastUsed >= options.idleTimeout;
}

void MemoryEngine::AppendConversation(std::string_view sessionID, types::ChatMessage message) {
  if (sessionID.empty()) return;
  const auto now = options.clock();
  std::unique_lock lock(mu);
  auto it = sessions.find(sessionID);
  if (it != sessions.end() && expired(it->second, now)) {
    // An expired session starts afresh, as if it had been swept already.
    sessionBytes -= it->second.bytes;
    lru.erase(it->second.lruPos);
    sessions.erase(it);
    it = sessions.end();
  }
  if (it == sessions.end()) {
    it = sessions.try_emplace(std::string(sessionID)).first;
    lru.push_front(&it->first);
    it->second.lruPos = lru.begin();
  } else {
    lru.splice(lru.begin(), lru, it->second.lruPos);
  }
  Session& s = it->second;
  s.lastUsed = now;
  s.messages.push_back(std::move(message));
  s.messages = trimConversationToBudget(std::move(s.messages), kConversationTokenBudget);
  // Fewer than five messages are never trimmed, so one of them may still be far over the
  // budget on its own: it keeps only as much of its text as the budget allows.
  int64_t bytes = kSessionOverhead + static_cast<int64_t>(it->first.size());
  for (auto& m : s.messages) {
    if (EstimateTokens(m.Content) > kConversationTokenBudget) {
      keepTail(m.Content, static_cast<size_t>(kConversationTokenBudget) * 4);
    }
    bytes += messageBytes(m);
  }
  sessionBytes += bytes - s.bytes;
  s.bytes = bytes;
  evictUnlocked(now);
}

void MemoryEngine::evictUnlocked(std::chrono::steady_clock::time_point now) {
  while (!lru.empty()) {
    auto it = sessions.find(*lru.back());
    const bool overCap = options.maxBytes > 0 && sessionBytes > options.maxBytes;
    if (!overCap && !expired(it->second, now)) return;
    sessionBytes -= it->second.bytes;
    lru.pop_back();
    sessions.erase(it);
  }
}

int64_t MemoryEngine::SessionBytes() const {
  std::shared_lock lock(mu);
  return sessionBytes;
}

size_t MemoryEngine::SessionCount() const {
  std::shared_lock lock(mu);
  return sessions.size();
}

std::vector<std::string> MemoryEngine::contentsOf(const ItemStore& store, std::string_view key) {
  std::vector<std::string> out;
  auto it = store.find(key);
  if (it == store.end()) return out;
  out.reserve(it->second.size());
  for (const auto& item : it->second) out.push_back(item.Content);
  return out;
}

RetrievedContext MemoryEngine::RetrieveContext(std::string_view sessionID,
                                               std::string_view workspaceID,
                                               std::string_view projectID) const {
  RetrievedContext ctx;
  const auto now = options.clock();
  std::shared_lock lock(mu);
  if (!sessionID.empty()) {
    if (auto it = sessions.find(sessionID); it != sessions.end() && !expired(it->second, now)) {
      ctx.Conversation = it->second.messages;
    }
    if (vectorHook) {
      try {
        if (auto found = vectorHook(sessionID, kSemanticResultCount)) {
          ctx.Semantic = std::move(*found);
        }
      } catch (...) {
        // A throwing hook counts as a failing one: the semantic list stays empty.
      }
    }
  }
  ctx.Workspace = contentsOf(workspace, workspaceID);
  ctx.Project = contentsOf(project, projectID);
  return ctx;
}

void MemoryEngine::saveItem(ItemStore& store, std::string_view key, std::string_view content) {
  MemoryItem item{
      NewID("mem-"), std::string(key), std::string(content), {}, types::Timestamp::Now()};
  std::unique_lock lock(mu);
  auto it = store.find(key);
  if (it == store.end()) it = store.try_emplace(std::string(key)).first;
  it->second.push_back(std::move(item));
}

void MemoryEngine::SaveSemanticMemory(std::string_view key, std::string_view content) {
  saveItem(semantic, key, content);
}

void MemoryEngine::SaveWorkspaceMemory(std::string_view workspaceID, std::string_view content) {
  saveItem(workspace, workspaceID, content);
}

void MemoryEngine::SaveProjectMemory(std::string_view projectID, std::string_view content) {
  saveItem(project, projectID, content);
}

}  // namespace tw::memory
