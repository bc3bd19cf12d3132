#include "internal/auth/audit_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/auth/authenticator.h"
#include "tests/support/temp_dir.h"

namespace tw::auth {
namespace {

using namespace std::chrono_literals;

// Records every batch a sink receives.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> batches;
  AuditWriter::Sink Sink() {
    return [this](std::string_view lines) {
      std::lock_guard lock(mu);
      batches.emplace_back(lines);
    };
  }
  std::string All() {
    std::lock_guard lock(mu);
    std::string all;
    for (const auto& b : batches) all += b;
    return all;
  }
};

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A batch window far longer than any test, gathering even when idle: only Flush, a full batch or
// destruction can end it.
constexpr AuditWriterOptions kNeverDue{.maxDelay = std::chrono::hours(1), .commitWhenIdle = false};

// A sink that hands each batch to the test as it arrives, and can hold the writer inside the
// first one until the test lets it go.
struct Gated {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> batches;
  bool holdFirst = false;
  bool released = false;
  AuditWriter::Sink Sink() {
    return [this](std::string_view lines) {
      std::unique_lock lock(mu);
      batches.emplace_back(lines);
      cv.notify_all();
      if (batches.size() == 1 && holdFirst) cv.wait(lock, [&] { return released; });
    };
  }
  // Waits (bounded) until `n` batches have arrived.
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return batches.size() >= n; });
  }
  void Release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
};

// An idle writer commits a line at once, without waiting for the batch window (an hour here).
TEST(AuditWriterTest, LineFindingTheWriterIdleIsCommittedAtOnce) {
  Gated file;
  AuditWriter writer({}, file.Sink(), {.maxDelay = std::chrono::hours(1)});
  writer.Append("", "one\n");
  ASSERT_TRUE(file.WaitFor(1)) << "the line waited for the batch window";
  // Once the batch is done (a line arriving during the write would mean load).
  for (int i = 0; i < 1000 && writer.Batches() < 1; ++i) std::this_thread::sleep_for(1ms);
  writer.Append("", "two\n");
  ASSERT_TRUE(file.WaitFor(2)) << "the second line waited for the batch window";
  std::lock_guard lock(file.mu);
  EXPECT_EQ(file.batches, (std::vector<std::string>{"one\n", "two\n"}));
}

// Lines that arrive while a batch is being written mean load: the next batch gathers for the
// window instead of going at once. Once a batch finds nothing behind it, the writer commits at
// once again.
TEST(AuditWriterTest, UnderLoadTheNextBatchGathersThenIdleCommitsAtOnceAgain) {
  Gated file;
  file.holdFirst = true;
  AuditWriter writer({}, file.Sink(), {.maxDelay = std::chrono::hours(1)});
  writer.Append("", "first\n");
  ASSERT_TRUE(file.WaitFor(1));
  writer.Append("", "a\n");
  writer.Append("", "b\n");
  file.Release();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(writer.Batches(), 1u) << "lines behind a write went out without gathering";
  writer.Flush();
  EXPECT_EQ(writer.Batches(), 2u);  // Flush returns once the batch is done
  writer.Append("", "idle again\n");
  ASSERT_TRUE(file.WaitFor(3)) << "the writer kept gathering after the load ended";
  std::lock_guard lock(file.mu);
  EXPECT_EQ(file.batches, (std::vector<std::string>{"first\n", "a\nb\n", "idle again\n"}));
}

// Lines from many threads reach both sinks whole, each thread's lines in the order it wrote them,
// none lost; the console and the file get the same lines in the same order.
TEST(AuditWriterTest, ConcurrentLinesArriveWholeAndInOrder) {
  Recorder console, file;
  constexpr int kThreads = 4, kLines = 500;
  {
    AuditWriter writer(console.Sink(), file.Sink(), {.maxBatchBytes = 4096});
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) {
          const std::string line = "t" + std::to_string(t) + " " + std::to_string(i) + " " +
                                   std::string(static_cast<size_t>(i % 37), 'x') + "\n";
          writer.Append("C " + line, "F " + line);
        }
      });
    }
    threads.clear();
    writer.Flush();
  }
  for (auto* rec : {&console, &file}) {
    for (const auto& b : rec->batches) ASSERT_EQ(b.back(), '\n') << "a batch split a line";
  }
  const auto consoleLines = splitLines(console.All());
  const auto fileLines = splitLines(file.All());
  ASSERT_EQ(fileLines.size(), static_cast<size_t>(kThreads * kLines));
  ASSERT_EQ(consoleLines.size(), fileLines.size());
  std::vector<int> next(kThreads, 0);
  for (size_t k = 0; k < fileLines.size(); ++k) {
    EXPECT_EQ(consoleLines[k], "C " + fileLines[k].substr(2));
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(fileLines[k].c_str(), "F t%d %d", &t, &i), 2) << fileLines[k];
    ASSERT_TRUE(t >= 0 && t < kThreads);
    EXPECT_EQ(i, next[t]++) << "thread " << t << " out of order";
    EXPECT_EQ(fileLines[k], "F t" + std::to_string(t) + " " + std::to_string(i) + " " +
                                std::string(static_cast<size_t>(i % 37), 'x'));
  }
}

// Lines that arrive while a batch is being written go out together in the next one.
TEST(AuditWriterTest, LinesWaitingBehindAWriteShareOneBatch) {
  std::latch entered(1);
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  std::vector<std::string> batches;
  std::mutex mu;
  bool first = true;
  AuditWriter::Sink file = [&](std::string_view lines) {
    {
      std::lock_guard lock(mu);
      batches.emplace_back(lines);
    }
    if (std::exchange(first, false)) {
      entered.count_down();
      open.wait();
    }
  };
  // A one-byte batch limit sends the first line at once; the writer then blocks in the sink.
  AuditWriter writer({}, file, {.maxDelay = std::chrono::hours(1), .maxBatchBytes = 1});
  writer.Append("", "first\n");
  entered.wait();
  for (int i = 0; i < 200; ++i) writer.Append("", "line " + std::to_string(i) + "\n");
  gate.set_value();
  writer.Flush();

  EXPECT_EQ(writer.Batches(), 2u);
  std::lock_guard lock(mu);
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0], "first\n");
  const auto rest = splitLines(batches[1]);
  ASSERT_EQ(rest.size(), 200u);
  for (int i = 0; i < 200; ++i)
    EXPECT_EQ(rest[static_cast<size_t>(i)], "line " + std::to_string(i));
}

// Flush and destruction do not wait for the batch window, and nothing appended before them is
// lost; an empty line for a sink sends nothing to it; without a file sink only the console gets
// lines.
TEST(AuditWriterTest, FlushAndDestructionWriteEverythingAtOnce) {
  Recorder console, file;
  {
    AuditWriter writer(console.Sink(), file.Sink(), kNeverDue);
    writer.Flush();  // nothing pending: returns at once
    EXPECT_EQ(writer.Batches(), 0u);
    writer.Append("c1\n", "f1\n");
    writer.Append("", "f2\n");
    writer.Append("c3\n", "");
    writer.Append("", "");
    writer.Flush();
    EXPECT_EQ(console.All(), "c1\nc3\n");
    EXPECT_EQ(file.All(), "f1\nf2\n");
    writer.Append("c4\n", "f4\n");
    writer.Append("c5\n", "f5\n");
  }
  EXPECT_EQ(console.All(), "c1\nc3\nc4\nc5\n");
  EXPECT_EQ(file.All(), "f1\nf2\nf4\nf5\n");

  Recorder only;
  { AuditWriter(only.Sink(), {}, kNeverDue).Append("console\n", "dropped\n"); }
  EXPECT_EQ(only.All(), "console\n");
}

// Through the Authenticator: lines logged just before it is destroyed are in the file, in order,
// one per call, appended to what the file held.
TEST(AuditWriterTest, AuthenticatorWritesEveryLineBeforeItGoes) {
  ::tw::testing::TempDir dir;
  const std::string path = dir.Join("audit.log");
  std::ofstream(path) << "earlier line\n";
  ::testing::internal::CaptureStderr();
  {
    auto auth = NewAuthenticator({}, "", path);
    for (int i = 0; i < 300; ++i) {
      const std::string p = "/p" + std::to_string(i);
      auth->AuditLog({p, "127.0.0.1:1", "", ""}, "REQUEST_SUCCESS", 200);
    }
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  const auto lines = splitLines(text.str());
  ASSERT_EQ(lines.size(), 301u);
  EXPECT_EQ(lines[0], "earlier line");
  for (int i = 0; i < 300; ++i) {
    EXPECT_NE(lines[static_cast<size_t>(i) + 1].find("] Path: /p" + std::to_string(i) + " | "),
              std::string::npos)
        << lines[static_cast<size_t>(i) + 1];
  }
  EXPECT_EQ(splitLines(err).size(), 300u);
}

}  // namespace
}  // namespace tw::auth
