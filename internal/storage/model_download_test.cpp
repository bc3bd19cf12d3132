// Tests of ModelStore::DownloadModel against fake download servers on 127.0.0.1.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/storage/model_store.h"
#include "tests/support/fake_upstream.h"
#include "tests/support/raw_http.h"
#include "tests/support/temp_dir.h"

namespace tw::storage {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::FakeUpstream;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using Call = std::pair<int64_t, int64_t>;  // (received, total) as the callback saw them

// Expected checksums for the bodies "" and "abc", written out so that these two cases do not
// depend on the helper below.
constexpr char kEmptySha[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr char kAbcSha[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// Uses the one-shot SHA256 call, while the download hashes piece by piece through EVP, so a match
// also shows that no piece was skipped, repeated or hashed out of order.
std::string Sha256Hex(const std::string& data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  std::string out;
  for (unsigned char c : md) out += fmt::format("{:02x}", c);
  return out;
}

// A handler that declares `body.size()` as Content-Length and sends the body in `pieces` equal
// parts, each flushed, `gap` apart.
FakeUpstream::Handler Declared(std::string body, int pieces = 1,
                               std::chrono::milliseconds gap = 0ms) {
  // Captures by value because the handler runs after Declared has returned and its parameters are
  // gone.
  return [=](testing::ResponseWriter& w, testing::Request& r) {
    w.Header().Set("Content-Length", std::to_string(body.size()));
    w.WriteHeader(200);
    // Rounds up so that no more than `pieces` parts are sent: 10 bytes in 3 pieces gives a step of
    // 4 and parts of 4, 4 and 2. An empty body gives a step of 0, which is harmless because the
    // loop is never entered.
    const size_t step = (body.size() + pieces - 1) / pieces;
    for (size_t off = 0; off < body.size(); off += step) {
      if (off > 0 && r.ctx->WaitFor(gap)) return;
      if (!w.Write(std::string_view(body).substr(off, step)) || !w.Flush()) return;
    }
  };
}

// Gives each test a store of its own in an empty model directory, with helpers to look at that
// directory directly, so that tests compare what the store says with what is on disk.
class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = root_ / "models";
    auto s = NewModelStore(dir_.string());
    // A fatal failure in SetUp makes the framework skip the test body, so tests may use `store_`
    // without a check.
    ASSERT_TRUE(s.has_value()) << s.error().message();
    store_ = std::move(*s);
  }

  // Downloads and records every progress call.
  Status Download(std::string_view name, std::string_view url, std::vector<Call>* calls) {
    // Only the pointer is captured, so `calls` must stay alive until the download returns. Calls
    // are appended, never cleared.
    return store_->DownloadModel(
        name, url, [calls](int64_t got, int64_t total) { calls->emplace_back(got, total); });
  }

  // Names in the model directory, temporary files included.
  std::set<std::string> DirEntries() const {
    // Directory iteration has no fixed order; the set sorts the names, which lets tests compare
    // them with ElementsAre.
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.insert(e.path().filename().string());
    return out;
  }
  std::string ReadFile(const fs::path& p) const {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void WriteFile(const fs::path& p, const std::string& content) {
    std::ofstream(p, std::ios::binary) << content;
  }

  tw::testing::TempDir tmp_;
  // Initialised from `tmp_`, so it must stay below it.
  const fs::path root_ = tmp_.Path();
  fs::path dir_;
  std::unique_ptr<ModelStore> store_;
};

// One download and everything it should leave behind. A `total` of -1 in `calls` stands for a body
// sent without a length.
struct SuccessCase {
  std::string label;
  std::string name;
  std::string body;
  FakeUpstream::Handler handler;
  std::string stem;         // file `<stem>.gguf` and entry name
  std::vector<Call> calls;  // progress as the callback sees it
  std::string sha;          // expected checksum; "" = computed from body
};

// All cases share one store and directory, so each needs its own stem; the listing after the loop
// expects a file from every one of them.
TEST_F(DownloadTest, StoresBodyReportsProgressAndRegistersEntry) {
  // Twice the 32768-byte read buffer, so one report cannot cover it.
  const std::string big(65536, 'w');
  const std::vector<SuccessCase> cases = {
      {"declared length",
       "m3",
       "abc",
       FakeUpstream::Reply(200, "abc", "application/octet-stream"),
       "m3",
       {{3, 3}},
       kAbcSha},
      {"chunked, no length",
       "chunky",
       "hello world",
       FakeUpstream::Stream(200, {"hello world"}, 0ms),
       "chunky",
       {{11, -1}},
       ""},
      {"one piece larger than a report", "big", big, Declared(big), "big", {}, ""},
      {"empty body", "empty", "", FakeUpstream::Reply(200, "", ""), "empty", {}, kEmptySha},
      {"directory parts", "org/model", "xyz", Declared("xyz"), "model", {{3, 3}}, ""},
      {"climbing name stays inside", "../../x", "up", Declared("up"), "x", {{2, 2}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeUpstream up(c.handler);
    std::vector<Call> calls;
    auto st = Download(c.name, up.URL() + "/weights.gguf", &calls);
    ASSERT_TRUE(st.has_value()) << st.error().message();

    if (c.label == "one piece larger than a report") {
      // Arrives in as many receives as the network makes of it, reported at most 32768 bytes
      // at a time.
      ASSERT_GE(calls.size(), 2u);
      // The last report must reach the full length, or a caller showing progress would stop short
      // of the end.
      EXPECT_EQ(calls.back(), Call(65536, 65536));
      int64_t before = 0;
      for (const auto& [got, total] : calls) {
        EXPECT_GT(got, before);
        // The counts are running totals, so the difference between neighbours is what one report
        // covers, at most one buffer.
        EXPECT_LE(got - before, 32768);
        before = got;
      }
    } else {
      // For the empty body the list is empty too: a flush with nothing gathered returns before it
      // calls the callback.
      EXPECT_EQ(calls, c.calls);
    }
    EXPECT_EQ(ReadFile(dir_ / (c.stem + ".gguf")), c.body);
    // Looked up by stem, not by the requested name: "org/model" is stored as model.gguf and
    // registered as "model".
    ModelPtr m = store_->GetModel(c.stem);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->Size, static_cast<int64_t>(c.body.size()));
    EXPECT_EQ(m->ChecksumSHA256, c.sha.empty() ? Sha256Hex(c.body) : c.sha);
    ASSERT_EQ(up.RequestCount(), 1u);
    EXPECT_EQ(up.Requests()[0].method, "GET");
    EXPECT_EQ(up.Requests()[0].path, "/weights.gguf");
  }
  // Nothing else was written anywhere: no temporary files, nothing outside the model directory.
  EXPECT_THAT(DirEntries(), ElementsAre("big.gguf", "chunky.gguf", "empty.gguf", "m3.gguf",
                                        "manifests.json", "model.gguf", "x.gguf"));
  std::vector<std::string> top;
  for (const auto& e : fs::directory_iterator(root_)) top.push_back(e.path().filename().string());
  EXPECT_THAT(top, ElementsAre("models"));
}

TEST_F(DownloadTest, ReportsEachArrivalOfData) {
  // Pieces go out one by one; after a paused piece the server holds the rest back until the
  // client has reported every byte sent so far, so those bytes certainly arrive apart from the
  // rest. A client that waits for more data before reporting makes the server wait out its
  // patience and shows up as one late report.
  struct Piece {
    size_t bytes;
    bool pause;  // hold the rest back until everything so far has been reported
  };
  // `at` holds running totals, not piece sizes: pieces of 2000 and 3000 give 2000 and 5000.
  struct ArrivalCase {
    std::string label;
    std::vector<Piece> pieces;
    bool declared;            // Content-Length sent (otherwise chunked)
    std::vector<int64_t> at;  // the running counts reported, in order
  };
  // A report comes when the buffer is full and when the bytes that arrived together are used up.
  // Of 40000 bytes the first 32768 fill the buffer and are reported, the other 7232 bring the
  // count to 40000, and the late 5 make 40005. A piece of exactly 32768 is reported when it fills
  // the buffer; the flush that follows finds nothing and adds no second report.
  const std::vector<ArrivalCase> cases = {
      {"two 32768-byte reads", {{32768, true}, {32768, false}}, true, {32768, 65536}},
      {"2000, pause, 3000", {{2000, true}, {3000, false}}, true, {2000, 5000}},
      {"2000, pause, 3000 without a length", {{2000, true}, {3000, false}}, false, {2000, 5000}},
      {"a slow link, byte by byte",
       {{1, true}, {1, true}, {1, true}, {1, false}},
       true,
       {1, 2, 3, 4}},
      {"more than 32768 at once is split",
       {{40000, true}, {5, false}},
       false,
       {32768, 40000, 40005}},
      {"an exact multiple of 32768 needs no extra report",
       {{32768, true}, {32768, true}, {32768, false}},
       false,
       {32768, 65536, 98304}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string body;
    for (size_t i = 0; i < c.pieces.size(); ++i) {
      // Each piece has its own letter, so lost, repeated or swapped pieces change the content and
      // the checksum.
      body.append(c.pieces[i].bytes, static_cast<char>('a' + i));
    }
    // Guards `calls` and `seen`, which link the progress callback to the server's handler. These
    // variables are declared before `up`, whose handler refers to them, so they are destroyed
    // after it.
    std::mutex mu;
    std::condition_variable reported;
    std::vector<Call> calls;
    int64_t seen = 0;
    FakeUpstream up([&](testing::ResponseWriter& w, testing::Request& r) {
      if (c.declared) w.Header().Set("Content-Length", std::to_string(body.size()));
      w.WriteHeader(200);
      size_t sent = 0;
      for (const Piece& p : c.pieces) {
        if (!w.Write(std::string_view(body).substr(sent, p.bytes)) || !w.Flush()) return;
        sent += p.bytes;
        // The last piece has nothing to hold back, so the handler can finish without waiting for
        // its report.
        if (!p.pause) continue;
        std::unique_lock lock(mu);
        // The wait gives up the mutex, which the callback needs to record its report. The result
        // is ignored on purpose: after 5 s the rest is sent anyway, and a late report then shows
        // up in the comparison below instead of hanging the test.
        reported.wait_for(lock, 5s,
                          [&] { return seen >= static_cast<int64_t>(sent) || r.ctx->Done(); });
      }
    });
    auto st = store_->DownloadModel("arrivals", up.URL(), [&](int64_t got, int64_t total) {
      std::lock_guard lock(mu);
      calls.emplace_back(got, total);
      // `got` is already a running total, so it is assigned and not added, and can be compared
      // directly with `sent`.
      seen = got;
      reported.notify_all();
    });
    ASSERT_TRUE(st.has_value()) << st.error().message();

    std::vector<Call> want;
    // A chunked reply announces no length, and every report then carries -1 as the total.
    const int64_t total = c.declared ? static_cast<int64_t>(body.size()) : -1;
    for (int64_t n : c.at) want.emplace_back(n, total);
    EXPECT_EQ(calls, want);
    EXPECT_EQ(ReadFile(dir_ / "arrivals.gguf"), body);
    EXPECT_EQ(store_->GetModel("arrivals")->ChecksumSHA256, Sha256Hex(body));
  }
}

TEST_F(DownloadTest, NoCallbackIsFine) {
  FakeUpstream up(Declared("abc"));
  // nullptr becomes an empty std::function, which the transfer tests before each report; calling
  // it would throw.
  ASSERT_TRUE(store_->DownloadModel("nocb", up.URL(), nullptr).has_value());
  EXPECT_EQ(ReadFile(dir_ / "nocb.gguf"), "abc");
}

TEST_F(DownloadTest, FollowsRedirectToAnotherPort) {
  // Built before `front`, whose handler reads the URL from it when the request comes in.
  FakeUpstream target(Declared("redirected"));
  FakeUpstream front([&](testing::ResponseWriter& w, testing::Request&) {
    w.Header().Set("Location", target.URL() + "/real.gguf");
    w.WriteHeader(302);
    w.Write("moved");  // a redirect's own body is not part of the download
  });
  std::vector<Call> calls;
  auto st = Download("hop", front.URL() + "/start", &calls);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(ReadFile(dir_ / "hop.gguf"), "redirected");
  // One report of 10 of 10 bytes: neither the 5 bytes of "moved" nor the length of the redirect
  // reply gets into the counts.
  EXPECT_THAT(calls, ElementsAre(Call{10, 10}));
  ASSERT_EQ(target.RequestCount(), 1u);
  EXPECT_EQ(target.Requests()[0].path, "/real.gguf");
  ASSERT_NE(store_->GetModel("hop"), nullptr);
  EXPECT_EQ(store_->GetModel("hop")->ChecksumSHA256, Sha256Hex("redirected"));
}

TEST_F(DownloadTest, FailuresLeaveCatalogueAndEarlierFileAlone) {
  FakeUpstream notFound(FakeUpstream::Reply(404, "no such model"));
  // Declares 10 bytes, sends 4 and closes the connection.
  FakeUpstream broken([](testing::ResponseWriter& w, testing::Request&) {
    w.Header().Set("Content-Length", "10");
    w.WriteHeader(200);
    w.Write("abcd");
    w.Flush();
  });
  FakeUpstream toFile([](testing::ResponseWriter& w, testing::Request&) {
    w.Header().Set("Location", "file:///etc/passwd");
    w.WriteHeader(302);
  });
  // A port picked as free and left without a server, so the connection attempt fails.
  const std::string closedPort = fmt::format("http://127.0.0.1:{}/m", testing::FreePort());

  struct FailCase {
    std::string label, url, error;  // error: exact text, or prefix when `prefixOnly`
    bool prefixOnly;
    std::vector<Call> calls;
  };
  // Only the broken body gets as far as a report: its 4 bytes are counted against the declared 10
  // before the error is returned. The other cases fail before any body is accepted, so the
  // callback must stay silent.
  const std::vector<FailCase> cases = {
      {"404", notFound.URL() + "/m", "download server returned HTTP 404", false, {}},
      {"broken body", broken.URL() + "/m", "error during download stream: ", true, {{4, 10}}},
      {"file scheme", "file:///etc/passwd", "HTTP download request failed: ", true, {}},
      {"ftp scheme", "ftp://127.0.0.1:21/model.gguf", "HTTP download request failed: ", true, {}},
      {"redirect to file scheme", toFile.URL() + "/m", "HTTP download request failed: ", true, {}},
      {"nothing listening", closedPort, "HTTP download request failed: ", true, {}},
      {"not an address", "::not a url::", "HTTP download request failed: ", true, {}},
  };
  const std::string earlier = "earlier good weights";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Written straight to disk, without the store, so the file exists while the catalogue has no
    // entry for it; that is why GetModel("keep") has to stay null below. Writing it again for each
    // case keeps damage from one case out of the next.
    WriteFile(dir_ / "keep.gguf", earlier);
    const auto before = store_->ListModels().size();
    std::vector<Call> calls;
    auto st = Download("keep", c.url, &calls);
    ASSERT_FALSE(st.has_value());
    if (c.prefixOnly) {
      EXPECT_THAT(st.error().message(), StartsWith(c.error));
      // The wrapped message must go on after the prefix with the underlying reason.
      EXPECT_GT(st.error().message().size(), c.error.size()) << "the cause is missing";
    } else {
      EXPECT_EQ(st.error().message(), c.error);
    }
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(store_->GetModel("keep"), nullptr);
    EXPECT_EQ(store_->ListModels().size(), before);
    EXPECT_EQ(ReadFile(dir_ / "keep.gguf"), earlier);
    // The lack of manifests.json shows that no failure led to a catalogue save, and the lack of a
    // .commit file that none reached the publishing step.
    EXPECT_THAT(DirEntries(), ElementsAre("keep.gguf")) << "partial or temporary file left";
  }
  // The same failures without an earlier file leave no file at all.
  fs::remove(dir_ / "keep.gguf");
  std::vector<Call> calls;
  // The broken transfer has written to its temporary file, while the 404 is refused at the header
  // with that file still empty; both must be removed.
  ASSERT_FALSE(Download("fresh", broken.URL() + "/m", &calls).has_value());
  ASSERT_FALSE(Download("fresh", notFound.URL() + "/m", &calls).has_value());
  EXPECT_THAT(DirEntries(), IsEmpty());
}

TEST_F(DownloadTest, TargetThatCannotBeCreatedFailsBeforeAnyRequest) {
  FakeUpstream up(Declared("abc"));
  // Too long for the temporary file as well, whose name adds a prefix and a random suffix. The
  // open fails with an error other than "already exists", so it is not tried again under another
  // random name.
  const std::string longName(300, 'n');  // longer than a file name may be
  std::vector<Call> calls;
  auto st = Download(longName, up.URL(), &calls);
  ASSERT_FALSE(st.has_value());
  // The message names the final target, although the file that could not be opened is the
  // temporary one.
  EXPECT_THAT(st.error().message(), StartsWith("failed creating target model file " +
                                               dir_.string() + "/" + longName + ".gguf: "));
  EXPECT_THAT(st.error().message(), HasSubstr("File name too long"));

  // None of these leaves a usable file name, so they are refused when the stem is worked out,
  // before a temporary file is tried.
  for (const std::string name : {"", "..", "/", "a/.."}) {
    SCOPED_TRACE(name);
    auto st = Download(name, up.URL(), &calls);
    ASSERT_FALSE(st.has_value());
    EXPECT_THAT(st.error().message(), StartsWith("invalid model name"));
  }
  // `up` would have answered every request, so a count of 0 shows that name and file are dealt
  // with before the network is used.
  EXPECT_EQ(up.RequestCount(), 0u);
  EXPECT_THAT(calls, IsEmpty());
  EXPECT_THAT(DirEntries(), IsEmpty());
}

TEST_F(DownloadTest, PullingBuiltinNameReplacesItWithDownloadDefaults) {
  FakeUpstream up(Declared("new llama"));
  ASSERT_TRUE(store_->GetModel("tarnwick-llama3") != nullptr);
  // Taken before the download as a lower bound for the new entry's CreatedAt; a time kept from the
  // built-in entry would be earlier.
  const auto t0 = types::Timestamp::Now();
  auto st = store_->DownloadModel("tarnwick-llama3", up.URL() + "/w", nullptr);
  ASSERT_TRUE(st.has_value()) << st.error().message();

  ModelPtr m = store_->GetModel("tarnwick-llama3");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->Name, "tarnwick-llama3");
  EXPECT_EQ(m->Tag, "latest");
  EXPECT_EQ(m->Version, "1.0.0");
  // The built-in entry is replaced as a whole, not merged: its aliases, system prompt and context
  // window of 8192 are gone from the record.
  EXPECT_FALSE(m->Aliases.has_value());
  EXPECT_EQ(m->Size, 9);
  EXPECT_EQ(m->VRAMRequiredMB, 5000);
  EXPECT_EQ(m->Quantization, "Q4_K_M");
  EXPECT_EQ(m->Architecture, "llama");
  EXPECT_EQ(m->Backend, "llamacpp");
  ASSERT_TRUE(m->Capabilities.has_value());
  EXPECT_THAT(*m->Capabilities, ElementsAre("general"));
  EXPECT_EQ(m->SystemPrompt, "");
  EXPECT_EQ(m->ContextWindow, 0);
  EXPECT_FALSE(m->GGUF.has_value());
  EXPECT_FALSE(m->Pinned);
  EXPECT_EQ(m->ChecksumSHA256, Sha256Hex("new llama"));
  EXPECT_FALSE(m->BenchmarkHistory.has_value());
  EXPECT_GE(m->CreatedAt.UnixNanos(), t0.UnixNanos());
  // The two times come from separate clock readings, CreatedAt first, so they may differ and are
  // not compared for equality.
  EXPECT_GE(m->UpdatedAt.UnixNanos(), m->CreatedAt.UnixNanos());
  // The built-in aliases still point at the name, and so reach the new entry.
  EXPECT_EQ(store_->GetModel("llama3"), m);
  EXPECT_EQ(store_->GetModel("default"), m);

  // The registration was saved: a fresh store over the same directory sees it.
  auto reopened = NewModelStore(dir_.string());
  // `store_` is still open here, so the entry must have reached the disk by the time DownloadModel
  // returned, not at shutdown.
  ASSERT_TRUE(reopened.has_value());
  ModelPtr again = (*reopened)->GetModel("tarnwick-llama3");
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->Version, "1.0.0");
  EXPECT_EQ(again->ChecksumSHA256, Sha256Hex("new llama"));
}

TEST_F(DownloadTest, ConcurrentDownloadsOfOneNameEachLandWhole) {
  // Each server waits until both requests are in flight, then trickles its body, so the two
  // transfers overlap for certain.
  const std::string bodyA(200000, 'a');
  // Bodies of different letters and lengths, so that any mix of the two matches neither.
  const std::string bodyB(300000, 'b');
  // Each handler needs the other server, and the first is built before the second exists. The
  // pointers close that circle and must be set before the first request.
  FakeUpstream* ups[2] = {nullptr, nullptr};
  auto overlapping = [&](const std::string& body, int other) {
    // `body` and `other` are captured by value because they are parameters of a call that has
    // ended when the handler runs; `ups` is taken by reference since it is filled in later.
    return [&, body, other](testing::ResponseWriter& w, testing::Request& r) {
      ups[other]->WaitForRequests(1, 5s);
      // Eight parts of 25000 or 37500 bytes with seven gaps of 5 ms keep each transfer going for
      // at least 35 ms.
      Declared(body, 8, 5ms)(w, r);
    };
  };
  FakeUpstream a(overlapping(bodyA, 1));
  FakeUpstream b(overlapping(bodyB, 0));
  ups[0] = &a;
  ups[1] = &b;

  // Each thread writes only its own element, so no lock is needed.
  Status results[2];
  {
    // The jthreads join at the end of the block, so both results are complete before they are
    // read.
    std::jthread ta([&] { results[0] = store_->DownloadModel("same", a.URL(), nullptr); });
    std::jthread tb([&] { results[1] = store_->DownloadModel("same", b.URL(), nullptr); });
  }
  ASSERT_TRUE(results[0].has_value()) << results[0].error().message();
  ASSERT_TRUE(results[1].has_value()) << results[1].error().message();

  const std::string file = ReadFile(dir_ / "same.gguf");
  // Either download may publish last and win; the test fixes no order.
  EXPECT_TRUE(file == bodyA || file == bodyB) << "file of " << file.size() << " bytes is mixed";
  // The entry describes the very bytes on disk.
  ModelPtr m = store_->GetModel("same");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->Size, static_cast<int64_t>(file.size()));
  // Rename and registration run under one lock. Without it the file could come from one download
  // and the entry from the other, and this comparison would fail.
  EXPECT_EQ(m->ChecksumSHA256, Sha256Hex(file));
  // The losing download leaves nothing either: both temporary files are gone, as is the intent
  // file, whose name the two downloads share.
  EXPECT_THAT(DirEntries(), ElementsAre("manifests.json", "same.gguf"));
}

}  // namespace
}  // namespace tw::storage
