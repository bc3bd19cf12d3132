#pragma once
// MemoryEngine: in-process conversation memory per session, plus three stores of remembered
// items keyed by scope (semantic, workspace, project).
//
// A session's conversation is kept within a budget of 4096 estimated tokens (bytes/4 of each
// message's Content) by trimConversationToBudget after every append; a message still estimated
// above the budget after that (possible while a session holds fewer than five messages) keeps
// only the last 4 * budget bytes of its Content. Nothing is persisted.
//
// Memory is bounded as a whole: the bytes held by all sessions stay under `maxBytes`, evicting
// whole sessions, least recently appended to first, and a session not appended to for
// `idleTimeout` is gone (not returned by RetrieveContext, and removed by the next append).
//
// Thread-safe. Appending holds the lock exclusively for the whole read-trim-write of a session;
// retrieval holds it shared, including while the optional search hook runs (so the hook must not
// call back into this engine's write operations).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/error.h"
#include "pkg/types/json_writer.h"
#include "pkg/types/records.h"
#include "pkg/types/timestamp.h"

namespace tw::memory {

// The conversation budget of a session, in estimated tokens.
inline constexpr int64_t kConversationTokenBudget = 4096;
// The number of semantic results asked of the search hook.
inline constexpr int kSemanticResultCount = 3;
// Defaults of the conversation memory limits.
inline constexpr int64_t kDefaultMemoryMaxBytes = 64ll << 20;
inline constexpr std::chrono::seconds kDefaultSessionIdleTimeout{3600};

struct MemoryOptions {
  // Bytes all sessions may hold together (message texts plus a fixed overhead per message and
  // session); 0 or less means no cap.
  int64_t maxBytes = kDefaultMemoryMaxBytes;
  // A session not appended to for this long expires; 0 means never.
  std::chrono::seconds idleTimeout = kDefaultSessionIdleTimeout;
  // steady_clock::now when empty (tests inject one).
  std::function<std::chrono::steady_clock::time_point()> clock{};
};

// One remembered item. JSON keys: "id", "scope", "content", "metadata" (left out when empty),
// "created_at".
struct MemoryItem {
  std::string ID;
  std::string Scope;
  std::string Content;
  std::map<std::string, std::string> Metadata;
  types::Timestamp CreatedAt;
};

// The JSON object of a MemoryItem (types::ToJSON finds it by argument-dependent lookup).
void Write(types::JsonWriter& w, const MemoryItem& item);

// Optional semantic search: (query, result count) -> result texts, or an error.
using VectorSearchHook =
    std::function<Result<std::vector<std::string>>(std::string_view query, int count)>;

// What RetrieveContext returns: four lists, each the caller's own copy.
struct RetrievedContext {
  std::vector<types::ChatMessage> Conversation;  // the session's messages, oldest first
  std::vector<std::string> Semantic;             // search hook results
  std::vector<std::string> Workspace;            // Content of each item under the workspace ID
  std::vector<std::string> Project;              // Content of each item under the project ID
};

// Trims a conversation to `budget` estimated tokens:
//  - fewer than 5 messages are returned unchanged, whatever their size;
//  - a first message whose Role is exactly "system" is kept in front and its estimate counts
//    first;
//  - walking from the newest message back, messages are kept while the running total stays
//    at or under the budget; the first one that takes it over, and everything older (except the
//    system message), is dropped.
std::vector<types::ChatMessage> trimConversationToBudget(std::vector<types::ChatMessage> messages,
                                                         int64_t budget);

class MemoryEngine {
 public:
  // Four empty stores; `hook` may be empty (the server installs none).
  explicit MemoryEngine(VectorSearchHook hook = nullptr, MemoryOptions options = {});
  MemoryEngine(const MemoryEngine&) = delete;
  MemoryEngine& operator=(const MemoryEngine&) = delete;

  // Appends `message` to the session, trims the session to kConversationTokenBudget, then
  // enforces the limits (idle sessions and, past maxBytes, the least recently used ones go).
  // An empty session ID does nothing.
  void AppendConversation(std::string_view sessionID, types::ChatMessage message);

  // The session's messages (empty for an unknown or empty session ID); the hook's results for
  // the session ID as query and count 3 (only with a hook and a non-empty session ID; empty when
  // the hook fails); the contents stored under the workspace ID and under the project ID.
  RetrievedContext RetrieveContext(std::string_view sessionID, std::string_view workspaceID,
                                   std::string_view projectID) const;

  // Append an item with content `content` under scope key `key` to the named store. Items get a
  // "mem-<nanos>" ID, their key as Scope, no metadata and the current time.
  void SaveSemanticMemory(std::string_view key, std::string_view content);
  void SaveWorkspaceMemory(std::string_view workspaceID, std::string_view content);
  void SaveProjectMemory(std::string_view projectID, std::string_view content);

  // The bytes all sessions hold, as counted against maxBytes, and the number of sessions.
  int64_t SessionBytes() const;
  size_t SessionCount() const;

 private:
  // Lookups by string_view without building a key string.
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };
  template <class V>
  using KeyMap = std::unordered_map<std::string, V, KeyHash, std::equal_to<>>;
  using ItemStore = KeyMap<std::vector<MemoryItem>>;
  void saveItem(ItemStore& store, std::string_view key, std::string_view content);
  static std::vector<std::string> contentsOf(const ItemStore& store, std::string_view key);

  struct Session {
    std::vector<types::ChatMessage> messages;
    int64_t bytes = 0;
    std::chrono::steady_clock::time_point lastUsed;
    std::list<const std::string*>::iterator lruPos;
  };
  bool expired(const Session& s, std::chrono::steady_clock::time_point now) const;
  // Drops the least recently used sessions while they are idle or the total is over the cap.
  // Caller holds mu exclusively.
  void evictUnlocked(std::chrono::steady_clock::time_point now);

  MemoryOptions options;
  KeyMap<Session> sessions;
  std::list<const std::string*> lru;  // session keys, most recently appended to first
  int64_t sessionBytes = 0;
  ItemStore semantic;
  ItemStore workspace;
  ItemStore project;
  VectorSearchHook vectorHook;
  mutable std::shared_mutex mu;
};

}  // namespace tw::memory
