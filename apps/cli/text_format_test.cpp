#include "apps/cli/text_format.h"

#include <gtest/gtest.h>

#include <limits>

namespace tw::cli {
namespace {

TEST(TextFormatTest, JoinWordsKeepsEmptyWordsInPlace) {
  EXPECT_EQ(JoinWords({"m", "a", "", "b"}, 1), "a  b");
  EXPECT_EQ(JoinWords({"m", ""}, 1), "");
  EXPECT_EQ(JoinWords({"m"}, 1), "");
  EXPECT_EQ(JoinWords({}, 1), "");
}

TEST(TextFormatTest, Clock12UsesTheTimestampsOwnOffset) {
  struct Case {
    const char* rfc3339;
    const char* want;
  } cases[] = {
      {"2025-03-01T21:41:00+02:00", "9:41PM"},  {"2025-03-01T00:05:59Z", "12:05AM"},
      {"2025-03-01T12:00:00-07:00", "12:00PM"}, {"2025-03-01T09:41:00.5+05:30", "9:41AM"},
      {"0001-01-01T00:00:00Z", "12:00AM"},
  };
  for (const auto& c : cases) {
    auto t = types::Timestamp::Parse(c.rfc3339);
    ASSERT_TRUE(t.has_value()) << c.rfc3339;
    EXPECT_EQ(Clock12(*t), c.want) << c.rfc3339;
  }
}

TEST(TextFormatTest, EscapePathSegmentCannotClimbOut) {
  EXPECT_EQ(EscapePathSegment("tarnwick-llama3"), "tarnwick-llama3");
  EXPECT_EQ(EscapePathSegment("org/model v1.gguf"), "org%2Fmodel%20v1.gguf");
  EXPECT_EQ(EscapePathSegment(".."), "%2E%2E");
  EXPECT_EQ(EscapePathSegment("."), "%2E");
  EXPECT_EQ(EscapePathSegment("?x=1#y"), "%3Fx%3D1%23y");
  EXPECT_EQ(EscapePathSegment(""), "");
}

TEST(TextFormatTest, PullProgressLineTimeLeft) {
  const struct {
    int64_t eta;
    std::string end;
  } cases[] = {
      {0, "  ETA 0s"}, {59, "  ETA 59s"}, {65, "  ETA 1m05s"}, {3600 * 2 + 60 * 7, "  ETA 2h07m"}};
  for (const auto& c : cases)
    EXPECT_TRUE(PullProgressLine(1, 2, 1, c.eta).ends_with(c.end)) << c.eta;
  EXPECT_TRUE(PullProgressLine(1, 2, 1, -1).ends_with("/s"));
}

TEST(TextFormatTest, PullProgressLine) {
  EXPECT_EQ(PullProgressLine(32768, 65536, 1024),
            "Downloading weight shards [============>            ]  50% 32.0 KiB / 64.0 KiB  "
            "1.0 KiB/s");
  EXPECT_EQ(PullProgressLine(100, -1, 0),
            "Downloading weight shards [>                        ]   0% 100 B  0 B/s");
  // At 100 percent the bar is the same as the final line's.
  std::string full = PullProgressLine(10, 10, 10);
  EXPECT_EQ(full.substr(0, kPullDoneLine.size()), kPullDoneLine);

  // 100 only once every byte is there, however close the count comes.
  struct Case {
    int64_t downloaded, total;
    std::string shown;  // the bar and the percentage
  } cases[] = {
      {0, 1000, "[>                        ]   0%"},
      {999, 1000, "[=======================> ]  99%"},
      {1995, 2000, "[=======================> ]  99%"},
      {2000, 2000, "[========================>] 100%"},
      {(int64_t{1} << 60) - 1, int64_t{1} << 60, "[=======================> ]  99%"},
      {int64_t{1} << 60, int64_t{1} << 60, "[========================>] 100%"},
      {5, 0, "[>                        ]   0%"},
  };
  for (const auto& c : cases) {
    std::string line = PullProgressLine(c.downloaded, c.total, 0);
    EXPECT_EQ(line.substr(26, c.shown.size()), c.shown) << c.downloaded << " of " << c.total;
  }

  // A rate from byte counts a server reported, over a moment: held within a byte count.
  const struct {
    double rate;
    std::string shown;
  } rates[] = {
      {1e22, "1 B  8367351.3 TiB/s"},
      {std::numeric_limits<double>::infinity(), "1 B  8367351.3 TiB/s"},
      {std::numeric_limits<double>::quiet_NaN(), "1 B  0 B/s"},
      {-5, "1 B  0 B/s"},
  };
  for (const auto& r : rates) {
    EXPECT_TRUE(PullProgressLine(1, -1, r.rate).ends_with(r.shown)) << r.rate;
  }
}

TEST(TextFormatTest, RedrawPacerAllowsOneRedrawPerInterval) {
  using namespace std::chrono_literals;
  RedrawPacer pacer(100ms);
  const RedrawPacer::Clock::time_point t0{};
  struct Step {
    std::chrono::milliseconds at;
    bool due;
  } steps[] = {{0ms, true},    {1ms, false},   {99ms, false}, {100ms, true},
               {150ms, false}, {199ms, false}, {260ms, true}, {261ms, false}};
  for (const auto& s : steps) EXPECT_EQ(pacer.Due(t0 + s.at), s.due) << s.at.count() << " ms";
}

TEST(TextFormatTest, SseParserSplitsEventsAcrossPieces) {
  std::vector<std::string> events;
  SseParser p([&](const std::string& d) { events.push_back(d); });
  p.Feed("data: {\"a\":1}\n");
  p.Feed("\ndata: {\"b\"");
  p.Feed(":2}\r\n\r\n: comment\nevent: x\ndata:one\ndata: two\n\n");
  p.Feed("data: tail");
  EXPECT_EQ(events, (std::vector<std::string>{"{\"a\":1}", "{\"b\":2}", "one\ntwo"}));
  p.Finish();
  EXPECT_EQ(events.back(), "tail");
  EXPECT_EQ(events.size(), 4u);
}

}  // namespace
}  // namespace tw::cli
