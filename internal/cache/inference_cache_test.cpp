/*
 * Exercises the response cache through its public calls, from the hashed key up to use by several
 * threads. Get counts a hit and so changes what a later check sees, while Peek reads the counter
 * without moving it; the order of calls inside a test therefore matters. Each test builds its own
 * cache, so no entries carry over. The capacity tests rest on the rule that a Put meeting a full
 * map empties it before storing.
 */
#include "internal/cache/inference_cache.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace tw::cache {
namespace {

TEST(ComputeHash, IsSha256OfModelColonPromptInLowerHex) {
  struct Case {
    std::string model, prompt, want;
  };
  // Reference digests computed with sha256sum over the joined bytes.
  const Case cases[] = {
      {"", "", "e7ac0786668e0ff0f02b62bd04f45ff636fd82db63b1104601c975dc005f3a67"},   // ":"
      {"m", "", "007447172f740167bf68979a2d60bc2320ea52d0c211a47a9c9d72c5a2b1987e"},  // "m:"
      {"tarnwick-llama3", "hello",
       "a95d5b18292a0d7e2748f96e568767fea80e6c2eb8b1270e067083d4c223d311"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(computeHash(c.model, c.prompt), c.want) << c.model << " / " << c.prompt;
  }
}

TEST(ComputeHash, PartsAreNotSeparatedUnambiguously) {
  EXPECT_EQ(computeHash("a:b", "c"), computeHash("a", "b:c"));
  // Without a colon in the parts the split still counts: the hashed bytes are "a:bc" and "ab:c".
  EXPECT_NE(computeHash("a", "bc"), computeHash("ab", "c"));

  InferenceCache cache(10);
  cache.Put("a:b", "c", "first");
  EXPECT_EQ(cache.Get("a", "b:c"), "first");
}

TEST(InferenceCache, MissChangesNothingAndHitsCount) {
  InferenceCache cache(10);
  EXPECT_EQ(cache.Get("m", "p"), std::nullopt);
  EXPECT_EQ(cache.Size(), 0u);

  cache.Put("m", "p", "reply");
  EXPECT_EQ(cache.Peek("m", "p")->Hits, 1);
  EXPECT_EQ(cache.Get("m", "other"), std::nullopt);
  EXPECT_EQ(cache.Get("other", "p"), std::nullopt);
  EXPECT_EQ(cache.Peek("m", "p")->Hits, 1);

  EXPECT_EQ(cache.Get("m", "p"), "reply");
  EXPECT_EQ(cache.Get("m", "p"), "reply");
  // 1 from the Put plus two successful Gets; the misses and Peeks before this added nothing.
  EXPECT_EQ(cache.Peek("m", "p")->Hits, 3);
  EXPECT_EQ(cache.Size(), 1u);
}

TEST(InferenceCache, PutReplacesTextAndResetsHits) {
  InferenceCache cache(10);
  cache.Put("m", "p", "old");
  ASSERT_EQ(cache.Get("m", "p"), "old");
  ASSERT_EQ(cache.Peek("m", "p")->Hits, 2);

  cache.Put("m", "p", "new");
  auto entry = cache.Peek("m", "p");
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->Response, "new");
  EXPECT_EQ(entry->Hits, 1);
  EXPECT_EQ(cache.Size(), 1u);
}

TEST(InferenceCache, EmptyPromptIsAValidKeyPart) {
  InferenceCache cache(10);
  cache.Put("m", "", "for empty prompt");
  EXPECT_EQ(cache.Get("m", ""), "for empty prompt");
  // Swapping the parts moves the colon: ":m" is a different key from "m:".
  EXPECT_EQ(cache.Get("", "m"), std::nullopt);
}

// The server's capacity: 1999 entries plus a new key make 2000; the next Put of any key, present
// or not, empties the map and keeps only the entry it stores.
TEST(InferenceCache, ResetAtCapacityKeepsOnlyTheTriggeringEntry) {
  struct Case {
    const char* name;
    std::string prompt;  // the Put that meets a full map
    bool presentBefore;
  };
  const Case cases[] = {
      {"new key", "fresh", false},
      {"present key", "p0", true},
      {"last key stored", "p1999", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InferenceCache cache(2000);
    for (int i = 0; i < 1999; ++i) cache.Put("m", "p" + std::to_string(i), "r");
    ASSERT_EQ(cache.Size(), 1999u);
    // This Put finds 1999 entries, below the capacity, so it adds the last one without emptying
    // the map.
    cache.Put("m", "p1999", "r");
    ASSERT_EQ(cache.Size(), 2000u);
    ASSERT_EQ(cache.Get("m", c.prompt).has_value(), c.presentBefore);

    cache.Put("m", c.prompt, "kept");
    EXPECT_EQ(cache.Size(), 1u);
    EXPECT_EQ(cache.Get("m", c.prompt), "kept");
    // 1 at insertion plus the Get just above; the Get made before the Put left no trace.
    EXPECT_EQ(cache.Peek("m", c.prompt)->Hits, 2);
    for (const char* other : {"p0", "p1998", "p1999"}) {
      // Skips the key just stored, which is the one entry that must survive.
      if (c.prompt != other) {
        EXPECT_EQ(cache.Get("m", other), std::nullopt) << other;
      }
    }
  }
}

TEST(InferenceCache, SmallCapacities) {
  InferenceCache one(1);
  one.Put("m", "a", "A");
  one.Put("m", "b", "B");  // the map held 1 >= 1 entries: emptied first
  EXPECT_EQ(one.Size(), 1u);
  EXPECT_EQ(one.Get("m", "a"), std::nullopt);
  EXPECT_EQ(one.Get("m", "b"), "B");

  InferenceCache zero(0);
  // With capacity 0 even an empty map counts as full (0 >= 0), yet the entry is still stored, so
  // the size settles at 1 rather than 0.
  zero.Put("m", "a", "A");
  EXPECT_EQ(zero.Get("m", "a"), "A");
  zero.Put("m", "b", "B");
  EXPECT_EQ(zero.Size(), 1u);
}

TEST(InferenceCache, ClearEmpties) {
  InferenceCache cache(10);
  cache.Put("m", "a", "A");
  cache.Put("m", "b", "B");
  cache.Clear();
  EXPECT_EQ(cache.Size(), 0u);
  EXPECT_EQ(cache.Get("m", "a"), std::nullopt);
  // A cleared cache must still accept entries, and the new text shows that the old reply is gone.
  cache.Put("m", "a", "A2");
  EXPECT_EQ(cache.Get("m", "a"), "A2");
}

// Concurrent Get/Put on shared keys: every hit returns a whole stored reply and the map never
// exceeds its capacity (run under the sanitizer build to catch races).
TEST(InferenceCache, ConcurrentUse) {
  InferenceCache cache(50);
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&cache, t] {
      for (int i = 0; i < 2000; ++i) {
        // 80 distinct prompts against a capacity of 50 make the map fill up and be emptied while
        // other threads read it.
        std::string prompt = "p" + std::to_string(i % 80);
        if ((i + t) % 3 == 0) {
          // The reply is derived from the prompt, so a hit can be checked whichever thread stored
          // it.
          cache.Put("m", prompt, "reply-" + prompt);
        } else if (auto got = cache.Get("m", prompt)) {
          EXPECT_EQ(*got, "reply-" + prompt);
        }
      }
    });
  }
  // Destroying the jthreads joins them, so the size is read only after all work has ended.
  threads.clear();
  EXPECT_LE(cache.Size(), 50u);
}

}  // namespace
}  // namespace tw::cache
