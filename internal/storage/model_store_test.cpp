/*
 * Runs a ModelStore against a real temporary directory and checks both sides of its state: the
 * catalogue in memory, through lookups and listings, and the bytes of manifests.json. A restart is
 * imitated by resetting the store and opening a second one on the same directory, so whatever the
 * second store knows came from the file or from the built-in seeds. The order of steps therefore
 * matters: loading never writes, and a change that is only held in memory needs a later saving
 * call before the reset. The last test covers ModelStem alone, without a directory.
 */
#include "internal/storage/model_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/types/json_records.h"
#include "tests/support/temp_dir.h"

namespace tw::storage {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Asserts that a Status is a success and prints the error otherwise.
#define ASSERT_OK(expr)                                                     \
  do {                                                                      \
    const auto st_ = (expr);                                                \
    ASSERT_TRUE(st_.has_value()) << #expr << ": " << st_.error().message(); \
  } while (0)

// Must stay in alphabetical order, because it is compared directly with the sorted result of
// Names().
const std::vector<std::string> kBuiltinNames = {"tarnwick-coder", "tarnwick-llama3",
                                                "tarnwick-reasoner", "tarnwick-vision"};

// GoogleTest builds a new fixture object for each test, so no catalogue file or copy carries over
// from one test to the next.
class ModelStoreTest : public ::testing::Test {
 protected:
  // The umask is fixed because two tests compare exact modes, 0755 for the directory and 0644 for
  // the saved file, and an inherited umask such as 077 could change both.
  void SetUp() override {
    ::umask(022);
    // Neither "home" nor "models" is created here, so opening the store has to create the missing
    // parent as well.
    dir_ = root_ / "home" / "models";
  }

  // Returns null after recording a failure, so callers check the pointer before using it. The
  // check here is EXPECT rather than ASSERT because a fatal assertion returns without a value,
  // which a function returning a pointer does not allow.
  std::unique_ptr<ModelStore> Open() {
    auto s = NewModelStore(dir_.string());
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message());
    return s ? std::move(*s) : nullptr;
  }
  fs::path ManifestFile() const { return dir_ / "manifests.json"; }
  // Creates the directory itself because the catalogue is often planted before any store has been
  // opened. The stream is a temporary, so it is flushed and closed at the end of the statement and
  // a following Open() sees the whole content.
  void WriteManifestFile(const std::string& content) {
    fs::create_directories(dir_);
    std::ofstream(ManifestFile(), std::ios::binary) << content;
  }
  // A missing file reads as an empty string rather than failing, so tests that care about
  // existence check it separately.
  std::string ReadManifestFile() const {
    std::ifstream in(ManifestFile(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Has to be declared before root_: members are initialised in declaration order, and root_ takes
  // its value from tmp_.Path().
  tw::testing::TempDir tmp_;
  const fs::path root_ = tmp_.Path();
  fs::path dir_;
};

// Sorting makes comparisons independent of the order in which ListModels returns its entries.
std::vector<std::string> Names(const ModelStore& s) {
  std::vector<std::string> names;
  for (const auto& m : s.ListModels()) names.push_back(m->Name);
  std::sort(names.begin(), names.end());
  return names;
}

// With no aliases given, the field stays unset instead of becoming an empty list. The two differ
// once saved: an unset list is written as null, an empty one as [].
types::ModelManifest Entry(std::string name, std::vector<std::string> aliases = {}) {
  types::ModelManifest m;
  m.Name = std::move(name);
  m.Tag = "latest";
  if (!aliases.empty()) m.Aliases = std::move(aliases);
  m.VRAMRequiredMB = 100;
  return m;
}

TEST_F(ModelStoreTest, FirstStartSeedsBuiltinsAndWritesNoFile) {
  auto s = Open();
  ASSERT_TRUE(s);
  EXPECT_TRUE(fs::is_directory(dir_));
  EXPECT_EQ(fs::status(dir_).permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                fs::perms::others_read | fs::perms::others_exec);
  EXPECT_EQ(Names(*s), kBuiltinNames);
  // Seeding happens in memory only. The file first appears with a change that saves, so a plain
  // start leaves the directory without a catalogue.
  EXPECT_FALSE(fs::exists(ManifestFile()));

  auto llama = s->GetModel("tarnwick-llama3");
  ASSERT_TRUE(llama);
  EXPECT_EQ(llama->Tag, "latest");
  EXPECT_EQ(llama->Version, "8b-instruct");
  EXPECT_THAT(*llama->Aliases, ElementsAre("llama3", "default"));
  EXPECT_EQ(llama->Size, 4700000000);
  EXPECT_EQ(llama->VRAMRequiredMB, 5600);
  EXPECT_EQ(llama->Quantization, "Q4_K_M");
  EXPECT_EQ(llama->Architecture, "llama");
  EXPECT_EQ(llama->Backend, "llamacpp");
  EXPECT_THAT(*llama->Capabilities, ElementsAre("general", "coding", "fast"));
  EXPECT_EQ(llama->SystemPrompt, "You are Tarnwick Assistant, powered by Tarnwick Engine.");
  EXPECT_EQ(llama->ContextWindow, 8192);
  EXPECT_FALSE(llama->GGUF);
  EXPECT_FALSE(llama->Pinned);
  EXPECT_EQ(llama->ChecksumSHA256,
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_FALSE(llama->BenchmarkHistory);

  auto reasoner = s->GetModel("tarnwick-reasoner");
  ASSERT_TRUE(reasoner);
  EXPECT_THAT(*reasoner->Capabilities, ElementsAre("reasoning", "math"));
  EXPECT_EQ(reasoner->ChecksumSHA256, "");
  EXPECT_EQ(reasoner->ContextWindow, 32768);
  // One clock reading for all four.
  for (const auto& m : s->ListModels()) {
    EXPECT_FALSE(m->CreatedAt.IsZero());
    EXPECT_EQ(m->CreatedAt, llama->CreatedAt);
    EXPECT_EQ(m->UpdatedAt, llama->CreatedAt);
  }
}

// The cleaning works on the text of the path: the double slash collapses, "." disappears, "c/.."
// cancels out and the trailing slash is dropped, so "a//b/./c/../models/" becomes "a/b/models". No
// directory "c" has to exist for this.
TEST_F(ModelStoreTest, DirectoryNameIsCleanedAndCreationFailureIsWrapped) {
  auto s = NewModelStore((root_ / "a//b/./c/../models/").string());
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ((*s)->ModelDir(), (root_ / "a/b/models").string());
  EXPECT_TRUE(fs::is_directory(root_ / "a/b/models"));

  // A regular file used as a parent makes mkdir fail whatever the user's privileges, which a
  // permission-based setup would not do for root.
  std::ofstream(root_ / "plainfile") << "x";
  auto bad = NewModelStore((root_ / "plainfile" / "models").string());
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().message(), StartsWith("failed creating model directory: mkdir "));
  // The wrapped message is for people; the underlying error must stay reachable as the cause.
  ASSERT_NE(bad.error().cause(), nullptr);
}

struct LookupCase {
  std::string query;
  std::string want;  // "" = not found
};

// A query must equal a name or an alias byte for byte. No ":latest" suffix is stripped and no case
// is folded, and an empty query finds nothing.
TEST_F(ModelStoreTest, GetModelResolvesAliasesExactly) {
  auto s = Open();
  ASSERT_TRUE(s);
  const std::vector<LookupCase> cases = {
      {"tarnwick-llama3", "tarnwick-llama3"},
      {"llama3", "tarnwick-llama3"},
      {"default", "tarnwick-llama3"},
      {"coder", "tarnwick-coder"},
      {"dev-model", "tarnwick-coder"},
      {"math-reasoner", "tarnwick-reasoner"},
      {"vision-llm", "tarnwick-vision"},
      {"tarnwick-llama3:latest", ""},
      {"TARNWICK-LLAMA3", ""},
      {"Llama3", ""},
      {"", ""},
      {"unknown", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto m = s->GetModel(c.query);
    if (c.want.empty()) {
      EXPECT_EQ(m, nullptr);
    } else {
      ASSERT_NE(m, nullptr);
      EXPECT_EQ(m->Name, c.want);
    }
  }
  // The same shared entry whichever name reaches it.
  EXPECT_EQ(s->GetModel("default"), s->GetModel("tarnwick-llama3"));
  EXPECT_EQ(s->GetModel("llama3"), s->GetModel("tarnwick-llama3"));
}

TEST_F(ModelStoreTest, AliasOwnershipShadowingAndDanglingAliases) {
  auto s = Open();
  ASSERT_TRUE(s);
  // Taking over an alias; an alias equal to another model's name shadows that model.
  ASSERT_OK(s->AddModel(Entry("new-coder", {"coder", "tarnwick-vision"})));
  EXPECT_EQ(s->GetModel("coder")->Name, "new-coder");
  // The alias table is consulted before the names: "tarnwick-vision" is still a model of its own,
  // but the alias now leads to new-coder.
  EXPECT_EQ(s->GetModel("tarnwick-vision")->Name, "new-coder");
  // Only the alias that new-coder lists has moved; the other alias of tarnwick-coder still reaches
  // its first owner.
  EXPECT_EQ(s->GetModel("dev-model")->Name, "tarnwick-coder");

  // Removing the old owner deletes "coder" although it now points at new-coder.
  ASSERT_OK(s->RemoveModel("tarnwick-coder"));
  EXPECT_EQ(s->GetModel("coder"), nullptr);
  EXPECT_EQ(s->GetModel("dev-model"), nullptr);
  EXPECT_EQ(s->GetModel("new-coder")->Name, "new-coder");

  // Replacing an entry keeps the aliases it no longer lists; once that name is removed, such an
  // alias resolves to nothing, with no fallback to a model of the alias's own name.
  ASSERT_OK(s->AddModel(Entry("a", {"x"})));
  // The second "a" lists no aliases, yet "x" still leads to "a". Removing "a" then has no listed
  // alias to delete, so "x" stays in the alias table pointing at a missing name, and that dead end
  // hides the real model "x" added in between.
  ASSERT_OK(s->AddModel(Entry("a")));
  EXPECT_EQ(s->GetModel("x")->Name, "a");
  ASSERT_OK(s->AddModel(Entry("x")));
  ASSERT_OK(s->RemoveModel("a"));
  EXPECT_EQ(s->GetModel("x"), nullptr);
  // Shadowed models are still listed: "tarnwick-vision" and "x" appear here although looking up
  // either name does not return them.
  EXPECT_EQ(Names(*s), (std::vector<std::string>{"new-coder", "tarnwick-llama3",
                                                 "tarnwick-reasoner", "tarnwick-vision", "x"}));
}

TEST_F(ModelStoreTest, RemoveIsExactSavesKeepsWeightsAndBuiltinReturnsOnRestart) {
  auto s = Open();
  ASSERT_TRUE(s);
  std::ofstream(dir_ / "tarnwick-coder.gguf") << "weights";

  // Removal takes a model name, not an alias, although GetModel would resolve "coder". The refused
  // call must not save either, which is why the file is still absent afterwards.
  auto missing = s->RemoveModel("coder");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "model coder not found");
  EXPECT_FALSE(fs::exists(ManifestFile()));

  auto held = s->GetModel("tarnwick-coder");
  ASSERT_OK(s->RemoveModel("tarnwick-coder"));
  EXPECT_EQ(held->Name, "tarnwick-coder");  // a holder keeps its entry
  EXPECT_EQ(s->GetModel("tarnwick-coder"), nullptr);
  // Removing an entry touches the catalogue only; the weights stay on disk.
  EXPECT_TRUE(fs::exists(dir_ / "tarnwick-coder.gguf"));
  ASSERT_TRUE(fs::exists(ManifestFile()));
  EXPECT_EQ(fs::status(ManifestFile()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
  EXPECT_THAT(ReadManifestFile(), ::testing::Not(HasSubstr("tarnwick-coder")));

  s.reset();
  auto again = Open();
  ASSERT_TRUE(again);
  // Leaving a built-in model out of the file does not record its removal. Each start merges the
  // file over the seeds, so the model and its aliases come back.
  EXPECT_EQ(Names(*again), kBuiltinNames);
  EXPECT_EQ(again->GetModel("coder")->Name, "tarnwick-coder");
}

TEST_F(ModelStoreTest, RemovingEverythingWritesNullAndRestartSeedsAgain) {
  auto s = Open();
  ASSERT_TRUE(s);
  for (const auto& n : kBuiltinNames) ASSERT_OK(s->RemoveModel(n));
  EXPECT_TRUE(s->ListModels().empty());
  // An empty catalogue is saved as null, not as []. Both load as no entries, so the next start
  // shows only the seeds.
  EXPECT_EQ(ReadManifestFile(), "null");
  s.reset();
  auto again = Open();
  ASSERT_TRUE(again);
  EXPECT_EQ(Names(*again), kBuiltinNames);
}

TEST_F(ModelStoreTest, SavedFileIsExactIndentedJson) {
  auto s = Open();
  ASSERT_TRUE(s);
  for (const auto& n : kBuiltinNames) ASSERT_OK(s->RemoveModel(n));
  types::ModelManifest m;
  m.Name = "m<&>";
  m.Tag = "latest";
  m.Version = "1.0.0";
  m.Size = 3;
  m.VRAMRequiredMB = 5000;
  m.Quantization = "Q4_K_M";
  m.Architecture = "llama";
  m.Backend = "llamacpp";
  // Set but empty, to contrast with the aliases left unset: the expected text has [] for one and
  // null for the other.
  m.Capabilities = std::vector<std::string>{};
  // Half a second is saved as ".5" without padding zeros, and the whole second below it has no
  // fraction. Both also show that AddModel keeps the timestamps it is given.
  m.CreatedAt = *types::Timestamp::Parse("2025-03-01T14:05:09.5Z");
  m.UpdatedAt = *types::Timestamp::Parse("2025-03-01T14:05:09Z");
  ASSERT_OK(s->AddModel(m));
  EXPECT_EQ(ReadManifestFile(),
            "[\n"
            "  {\n"
            "    \"name\": \"m\\u003c\\u0026\\u003e\",\n"
            "    \"tag\": \"latest\",\n"
            "    \"version\": \"1.0.0\",\n"
            "    \"aliases\": null,\n"
            "    \"size\": 3,\n"
            "    \"vram_required_mb\": 5000,\n"
            "    \"quantization\": \"Q4_K_M\",\n"
            "    \"architecture\": \"llama\",\n"
            "    \"backend\": \"llamacpp\",\n"
            "    \"capabilities\": [],\n"
            "    \"context_window\": 0,\n"
            "    \"pinned\": false,\n"
            "    \"created_at\": \"2025-03-01T14:05:09.5Z\",\n"
            "    \"updated_at\": \"2025-03-01T14:05:09Z\"\n"
            "  }\n"
            "]");
}

struct LoadCase {
  std::string label;
  std::string file;
  std::vector<std::string> wantNames;  // sorted
};

TEST_F(ModelStoreTest, LoadingTable) {
  // The alias, the tag and the old dates differ from the seeded values, so each check below can
  // tell whether a value came from the file or from seeding.
  const std::string llamaOverride =
      R"({"name":"tarnwick-llama3","tag":"file","aliases":["house"],"vram_required_mb":1,)"
      R"("created_at":"2020-01-02T03:04:05Z","updated_at":"2021-01-02T03:04:05Z"})";
  const std::vector<std::string> withExtra = {"extra", "tarnwick-coder", "tarnwick-llama3",
                                              "tarnwick-reasoner", "tarnwick-vision"};
  // Decoding is all or nothing: one bad element also discards the valid "extra" beside it. A null
  // element is not an error, it is just passed over.
  const std::vector<LoadCase> cases = {
      {"not JSON", "{nope", kBuiltinNames},
      {"top level is an object", R"({"name":"extra"})", kBuiltinNames},
      {"top level null", "null", kBuiltinNames},
      {"one malformed element loads nothing", R"([{"name":"extra"},{"name":"bad","size":"big"}])",
       kBuiltinNames},
      {"an element of the wrong kind loads nothing", R"([{"name":"extra"},7])", kBuiltinNames},
      {"a bad timestamp loads nothing", R"([{"name":"extra","created_at":"yesterday"}])",
       kBuiltinNames},
      {"null elements are skipped", R"([null,{"name":"extra"},null])", withExtra},
      {"keys match without regard to case; unknown keys ignored",
       R"([{"NAME":"extra","Size":5,"whatever":1}])", withExtra},
      {"empty array", "[]", kBuiltinNames},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Overwrites the catalogue of the previous case. Copies set aside for undecodable cases may
    // pile up in the directory, but these checks read only manifests.json.
    WriteManifestFile(c.file);
    auto s = Open();
    ASSERT_TRUE(s);
    EXPECT_EQ(Names(*s), c.wantNames);
    EXPECT_EQ(ReadManifestFile(), c.file);  // loading never rewrites the file
  }

  // A file entry replaces the built-in one, timestamps and aliases included; the later of two
  // elements with the same name wins.
  WriteManifestFile("[" + llamaOverride + R"(,{"name":"dup","tag":"first"},)" +
                    R"({"name":"dup","tag":"second","gguf":{"magic":"GGUF","version":3}}])");
  auto s = Open();
  ASSERT_TRUE(s);
  auto llama = s->GetModel("house");
  ASSERT_TRUE(llama);
  EXPECT_EQ(llama->Name, "tarnwick-llama3");
  EXPECT_EQ(llama->Tag, "file");
  EXPECT_EQ(llama->VRAMRequiredMB, 1);
  EXPECT_EQ(llama->SystemPrompt, "");  // a missing key leaves the field empty
  EXPECT_EQ(llama->CreatedAt.RFC3339Nano(), "2020-01-02T03:04:05Z");
  EXPECT_EQ(s->GetModel("default"), llama);  // the seeded aliases still point at the name
  auto dup = s->GetModel("dup");
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup->Tag, "second");
  // A built-in model that the file lacks carries fresh seeding timestamps.
  EXPECT_GT(s->GetModel("tarnwick-vision")->CreatedAt, llama->CreatedAt);

  // Header facts that only the file supplies survive a save and a restart.
  ASSERT_OK(s->RemoveModel("tarnwick-vision"));
  // Loading never writes, so the removal just above is what made the store save. The reopened
  // store thus reads the header facts from the store's own output, not from the text planted by
  // the test.
  s.reset();
  auto again = Open();
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->GetModel("dup")->GGUF);
  EXPECT_EQ(again->GetModel("dup")->GGUF->Magic, "GGUF");
  EXPECT_EQ(again->GetModel("dup")->GGUF->Version, 3u);
  EXPECT_EQ(again->GetModel("house")->Tag, "file");
}

// Files of the model directory whose names start with `prefix`, sorted.
std::vector<std::string> FilesStartingWith(const fs::path& dir, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // prefix test.
    if (name.rfind(prefix, 0) == 0) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string ReadFileText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A catalogue that cannot be fully decoded is copied aside, and the copy named in the log,
// before the first save replaces manifests.json.
TEST_F(ModelStoreTest, UndecodableCatalogueIsKeptAsideBeforeAnySave) {
  // The third sample holds one valid entry. It does not reach the catalogue, so the copy set aside
  // is the only place where "keep-me" survives the next save.
  const std::vector<std::string> bad = {"{nope", R"({"name":"extra"})",
                                        R"([{"name":"keep-me"},{"name":"bad","size":"big"}])"};
  for (const auto& content : bad) {
    SCOPED_TRACE(content);
    // Starting from an empty directory each round is what lets the check below expect exactly one
    // copy.
    fs::remove_all(dir_);
    WriteManifestFile(content);
    ::testing::internal::CaptureStderr();
    auto s = Open();
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(s);
    EXPECT_EQ(Names(*s), kBuiltinNames);
    const auto copies = FilesStartingWith(dir_, "manifests.json.bad-");
    ASSERT_EQ(copies.size(), 1u);
    // The first copy ends in digits alone. Two starts within one second would need a longer name
    // for the second copy, so the later part of this test counts copies without matching their
    // names.
    EXPECT_THAT(copies[0], ::testing::MatchesRegex(R"(manifests\.json\.bad-[0-9]+)"));
    EXPECT_THAT(
        err, HasSubstr("[STORE] Catalogue " + ManifestFile().string() + " could not be decoded ("));
    EXPECT_THAT(err, HasSubstr("kept a copy at " + (dir_ / copies[0]).string() + "\n"));

    ASSERT_OK(s->AddModel(Entry("new")));
    // The save has replaced the undecodable file, so from here on the copy is the only holder of
    // the old bytes.
    EXPECT_NE(ReadManifestFile(), content);
    EXPECT_EQ(ReadFileText(dir_ / copies[0]), content);
  }

  // Two bad starts in a row keep two copies; a good catalogue makes none.
  fs::remove_all(dir_);
  WriteManifestFile("[1]");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(Open());
  ASSERT_TRUE(Open());
  ::testing::internal::GetCapturedStderr();
  const auto copies = FilesStartingWith(dir_, "manifests.json.bad-");
  ASSERT_EQ(copies.size(), 2u);
  for (const auto& c : copies) EXPECT_EQ(ReadFileText(dir_ / c), "[1]");
  fs::remove_all(dir_);
  WriteManifestFile("[]");
  ASSERT_TRUE(Open());
  EXPECT_TRUE(FilesStartingWith(dir_, "manifests.json.bad-").empty());
}

TEST_F(ModelStoreTest, CatalogueThatCannotBeKeptAsideStopsTheStart) {
  WriteManifestFile("{nope");
  // Every name a copy could take during the next few seconds is taken already.
  const long long now = ::time(nullptr);
  // Covers three consecutive seconds with 100 names each, the plain one and "-1" to "-99", so 300
  // files in all. The clock may tick between reading it and opening the store, so blocking a
  // single second would not be enough.
  for (long long t = now; t < now + 3; ++t) {
    const std::string base = ManifestFile().string() + ".bad-" + std::to_string(t);
    std::ofstream(base) << "earlier";
    for (int n = 1; n < 100; ++n) std::ofstream(base + "-" + std::to_string(n)) << "earlier";
  }
  // Calls NewModelStore directly because Open() would record the expected failure as a test
  // failure.
  auto s = NewModelStore(dir_.string());
  ASSERT_FALSE(s.has_value());
  EXPECT_THAT(s.error().message(), StartsWith("failed keeping a copy of undecodable catalogue " +
                                              ManifestFile().string() + ": "));
  // Refusing to start protects the data: a running store would overwrite the only copy of the
  // catalogue at its first save.
  EXPECT_EQ(ReadManifestFile(), "{nope");
}

TEST_F(ModelStoreTest, BenchmarkResultsReachFileWithNextSave) {
  auto s = Open();
  ASSERT_TRUE(s);
  // Saves once up front so that a real file exists to compare against, instead of the empty string
  // that a missing one reads as.
  ASSERT_OK(s->AddModel(Entry("first")));
  const std::string before = ReadManifestFile();

  auto held = s->GetModel("tarnwick-llama3");
  types::BenchmarkResult r;
  r.ID = "bench-1";
  r.Model = "tarnwick-llama3";
  r.TokensPerSec = 42.5;
  ASSERT_OK(s->AddBenchmarkResult("tarnwick-llama3", r));
  r.ID = "bench-2";
  ASSERT_OK(s->AddBenchmarkResult("tarnwick-llama3", r));

  // Like removal, adding a result needs the model's own name; the alias "llama3" is refused even
  // though GetModel accepts it.
  auto viaAlias = s->AddBenchmarkResult("llama3", r);
  ASSERT_FALSE(viaAlias.has_value());
  EXPECT_EQ(viaAlias.error().message(), "model llama3 not found");

  // The listing changes at once; a snapshot handed out earlier is not disturbed.
  auto now = s->GetModel("default");
  ASSERT_TRUE(now->BenchmarkHistory);
  ASSERT_EQ(now->BenchmarkHistory->size(), 2u);
  EXPECT_EQ((*now->BenchmarkHistory)[0].ID, "bench-1");
  EXPECT_EQ((*now->BenchmarkHistory)[1].ID, "bench-2");
  // Adding a result swaps in a new entry rather than editing the shared one, so a pointer obtained
  // earlier still shows no history. Editing in place would change data under readers that hold it
  // without a lock.
  EXPECT_FALSE(held->BenchmarkHistory);
  // Results alone do not save. They wait in memory until the next change that does, here the
  // AddModel below, and a restart before that would lose them.
  EXPECT_EQ(ReadManifestFile(), before);

  ASSERT_OK(s->AddModel(Entry("second")));
  s.reset();
  auto again = Open();
  ASSERT_TRUE(again);
  auto reloaded = again->GetModel("tarnwick-llama3");
  ASSERT_TRUE(reloaded->BenchmarkHistory);
  ASSERT_EQ(reloaded->BenchmarkHistory->size(), 2u);
  EXPECT_DOUBLE_EQ((*reloaded->BenchmarkHistory)[1].TokensPerSec, 42.5);
}

TEST_F(ModelStoreTest, FailedSaveIsReportedAndChangeStands) {
  auto s = Open();
  ASSERT_TRUE(s);
  // A directory in the file's place: the rename over it fails (even for a privileged user).
  fs::create_directories(ManifestFile() / "blocker");
  auto st = s->AddModel(Entry("kept"));
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(), HasSubstr("rename"));
  // The change in memory is not rolled back when saving fails, so the caller gets an error
  // although the model is already usable.
  EXPECT_EQ(s->GetModel("kept")->Name, "kept");
  // No temporary file is left behind.
  for (const auto& e : fs::directory_iterator(dir_)) {
    EXPECT_EQ(e.path().filename(), "manifests.json");
  }
  // A restart on the unreadable catalogue falls back to the built-in models.
  s.reset();
  auto again = Open();
  ASSERT_TRUE(again);
  // "kept" is missing here because it never reached the disk.
  EXPECT_EQ(Names(*again), kBuiltinNames);
}

// Threads add, annotate, list and remove at the same time. If saves could finish out of order, an
// older snapshot might replace a newer one, so the file is compared with the final catalogue and
// not merely parsed.
TEST_F(ModelStoreTest, ConcurrentChangesLeaveOneWholeLatestSnapshot) {
  auto s = Open();
  ASSERT_TRUE(s);
  constexpr int kThreads = 6;
  constexpr int kRounds = 12;
  // Worker threads only raise this flag; the assertion itself runs on the main thread once they
  // have finished.
  std::atomic<bool> failed{false};
  {
    // The jthread destructors join at the closing brace of this block, so no worker still uses the
    // store when the checks and the reset below run.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kRounds; ++i) {
          // The name carries thread and round, such as "t2-7", so no thread can remove or replace
          // a model that another one is working on, and a failed call points at the store.
          std::string name = "t" + std::to_string(t) + "-" + std::to_string(i);
          if (!s->AddModel(Entry(name, {"alias-" + name}))) failed = true;
          types::BenchmarkResult r;
          r.ID = name;
          if (!s->AddBenchmarkResult(name, r)) failed = true;
          for (const auto& m : s->ListModels()) {
            // A history exists only once a result has been added, so a reader that meets an empty
            // one has seen an entry half updated.
            if (m->BenchmarkHistory && m->BenchmarkHistory->empty()) failed = true;
          }
          // Keep every other model; remove the rest again.
          if (i % 2 == 1 && !s->RemoveModel(name)) failed = true;
        }
      });
    }
  }
  EXPECT_FALSE(failed);
  const auto finalNames = Names(*s);
  // Odd rounds remove their model again, so each thread keeps rounds 0, 2, 4, 6, 8 and 10: (12 +
  // 1) / 2 = 6. With the 4 built-in models that makes 4 + 6 * 6 = 40.
  EXPECT_EQ(finalNames.size(), 4u + kThreads * ((kRounds + 1) / 2));

  // The file decodes as a whole and holds exactly the final catalogue.
  std::optional<std::vector<types::ModelManifest>> fromFile;
  fromFile.emplace();
  ASSERT_TRUE(types::FromJSON(ReadManifestFile(), fromFile).has_value());
  std::vector<std::string> fileNames;
  for (const auto& m : *fromFile) fileNames.push_back(m.Name);
  std::sort(fileNames.begin(), fileNames.end());
  EXPECT_EQ(fileNames, finalNames);
  // Any temporary file that a save left behind would show up here as a second name.
  for (const auto& e : fs::directory_iterator(dir_)) {
    EXPECT_EQ(e.path().filename(), "manifests.json");
  }

  s.reset();
  auto again = Open();
  ASSERT_TRUE(again);
  EXPECT_EQ(Names(*again), finalNames);
  EXPECT_EQ(again->GetModel("alias-t0-0")->Name, "t0-0");
}

// Importing reads one manifest object from a JSON file, registers it with its aliases and saves at
// once, so the name is in manifests.json without a further call.
TEST_F(ModelStoreTest, ImportPackageRegistersManifestFile) {
  auto s = Open();
  ASSERT_TRUE(s);
  const fs::path good = root_ / "pkg.json";
  std::ofstream(good) << R"({"name":"imported","tag":"v2","aliases":["imp"]})";
  ASSERT_OK(s->ImportPackage(good.string()));
  EXPECT_EQ(s->GetModel("imp")->Tag, "v2");
  EXPECT_THAT(ReadManifestFile(), HasSubstr("\"imported\""));

  // Each pair holds the file content and a part of the expected message. A name with a path in it
  // is refused outright rather than shortened to its last element as ModelStem would do.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {R"({"name":"../escape"})", "invalid model name"},
      {R"({"name":""})", "invalid model name"},
      {R"([1,2])", "not a manifest object"},
      {R"({"name":"x","size":"big"})", "invalid model package"},
      {"{", "invalid model package"},
  };
  for (const auto& [content, want] : bad) {
    SCOPED_TRACE(content);
    std::ofstream(good, std::ios::trunc) << content;
    auto st = s->ImportPackage(good.string());
    ASSERT_FALSE(st.has_value());
    EXPECT_THAT(st.error().message(), HasSubstr(want));
  }
  EXPECT_FALSE(s->ImportPackage((root_ / "missing.json").string()).has_value());
  // The package naming "x" failed on its size field, and a rejected package must not leave a
  // partly filled entry behind.
  EXPECT_EQ(s->GetModel("x"), nullptr);
}

TEST(ModelStemTest, FinalElementNeverLeavesTheDirectory) {
  // The path is cleaned first and its last element taken: "a/b/../c" gives "c", and
  // "../../etc/passwd" gives just "passwd", which stays inside the directory it is joined to.
  // "..y" is an ordinary file name, since only an element that is exactly ".." means the parent.
  const std::vector<std::pair<std::string, std::string>> ok = {
      {"model", "model"},       {"org/model", "model"}, {"../../etc/passwd", "passwd"},
      {"/abs/path/m", "m"},     {"a/b/../c", "c"},      {"m/", "m"},
      {"name:tag", "name:tag"}, {"x/..y", "..y"},
  };
  for (const auto& [in, want] : ok) {
    auto stem = ModelStem(in);
    ASSERT_TRUE(stem.has_value()) << in;
    EXPECT_EQ(*stem, want) << in;
  }
  // These have no usable last element: "a/.." cleans to ".", and "../.." still ends in "..". The
  // last one gives its length explicitly because a plain literal would stop at the zero byte and
  // become the valid name "a"; system calls taking C strings would cut it the same way.
  const std::vector<std::string> bad = {"",     ".",     "..",     "/",
                                        "a/..", "../..", "org/..", std::string("a\0b", 3)};
  for (const auto& in : bad) {
    auto stem = ModelStem(in);
    ASSERT_FALSE(stem.has_value()) << in;
    EXPECT_THAT(stem.error().message(), StartsWith("invalid model name"));
  }
}

}  // namespace
}  // namespace tw::storage
