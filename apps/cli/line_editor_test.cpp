#include "apps/cli/line_editor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tw::cli {
namespace {

struct Typed {
  Outcome outcome = Outcome::kEditing;
  std::string line;
  size_t cursor = 0;
};

// Types `pieces` (each one terminal read) into a fresh line; stops at the first key that ends it.
Typed type(const std::vector<std::string>& pieces,
           const std::vector<std::string>* history = nullptr) {
  KeyDecoder keys;
  LineBuffer buf(history);
  for (const auto& piece : pieces) {
    for (const KeyPress& k : keys.Feed(piece)) {
      const Outcome o = buf.Apply(k);
      if (o != Outcome::kEditing) return {o, buf.Line(), buf.Cursor()};
    }
  }
  return {Outcome::kEditing, buf.Line(), buf.Cursor()};
}

TEST(LineEditorTest, EditingKeys) {
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    Outcome outcome;
    std::string line;
    size_t cursor;
  } cases[] = {
      {"plain text", {"hello"}, Outcome::kEditing, "hello", 5},
      {"enter accepts", {"hi\r"}, Outcome::kAccepted, "hi", 2},
      {"backspace", {"abc\x7f"}, Outcome::kEditing, "ab", 2},
      {"left then insert", {"ac\x1b[Db"}, Outcome::kEditing, "abc", 2},
      {"arrow split across reads", {"ac\x1b", "[", "Db"}, Outcome::kEditing, "abc", 2},
      {"home and end",
       {"bc\x01"
        "a\x05"
        "d"},
       Outcome::kEditing,
       "abcd",
       4},
      {"home as an escape sequence", {"bc\x1b[Ha"}, Outcome::kEditing, "abc", 1},
      {"delete under the cursor", {"abc\x1b[H\x1b[3~"}, Outcome::kEditing, "bc", 0},
      {"cut to end", {"abcdef\x1b[D\x1b[D\x1b[D\x0b"}, Outcome::kEditing, "abc", 3},
      {"cut to start", {"abcdef\x1b[D\x1b[D\x15"}, Outcome::kEditing, "ef", 0},
      {"cut word", {"one two  \x17"}, Outcome::kEditing, "one ", 4},
      {"utf-8 moves by character", {"h\xc3\xa9\x1b[D\x7f"}, Outcome::kEditing, "\xc3\xa9", 0},
      {"utf-8 split across reads", {"\xe2\x82", "\xac!"}, Outcome::kEditing, "\xe2\x82\xac!", 4},
      {"backspace removes a whole character", {"x\xe2\x82\xac\x7f"}, Outcome::kEditing, "x", 1},
      {"ctrl-c abandons", {"abc\x03"}, Outcome::kInterrupted, "abc", 3},
      {"ctrl-d on an empty line ends input", {"\x04"}, Outcome::kEndOfInput, "", 0},
      {"ctrl-d elsewhere deletes", {"ab\x01\x04"}, Outcome::kEditing, "b", 0},
      {"other controls are ignored", {"a\x07\x1b[5~b"}, Outcome::kEditing, "ab", 2},
      {"newline also accepts", {"x\n"}, Outcome::kAccepted, "x", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Typed t = type(c.pieces);
    EXPECT_EQ(t.outcome, c.outcome);
    EXPECT_EQ(t.line, c.line);
    EXPECT_EQ(t.cursor, c.cursor);
  }
}

TEST(LineEditorTest, HistoryWalksBackAndReturnsToTheDraft) {
  const std::vector<std::string> history = {"first", "second"};
  EXPECT_EQ(type({"\x1b[A"}, &history).line, "second");
  EXPECT_EQ(type({"\x1b[A\x1b[A"}, &history).line, "first");
  EXPECT_EQ(type({"\x1b[A\x1b[A\x1b[A"}, &history).line, "first") << "stops at the oldest";
  EXPECT_EQ(type({"draft\x1b[A\x1b[B"}, &history).line, "draft");
  EXPECT_EQ(type({"\x10\x10\x0e"}, &history).line, "second") << "Ctrl-P, Ctrl-P, Ctrl-N";
  EXPECT_EQ(type({"\x1b[A!"}, &history).line, "second!");
  EXPECT_EQ(type({"\x1b[A"}).line, "") << "no history";
}

TEST(LineEditorTest, DisplayWidthCountsCharacters) {
  EXPECT_EQ(DisplayWidth(">>> "), 4u);
  EXPECT_EQ(DisplayWidth("h\xc3\xa9\xe2\x82\xac"), 3u);
  EXPECT_EQ(DisplayWidth("a\x1b"), 1u);
}

}  // namespace
}  // namespace tw::cli
