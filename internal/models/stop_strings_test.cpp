#include "internal/models/stop_strings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/utf8.h"
#include "internal/models/sampler.h"

namespace tw::models {
namespace {

struct Case {
  const char* name;
  std::vector<std::string> stops;
  std::vector<std::string> pieces;
  std::vector<std::string> released;  // what each Push returns
  std::string flushed;
  bool stopped;
};

TEST(StopStringFilterTest, ReleasesWhatCannotBeAStopString) {
  const Case cases[] = {
      {"no stop strings", {}, {"a", "bc"}, {"a", "bc"}, "", false},
      {"empty stop ignored", {""}, {"abc"}, {"abc"}, "", false},
      {"stop split across pieces",
       {"</end>"},
       {"Hello </e", "nd> more", "never"},
       {"Hello ", "", ""},
       "",
       true},
      {"stop inside one piece", {"STOP"}, {"ab STOP cd"}, {"ab "}, "", true},
      {"stop at the very start", {"x"}, {"xyz"}, {""}, "", true},
      {"stop over three pieces", {"abc"}, {"za", "b", "cz"}, {"z", "", ""}, "", true},
      {"false start then release", {"STOP"}, {"ST", "ART"}, {"", "START"}, "", false},
      {"false start inside a piece", {"</s>"}, {"a <", "/b> ok"}, {"a ", "</b> ok"}, "", false},
      {"held tail flushed at the end", {"STOP"}, {"go ST"}, {"go "}, "ST", false},
      {"a restart inside a false start", {"aab"}, {"aa", "ab"}, {"", "a"}, "", true},
      {"the first to complete wins", {"abcd", "bc"}, {"xab", "cd"}, {"x", "a"}, "", true},
      {"the longest of those completing together", {"bc", "abc"}, {"xabc"}, {"x"}, "", true},
      {"one of several", {"###", "\n\nUser:"}, {"Sure.\n", "\nUser: hi"}, {"Sure.", ""}, "", true},
      {"a multi-byte tail is held whole",
       {"\xc3\xa9!"},
       {"caf\xc3\xa9", "?"},
       {"caf", "\xc3\xa9?"},
       "",
       false},
      {"a stop of one emoji",
       {"\xf0\x9f\x98\x80"},
       {"a", "\xf0\x9f\x98\x80", "b"},
       {"a", "", ""},
       "",
       true},
      // A stop string that starts inside a character never splits it.
      {"a stop that starts mid-character", {"\xa9!"}, {"caf\xc3\xa9", "!"}, {"caf", ""}, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StopStringFilter f(c.stops);
    ASSERT_EQ(c.pieces.size(), c.released.size());
    for (size_t i = 0; i < c.pieces.size(); ++i) {
      EXPECT_EQ(f.Push(c.pieces[i]), c.released[i]) << "piece " << i;
    }
    EXPECT_EQ(f.Flush(), c.flushed);
    EXPECT_EQ(f.stopped(), c.stopped);
    EXPECT_EQ(f.Push("more"), c.stopped ? "" : "more");
  }
}

// The reply cut before the stop string that completes first (the longest of those completing on
// the same byte).
std::string CutReference(const std::string& text, const std::vector<std::string>& stops) {
  size_t bestEnd = std::string::npos;
  size_t bestStart = 0;
  for (const std::string& s : stops) {
    if (s.empty()) continue;
    const size_t at = text.find(s);
    if (at == std::string::npos) continue;
    const size_t end = at + s.size();
    if (end < bestEnd || (end == bestEnd && at < bestStart)) {
      bestEnd = end;
      bestStart = at;
    }
  }
  return bestEnd == std::string::npos ? text : text.substr(0, bestStart);
}

// However a reply is split into pieces, the released text is the reply cut before its first
// stop string, and every released text is whole UTF-8.
TEST(StopStringFilterTest, AnySplitGivesTheCutReply) {
  const std::vector<std::string> alphabet = {"a", "b", "c", " ", "\xc3\xa9", "\xe2\x82\xac"};
  const std::vector<std::vector<std::string>> stopSets = {
      {"ab"},
      {"aab", "ba"},
      {"abc", "bc", "c a"},
      {"\xc3\xa9\xc3\xa9", "a\xe2\x82\xac"},
      {"aaaa", "b b", "cab\xc3\xa9"},
  };
  Rng rng(2024);
  int stoppedRuns = 0;
  for (int run = 0; run < 3000; ++run) {
    const std::vector<std::string>& stops = stopSets[static_cast<size_t>(run) % stopSets.size()];
    std::vector<std::string> chars;
    const size_t length = 1 + rng.Next() % 24;
    std::string text;
    for (size_t i = 0; i < length; ++i) {
      chars.push_back(alphabet[rng.Next() % alphabet.size()]);
      text += chars.back();
    }
    StopStringFilter f(stops);
    std::string out;
    std::string piece;
    for (size_t i = 0; i < chars.size(); ++i) {
      piece += chars[i];
      if (i + 1 == chars.size() || rng.Next() % 3 == 0) {
        const std::string released = f.Push(piece);
        ASSERT_TRUE(utf8::Valid(released)) << text;
        out += released;
        piece.clear();
      }
    }
    out += f.Flush();
    ASSERT_EQ(out, CutReference(text, stops)) << "text: " << text;
    stoppedRuns += f.stopped() ? 1 : 0;
  }
  // The runs cover both endings.
  EXPECT_GT(stoppedRuns, 300);
  EXPECT_LT(stoppedRuns, 2700);
}

}  // namespace
}  // namespace tw::models
