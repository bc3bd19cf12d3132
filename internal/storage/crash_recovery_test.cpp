// A restart after a crash finds every catalogue entry agreeing with its weights file, and no
// temporary files of interrupted downloads or saves.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "internal/storage/model_store.h"
#include "tests/support/fake_upstream.h"
#include "tests/support/temp_dir.h"

namespace tw::storage {
namespace {

namespace fs = std::filesystem;
using testing::FakeUpstream;
using ::testing::HasSubstr;

std::string Sha256Hex(const std::string& data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  std::string out;
  for (unsigned char c : md) out += fmt::format("{:02x}", c);
  return out;
}

class CrashRecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = root_ / "models"; }

  std::unique_ptr<ModelStore> Open() {
    auto s = NewModelStore(dir_.string());
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message());
    return s ? std::move(*s) : nullptr;
  }
  std::set<std::string> DirEntries() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.insert(e.path().filename().string());
    return out;
  }
  static std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static void Write(const fs::path& p, const std::string& content) {
    std::ofstream(p, std::ios::binary) << content;
  }
  // The entry agrees with `<name>.gguf` in size and checksum.
  void ExpectAgrees(const ModelStore& s, const std::string& name) {
    auto m = s.GetModel(name);
    ASSERT_TRUE(m) << name;
    const std::string bytes = Read(dir_ / (name + ".gguf"));
    EXPECT_EQ(m->Size, static_cast<int64_t>(bytes.size())) << name;
    EXPECT_EQ(m->ChecksumSHA256, Sha256Hex(bytes)) << name;
  }

  tw::testing::TempDir tmp_;
  const fs::path root_ = tmp_.Path();
  fs::path dir_;
};

// The download's file is in place but the catalogue save failed (as a crash right after the
// rename would leave it): the next start registers the entry that describes the file.
TEST_F(CrashRecoveryTest, RegistrationInterruptedAfterTheRenameIsCompletedAtStart) {
  FakeUpstream first(FakeUpstream::Reply(200, "old weights", "application/octet-stream"));
  FakeUpstream second(FakeUpstream::Reply(200, "new, longer weights", "application/octet-stream"));
  auto s = Open();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->DownloadModel("m", first.URL() + "/w", nullptr).has_value());

  const std::string oldCatalogue = Read(dir_ / "manifests.json");
  // A directory in the catalogue's place makes the save after the rename fail.
  fs::remove(dir_ / "manifests.json");
  fs::create_directories(dir_ / "manifests.json" / "blocker");
  auto st = s->DownloadModel("m", second.URL() + "/w", nullptr);
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(), HasSubstr("rename"));
  EXPECT_EQ(Read(dir_ / "m.gguf"), "new, longer weights");
  EXPECT_TRUE(fs::exists(dir_ / ".m.gguf.commit"));
  s.reset();

  // Put back a catalogue that still describes the old download, as on disk before the crash.
  fs::remove_all(dir_ / "manifests.json");
  Write(dir_ / "manifests.json", oldCatalogue);
  ::testing::internal::CaptureStderr();
  auto again = Open();
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(again);
  ExpectAgrees(*again, "m");
  EXPECT_THAT(err, HasSubstr("[STORE] Completing interrupted registration of m\n"));
  EXPECT_FALSE(fs::exists(dir_ / ".m.gguf.commit"));
  // The completed registration is saved: a further restart needs no intent.
  again.reset();
  auto third = Open();
  ASSERT_TRUE(third);
  ExpectAgrees(*third, "m");
}

// A crash before the rename: the temporary file still exists, so the earlier file and entry stand
// and the temporary file and the intent go.
TEST_F(CrashRecoveryTest, IntentWhoseFileWasNeverRenamedIsDropped) {
  FakeUpstream up(FakeUpstream::Reply(200, "kept", "application/octet-stream"));
  {
    auto s = Open();
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->DownloadModel("m", up.URL() + "/w", nullptr).has_value());
  }
  Write(dir_ / ".m.gguf.part-00000000000000aa", "half of something else");
  Write(dir_ / ".m.gguf.commit",
        R"({"part": ".m.gguf.part-00000000000000aa", "entry": {"name": "m", "size": 21}})");
  ::testing::internal::CaptureStderr();
  auto s = Open();
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(s);
  ExpectAgrees(*s, "m");
  EXPECT_EQ(DirEntries(), (std::set<std::string>{"m.gguf", "manifests.json"}));
}

TEST_F(CrashRecoveryTest, LeftoverTemporaryFilesAreRemovedAtStart) {
  fs::create_directories(dir_);
  const std::set<std::string> leftovers = {
      ".a.gguf.part-0123456789abcdef",  // download cut short
      ".x y.gguf.part-ffffffffffffffff",
      ".manifests.json.tmp-4242-7",  // catalogue save cut short
      ".a.gguf.commit.tmp",          // intent being written
      ".b.gguf.commit",              // unreadable intent
  };
  const std::set<std::string> kept = {"a.gguf", "notes.txt", "manifests.json.bad-1700000000",
                                      ".hidden", "part-1.gguf"};
  for (const auto& n : leftovers) Write(dir_ / n, "junk");
  for (const auto& n : kept) Write(dir_ / n, "keep");
  ::testing::internal::CaptureStderr();
  auto s = Open();
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(s);
  EXPECT_EQ(DirEntries(), kept);
  EXPECT_THAT(err, HasSubstr(fmt::format("[STORE] Removed 4 leftover temporary file(s) from {}\n",
                                         dir_.string())));
  EXPECT_EQ(s->ListModels().size(), 4u);  // the built-in models only
}

TEST(CheckModelNameTest, OnlyWellFormedUTF8) {
  struct Case {
    std::string name;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"llama3", true},
      {"org/modèle-7b", true},
      {"模型", true},
      {"bad\xffname", false},
      {"\xc3", false},
      {"\xc0\xaf", false},
      {"\xed\xa0\x80", false},
      {"ok\xf0\x9f\x98\x80", true},
      {"", true},
  };
  for (const auto& c : cases) {
    auto st = CheckModelName(c.name);
    EXPECT_EQ(st.has_value(), c.ok) << c.name;
    if (!st) {
      EXPECT_EQ(st.error().message(), "model name must be valid UTF-8");
    }
  }
}

TEST_F(CrashRecoveryTest, NameThatIsNotUTF8IsRefusedBeforeAnyFileOrRequest) {
  FakeUpstream up(FakeUpstream::Reply(200, "w", "application/octet-stream"));
  auto s = Open();
  ASSERT_TRUE(s);
  auto st = s->DownloadModel("bad\xffname", up.URL() + "/w", nullptr);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "model name must be valid UTF-8");
  EXPECT_EQ(up.RequestCount(), 0u);
  EXPECT_TRUE(DirEntries().empty());
  EXPECT_EQ(s->ListModels().size(), 4u);
}

}  // namespace
}  // namespace tw::storage
