#include "internal/memory/memory_engine.h"

#include <iterator>
#include <mutex>
#include <utility>

#include "internal/base/ids.h"

namespace tw::memory {

void Write(types::JsonWriter& w, const MemoryItem& item) {
  w.BeginObject();
  w.Key("id");
  w.String(item.ID);
  w.Key("scope");
  w.String(item.Scope);
  w.Key("content");
  w.String(item.Content);
  if (!item.Metadata.empty()) {
    w.Key("metadata");
    w.BeginObject();
    for (const auto& [k, v] : item.Metadata) {
      w.Key(k);
      w.String(v);
    }
    w.EndObject();
  }
  w.Key("created_at");
  w.Time(item.CreatedAt);
  w.EndObject();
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

MemoryEngine::MemoryEngine(VectorSearchHook hook) : vectorHook(std::move(hook)) {}

void MemoryEngine::AppendConversation(std::string_view sessionID, types::ChatMessage message) {
  if (sessionID.empty()) return;
  std::unique_lock lock(mu);
  auto it = sessions.find(sessionID);
  if (it == sessions.end()) it = sessions.try_emplace(std::string(sessionID)).first;
  auto& list = it->second;
  list.push_back(std::move(message));
  list = trimConversationToBudget(std::move(list), kConversationTokenBudget);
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
  std::shared_lock lock(mu);
  if (!sessionID.empty()) {
    if (auto it = sessions.find(sessionID); it != sessions.end()) {
      ctx.Conversation = it->second;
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

std::unique_ptr<MemoryEngine> NewMemoryEngine(VectorSearchHook hook) {
  return std::make_unique<MemoryEngine>(std::move(hook));
}

}  // namespace tw::memory
