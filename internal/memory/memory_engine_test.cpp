/*
 * Checks the trimming function by itself first, then the engine that applies it on each append:
 * byte cap, idle expiry, the search hook, the item stores, JSON output and concurrent use.
 * Messages are built from one repeated letter, so a retained conversation can be compared as a
 * short string such as "abcd". An estimate is Content bytes divided by 4, rounded down, which is
 * where most sizes in the cases come from. Time-dependent tests pass in a clock they move by hand,
 * so nothing sleeps.
 */
#include "internal/memory/memory_engine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/ids.h"
#include "pkg/types/json_records.h"

namespace tw::memory {
namespace {

using types::ChatMessage;

// A message whose Content is `bytes` bytes long and identifiable by `tag`.
ChatMessage Msg(std::string role, size_t bytes, char tag) {
  // Name is empty and there are no images, so only the role and the repeated tag vary between
  // messages.
  return ChatMessage{std::move(role), std::string(bytes, tag), "", std::nullopt};
}

// Gives one character per message, in order, so a single comparison shows both which messages
// stayed and their sequence. A message with empty Content appears as '-' and is not lost from the
// count.
std::string Tags(const std::vector<ChatMessage>& messages) {
  std::string out;
  for (const auto& m : messages) out += m.Content.empty() ? '-' : m.Content.front();
  return out;
}

TEST(TrimConversationToBudget, Boundaries) {
  struct Case {
    const char* name;
    std::vector<ChatMessage> messages;
    std::string want;  // tags of the retained messages, in order
  };
  const int64_t budget = kConversationTokenBudget;
  // Each case has four or five messages, around the limit below which nothing is trimmed. 10000
  // bytes are 2500 tokens, so two such messages make 5000 and pass the budget of 4096. Rounding is
  // per message: 387 and 16003 bytes give 96 + 4000 = 4096, although their joint 16390 bytes would
  // give 4097. With "System" the walk reaches 3996 + 3 = 3999, and the oldest message's 100 tokens
  // make 4099, so it goes. A system message of 20000 bytes uses 5000 tokens before the walk
  // starts, so even the newest message is dropped.
  const Case cases[] = {
      {"four huge messages are never trimmed",
       {Msg("user", 10000, 'a'), Msg("assistant", 10000, 'b'), Msg("user", 10000, 'c'),
        Msg("assistant", 10000, 'd')},
       "abcd"},
      {"fifth huge message keeps only the newest",
       {Msg("user", 10000, 'a'), Msg("assistant", 10000, 'b'), Msg("user", 10000, 'c'),
        Msg("assistant", 10000, 'd'), Msg("user", 10000, 'e')},
       "e"},
      {"everything fits",
       {Msg("user", 10, 'a'), Msg("user", 10, 'b'), Msg("user", 10, 'c'), Msg("user", 10, 'd'),
        Msg("user", 10, 'e')},
       "abcde"},
      // 4000 + 96 = 4096 exactly: the message reaching it stays, the next (1 token) goes.
      {"total exactly at the budget is kept",
       {Msg("user", 40, 'a'), Msg("user", 40, 'b'), Msg("user", 4, 'c'), Msg("user", 384, 'd'),
        Msg("user", 16000, 'e')},
       "de"},
      {"one token over drops it and everything older",
       {Msg("user", 4, 'a'), Msg("user", 4, 'b'), Msg("user", 4, 'c'), Msg("user", 388, 'd'),
        Msg("user", 16000, 'e')},
       "e"},
      {"estimates round down (387 bytes are 96 tokens)",
       {Msg("user", 40, 'a'), Msg("user", 40, 'b'), Msg("user", 4, 'c'), Msg("user", 387, 'd'),
        Msg("user", 16003, 'e')},
       "de"},
      // System 100 tokens, then 3996 fit exactly.
      {"system message stays in front",
       {Msg("system", 400, 's'), Msg("user", 4, 'a'), Msg("user", 4, 'b'), Msg("user", 4, 'c'),
        Msg("user", 15984, 'e')},
       "se"},
      {"system message kept when everything fits",
       {Msg("system", 400, 's'), Msg("user", 4, 'a'), Msg("user", 4, 'b'), Msg("user", 4, 'c'),
        Msg("user", 4, 'e')},
       "sabce"},
      {"newest over budget alone leaves only the system message",
       {Msg("system", 400, 's'), Msg("user", 4, 'a'), Msg("user", 4, 'b'), Msg("user", 4, 'c'),
        Msg("user", 16388, 'e')},
       "s"},
      {"newest over budget alone and no system message leaves nothing",
       {Msg("user", 4, 'a'), Msg("user", 4, 'b'), Msg("user", 4, 'c'), Msg("user", 4, 'd'),
        Msg("user", 16388, 'e')},
       ""},
      {"role System with capital S is an ordinary message",
       {Msg("System", 400, 's'), Msg("user", 4, 'a'), Msg("user", 4, 'b'), Msg("user", 4, 'c'),
        Msg("user", 15984, 'e')},
       "abce"},
      {"an oversized system message still stays, alone",
       {Msg("system", 20000, 's'), Msg("user", 4, 'a'), Msg("user", 4, 'b'), Msg("user", 4, 'c'),
        Msg("user", 4, 'e')},
       "s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Tags(trimConversationToBudget(c.messages, budget)), c.want) << c.name;
  }
}

// Role, Name and Images are made far larger than the budget; if any of them were counted, no
// message would fit.
TEST(TrimConversationToBudget, OnlyContentCounts) {
  std::vector<ChatMessage> messages;
  for (char tag : std::string("abcde")) {
    ChatMessage m = Msg(std::string(5000, 'r'), 4, tag);  // huge role, 1-token content
    m.Name = std::string(5000, 'n');
    m.Images = std::vector<std::string>{std::string(50000, 'i')};
    messages.push_back(std::move(m));
  }
  // Five messages of one token each: a budget of 5 is met exactly, while 4 loses the oldest.
  EXPECT_EQ(Tags(trimConversationToBudget(messages, 5)), "abcde");
  EXPECT_EQ(Tags(trimConversationToBudget(messages, 4)), "bcde");
}

TEST(MemoryEngine, AppendTrimsEachSessionSeparately) {
  MemoryEngine mem;
  // 4 * 2500 tokens is over the budget, but four messages are below the trimming minimum and each
  // is under the budget by itself.
  for (char tag : std::string("abcd")) mem.AppendConversation("s1", Msg("user", 10000, tag));
  mem.AppendConversation("s2", Msg("user", 10, 'x'));
  EXPECT_EQ(Tags(mem.RetrieveContext("s1", "", "").Conversation), "abcd");

  // The fifth message makes the session long enough to trim: 'e' takes 2500 tokens and adding 'd'
  // would reach 5000.
  mem.AppendConversation("s1", Msg("assistant", 10000, 'e'));
  EXPECT_EQ(Tags(mem.RetrieveContext("s1", "", "").Conversation), "e");
  EXPECT_EQ(Tags(mem.RetrieveContext("s2", "", "").Conversation), "x");

  // The trimmed session keeps growing from what remains.
  mem.AppendConversation("s1", Msg("user", 4, 'f'));
  auto conv = mem.RetrieveContext("s1", "", "").Conversation;
  ASSERT_EQ(Tags(conv), "ef");
  EXPECT_EQ(conv[0].Role, "assistant");
  EXPECT_EQ(conv[1].Role, "user");
}

// A clock the test moves by hand.
struct ManualClock {
  // Starts well above zero and moves only when a test adds to it.
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
  // The returned function reads this object through its pointer, so later changes to `now` reach
  // every engine holding it. The clock must outlive those engines and stay where it is.
  std::function<std::chrono::steady_clock::time_point()> Fn() {
    return [this] { return now; };
  }
};

TEST(MemoryEngine, OversizedMessageKeepsOnlyTheBudgetsWorthOfItsTail) {
  // 4096 tokens of 4 bytes are 16384 bytes, the longest text an oversized message may keep.
  constexpr size_t kBudgetBytes = kConversationTokenBudget * 4;
  struct Case {
    std::string name;
    std::string content;
    std::string want;
  };
  const std::string tail(kBudgetBytes, 'z');
  // "é" is two bytes; a cut inside it moves forward to the next whole character.
  std::string accented;
  // 8202 characters of two bytes make 16404 bytes, 20 more than may stay.
  for (size_t i = 0; i < kBudgetBytes / 2 + 10; ++i) accented += "\xc3\xa9";
  // The cut is triggered by the estimate, not by the byte count. Three extra bytes give 16387 / 4
  // = 4096, which is within the budget, so all of them stay; a fourth gives 4097 and the text is
  // cut back to its last 16384 bytes.
  const std::vector<Case> cases = {
      {"exactly the budget stays whole", tail, tail},
      {"16 MiB keeps its last 16 KiB", std::string(16 << 20, 'a') + tail, tail},
      {"three bytes over is still 4096 tokens", "abc" + tail, "abc" + tail},
      {"one token over", "abcd" + tail, tail},
      {"cut on a character boundary", accented, accented.substr(accented.size() - kBudgetBytes)},
      {"odd cut moves forward", "x" + accented, accented.substr(accented.size() - kBudgetBytes)},
  };
  for (const auto& c : cases) {
    MemoryEngine mem;
    mem.AppendConversation("s", ChatMessage{"user", c.content, "", std::nullopt});
    auto conv = mem.RetrieveContext("s", "", "").Conversation;
    ASSERT_EQ(conv.size(), 1u) << c.name;
    EXPECT_EQ(conv[0].Content.size(), c.want.size()) << c.name;
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both long strings on failure.
    EXPECT_TRUE(conv[0].Content == c.want) << c.name;
  }
}

// Sessions are evicted whole, least recently appended to first, once the total passes the cap.
TEST(MemoryEngine, ByteCapEvictsLeastRecentlyUsedSessions) {
  MemoryEngine probe;
  probe.AppendConversation("s0", Msg("user", 1000, 'a'));
  // Measured, not written as a number, because the overhead per message includes
  // sizeof(ChatMessage), which depends on the platform.
  const int64_t perSession = probe.SessionBytes();  // one 1000-byte message, two-letter key

  // Room for three such sessions and a short message more, not for a fourth session.
  const int64_t cap = 3 * perSession + 500;
  // The 500 spare bytes take in the short message added to s1 below, but not another 1000-byte
  // session.
  MemoryEngine mem(nullptr, {.maxBytes = cap});
  for (const char* id : {"s1", "s2", "s3"}) mem.AppendConversation(id, Msg("user", 1000, 'a'));
  EXPECT_EQ(mem.SessionCount(), 3u);
  EXPECT_EQ(mem.SessionBytes(), 3 * perSession);

  // s1 becomes the most recent one; s4 then pushes out s2, the least recently used.
  mem.AppendConversation("s1", Msg("assistant", 10, 'b'));
  mem.AppendConversation("s4", Msg("user", 1000, 'c'));
  // Retrieval does not change the eviction order, so these checks cannot affect which session goes
  // next.
  EXPECT_EQ(Tags(mem.RetrieveContext("s1", "", "").Conversation), "ab");
  EXPECT_TRUE(mem.RetrieveContext("s2", "", "").Conversation.empty());
  EXPECT_EQ(Tags(mem.RetrieveContext("s3", "", "").Conversation), "a");
  EXPECT_EQ(Tags(mem.RetrieveContext("s4", "", "").Conversation), "c");
  EXPECT_LE(mem.SessionBytes(), cap);

  // Many new sessions with huge prompts stay within the cap.
  for (int i = 0; i < 200; ++i) {
    // Each message is cut to 16384 bytes, which is still more than this cap. Eviction therefore
    // runs until the list is empty and also removes the session just appended to.
    mem.AppendConversation("flood-" + std::to_string(i), Msg("user", 1 << 20, 'f'));
    ASSERT_LE(mem.SessionBytes(), cap) << i;
  }
  EXPECT_LE(mem.SessionCount(), 3u);
}

// Each session holds 6 * 50 = 300 tokens, so none is trimmed, and all texts together are 120000
// bytes, far below the default cap of 64 MiB.
TEST(MemoryEngine, LargeDefaultCapHoldsNormalSessions) {
  MemoryEngine mem;
  for (int i = 0; i < 100; ++i) {
    for (int k = 0; k < 6; ++k) mem.AppendConversation(std::to_string(i), Msg("user", 200, 'a'));
  }
  EXPECT_EQ(mem.SessionCount(), 100u);
  EXPECT_EQ(mem.RetrieveContext("0", "", "").Conversation.size(), 6u);
}

// Times run from the first append: "old" is written at 0 s and "young" at 30 s, with checks at 59
// s and 60 s. Expiry includes the limit itself, so 60 s idle is already expired.
TEST(MemoryEngine, IdleSessionsExpire) {
  ManualClock clock;
  MemoryEngine mem(nullptr, {.idleTimeout = std::chrono::seconds(60), .clock = clock.Fn()});
  mem.AppendConversation("old", Msg("user", 10, 'o'));
  clock.now += std::chrono::seconds(30);
  mem.AppendConversation("young", Msg("user", 10, 'y'));
  clock.now += std::chrono::seconds(29);
  EXPECT_EQ(Tags(mem.RetrieveContext("old", "", "").Conversation), "o");

  clock.now += std::chrono::seconds(1);  // "old" idle for exactly 60 s
  EXPECT_TRUE(mem.RetrieveContext("old", "", "").Conversation.empty());
  // Idle for only 30 s at this point.
  EXPECT_EQ(Tags(mem.RetrieveContext("young", "", "").Conversation), "y");
  EXPECT_EQ(mem.SessionCount(), 2u);  // swept by the next append
  // Moves "young" to the front of the order, which leaves "old" at the back, where eviction looks
  // first.
  mem.AppendConversation("young", Msg("assistant", 10, 'z'));
  EXPECT_EQ(mem.SessionCount(), 1u);

  // An expired session that is appended to again starts afresh.
  mem.AppendConversation("old", Msg("user", 10, 'n'));
  // The result is "n" and not "on": the earlier message went with the old session.
  EXPECT_EQ(Tags(mem.RetrieveContext("old", "", "").Conversation), "n");

  // A zero timeout never expires anything.
  MemoryEngine forever(nullptr, {.idleTimeout = std::chrono::seconds(0), .clock = clock.Fn()});
  forever.AppendConversation("s", Msg("user", 10, 'k'));
  clock.now += std::chrono::hours(24 * 365);
  EXPECT_EQ(Tags(forever.RetrieveContext("s", "", "").Conversation), "k");
}

// An empty session ID stores nothing, and retrieval with it skips the hook as well; the counter
// proves that the hook was not called and its "hit" merely dropped.
TEST(MemoryEngine, EmptySessionIDIsIgnored) {
  int hookCalls = 0;
  MemoryEngine mem([&](std::string_view, int) -> Result<std::vector<std::string>> {
    ++hookCalls;
    return std::vector<std::string>{"hit"};
  });
  mem.AppendConversation("", Msg("user", 10, 'a'));
  auto ctx = mem.RetrieveContext("", "", "");
  EXPECT_TRUE(ctx.Conversation.empty());
  EXPECT_TRUE(ctx.Semantic.empty());
  EXPECT_EQ(hookCalls, 0);
}

TEST(MemoryEngine, RetrieveWithoutHook) {
  MemoryEngine mem;
  mem.AppendConversation("s", Msg("user", 10, 'a'));
  mem.SaveSemanticMemory("s", "semantic item");  // stored, but retrieval reads only the hook
  mem.SaveWorkspaceMemory("ws", "w1");
  mem.SaveWorkspaceMemory("ws", "w2");
  mem.SaveWorkspaceMemory("other", "w3");
  mem.SaveProjectMemory("pr", "p1");
  // Uses the workspace's key in the project store to show that equal keys in different stores do
  // not mix.
  mem.SaveProjectMemory("ws", "project under the workspace's key");

  auto ctx = mem.RetrieveContext("s", "ws", "pr");
  EXPECT_EQ(Tags(ctx.Conversation), "a");
  EXPECT_TRUE(ctx.Semantic.empty());
  // Items come back in the order they were saved.
  EXPECT_EQ(ctx.Workspace, (std::vector<std::string>{"w1", "w2"}));
  EXPECT_EQ(ctx.Project, (std::vector<std::string>{"p1"}));

  // Unknown keys give empty lists, not errors. The empty project ID is looked up like any other
  // key and has no items here.
  auto none = mem.RetrieveContext("unknown", "nope", "");
  EXPECT_TRUE(none.Conversation.empty());
  EXPECT_TRUE(none.Workspace.empty());
  EXPECT_TRUE(none.Project.empty());

  // The caller's lists are copies.
  ctx.Conversation.clear();
  ctx.Workspace.clear();
  EXPECT_EQ(Tags(mem.RetrieveContext("s", "", "").Conversation), "a");
  // An empty session ID only leaves out the conversation and the search; workspace items are still
  // returned.
  EXPECT_EQ(mem.RetrieveContext("", "ws", "").Workspace.size(), 2u);
}

// A hook that returns an error and one that throws must look the same to the caller: an empty
// semantic list, with the rest of the context intact.
TEST(MemoryEngine, RetrieveWithHook) {
  struct Case {
    const char* name;
    std::string session;
    int fail;  // 0: answers, 1: returns an error, 2: throws
    std::vector<std::string> wantSemantic;
    int wantCalls;
  };
  const Case cases[] = {
      {"results used", "sess-1", 0, {"r1", "r2"}, 1},
      {"hook error gives an empty list", "sess-1", 1, {}, 1},
      {"throwing hook gives an empty list", "sess-1", 2, {}, 1},
      {"no session, no search", "", 0, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, int>> calls;
    MemoryEngine mem([&](std::string_view query, int count) -> Result<std::vector<std::string>> {
      // The query is copied because a string_view only refers to the caller's text, while `calls`
      // is read after the hook has returned.
      calls.emplace_back(std::string(query), count);
      if (c.fail == 1) return Fail("index unavailable");
      if (c.fail == 2) throw std::runtime_error("index crashed");
      return std::vector<std::string>{"r1", "r2"};
    });
    mem.SaveWorkspaceMemory("ws", "w1");
    auto ctx = mem.RetrieveContext(c.session, "ws", "");
    EXPECT_EQ(ctx.Semantic, c.wantSemantic);
    // Checked in every case, since the workspace list is filled after the hook runs and must
    // survive its failure.
    EXPECT_EQ(ctx.Workspace, (std::vector<std::string>{"w1"}));
    // Stops the test before calls[0] is read from an empty list.
    ASSERT_EQ(static_cast<int>(calls.size()), c.wantCalls);
    if (c.wantCalls == 1) {
      EXPECT_EQ(calls[0].first, c.session);
      // The literal 3 pins the number asked of the hook, so a change to kSemanticResultCount fails
      // here.
      EXPECT_EQ(calls[0].second, 3);
    }
  }
}

// Pins key order, the escaping of '<' and the omission of empty metadata. The half second must
// come back as ".5", without padding zeros.
TEST(MemoryItem, JSONForm) {
  MemoryItem item{"mem-1", "ws", "a<b", {}, *types::Timestamp::Parse("2025-03-01T14:05:09.5Z")};
  EXPECT_EQ(
      types::ToJSON(item).value(),
      R"({"id":"mem-1","scope":"ws","content":"a\u003cb","created_at":"2025-03-01T14:05:09.5Z"})");
  // Given as z then a, but written as a then z, because std::map keeps its keys sorted.
  item.Metadata = {{"z", "1"}, {"a", "2"}};
  EXPECT_EQ(types::ToJSON(item).value(),
            R"({"id":"mem-1","scope":"ws","content":"a\u003cb","metadata":{"a":"2","z":"1"},)"
            R"("created_at":"2025-03-01T14:05:09.5Z"})");
}

// Concurrent appends to one session never lose the trimming invariant; run under the sanitizer
// build to catch races between appends and retrievals.
TEST(MemoryEngine, ConcurrentAppendAndRetrieve) {
  MemoryEngine mem;
  // Declared after `mem`, so the threads are destroyed, and thereby joined, before the engine they
  // use.
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&mem, t] {
      for (int i = 0; i < 300; ++i) {
        // Every message is 400 bytes, or 100 tokens, whichever thread writes it, so the final
        // count does not depend on how the appends interleave.
        mem.AppendConversation("shared", Msg(t % 2 ? "user" : "assistant", 400, 'a' + t));
        if (i % 10 == 0) {
          auto conv = mem.RetrieveContext("shared", "", "").Conversation;
          int64_t total = 0;
          for (const auto& m : conv) total += EstimateTokens(m.Content);
          // Holds at each moment a reader can see, because append, trim and store happen under one
          // exclusive lock. Sessions of fewer than five messages stay within it too, at 400 tokens
          // or less.
          EXPECT_LE(total, kConversationTokenBudget);
        }
      }
    });
  }
  // Destroying the jthreads joins them, so all 1200 appends are done before the last check. 40
  // messages are 4000 tokens, and one more would make 4100.
  threads.clear();
  // 100 tokens each: exactly 40 messages fit.
  EXPECT_EQ(mem.RetrieveContext("shared", "", "").Conversation.size(), 40u);
}

}  // namespace
}  // namespace tw::memory
