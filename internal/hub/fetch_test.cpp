#include "internal/hub/fetch.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "internal/hub/hub_client_testing.h"
#include "tests/support/temp_dir.h"

namespace tw::hub {
namespace {

using testing::FakeHub;
using tw::testing::ReadFile;
using tw::testing::TempDir;

constexpr std::string_view kRepo = "org/tiny";

// Every file under `dir`, relative, sorted (hidden and temporary files included).
std::vector<std::string> tree(const std::string& dir, const std::string& prefix = "") {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (e->d_type == DT_DIR) {
      for (auto& sub : tree(dir + "/" + name, prefix + name + "/")) out.push_back(sub);
    } else {
      out.push_back(prefix + name);
    }
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

std::string bytes(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7 % 251);
  return s;
}

class FetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hub.AddFile(std::string(kRepo), "config.json", config, false);
    hub.AddFile(std::string(kRepo), "tokenizer.json", tokenizer, false);
    hub.AddFile(std::string(kRepo), "model.safetensors", weights);
    hub.AddFile(std::string(kRepo), "README.md", "# tiny", false);
  }

  Result<FetchPlan> plan(const HubClient& client) {
    auto listing = client.List(kRepo, "main", KnownFileNames(), nullptr);
    if (!listing) return Fail(listing.error());
    return PlanFetch(*listing, "", "");
  }

  std::string config = R"({"architectures":["LlamaForCausalLM"]})";
  std::string tokenizer = R"({"model":{"type":"BPE"}})";
  std::string weights = bytes(200'000, 3);
  FakeHub hub;
  TempDir dir;
};

TEST_F(FetchTest, FetchesTheNeededFilesWithEveryListingShape) {
  for (auto mode :
       {FakeHub::Listing::kTree, FakeHub::Listing::kRevision, FakeHub::Listing::kNone}) {
    SCOPED_TRACE(static_cast<int>(mode));
    hub.SetListing(mode);
    TempDir out;
    HubClient client({hub.URL(), ""});
    auto p = plan(client);
    ASSERT_TRUE(p.has_value()) << p.error().message();
    EXPECT_EQ(p->kind, RepoKind::kSafetensors);
    std::vector<int64_t> seen;
    FetchOptions opts;
    opts.progress = [&](int64_t done, int64_t total) {
      EXPECT_EQ(total, p->totalBytes);
      seen.push_back(done);
    };
    ASSERT_TRUE(FetchFiles(client, kRepo, "main", p->files, out.Path(), opts).has_value());
    EXPECT_EQ(tree(out.Path()),
              (std::vector<std::string>{"config.json", "model.safetensors", "tokenizer.json"}));
    EXPECT_EQ(ReadFile(out.Join("model.safetensors")), weights);
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_EQ(seen.back(), p->totalBytes);
    EXPECT_EQ(p->totalBytes,
              static_cast<int64_t>(weights.size() + config.size() + tokenizer.size()));
  }
}

TEST_F(FetchTest, ChecksumMismatchFailsAndLeavesNothing) {
  hub.CorruptChecksum("model.safetensors");
  for (auto mode : {FakeHub::Listing::kTree, FakeHub::Listing::kNone}) {
    hub.SetListing(mode);
    HubClient client({hub.URL(), ""});
    auto p = plan(client);
    ASSERT_TRUE(p.has_value());
    auto st = FetchFiles(client, kRepo, "main", p->files, dir.Path(), {});
    ASSERT_FALSE(st.has_value());
    EXPECT_NE(st.error().message().find("failed downloading model.safetensors: checksum mismatch"),
              std::string::npos)
        << st.error().message();
    EXPECT_EQ(tree(dir.Path()), std::vector<std::string>{});
  }
}

TEST_F(FetchTest, ResumesABrokenConnectionWithRange) {
  for (bool ignoreRange : {false, true}) {
    SCOPED_TRACE(ignoreRange);
    hub.IgnoreRange(ignoreRange);
    hub.CutOnce("model.safetensors", 70'000);
    hub.Server().SetHandler(nullptr);  // keeps recording; restored below
    FakeHub fresh;
    fresh.AddFile(std::string(kRepo), "model.safetensors", weights);
    fresh.IgnoreRange(ignoreRange);
    fresh.CutOnce("model.safetensors", 70'000);
    HubClient client({fresh.URL(), ""});
    TempDir out;
    RepoFile f{"model.safetensors", static_cast<int64_t>(weights.size()),
               FakeHub::Sha256Hex(weights)};
    auto st = FetchFiles(client, kRepo, "main", {f}, out.Path(), {});
    ASSERT_TRUE(st.has_value()) << st.error().message();
    EXPECT_EQ(ReadFile(out.Join("model.safetensors")), weights);
    const auto reqs = fresh.Server().Requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].Header("Range"), "");
    EXPECT_EQ(reqs[1].Header("Range"), "bytes=70000-");
  }
}

TEST_F(FetchTest, GatedRepositoryNeedsTheTokenWhichNeverLeavesTheHub) {
  hub.Gate(std::string(kRepo), "hf_good");
  hub.RedirectLFS(true);
  struct Case {
    std::string token;
    std::string error;  // empty: succeeds
  };
  const Case cases[] = {
      {"",
       "the hub refused access to org/tiny (HTTP 401): the repository does not exist, or is "
       "gated or private; check the name, or set HF_TOKEN to a token that may read it"},
      {"hf_bad",
       "the hub refused access to org/tiny (HTTP 403): the repository does not exist, or the "
       "token in HF_TOKEN may not read it"},
      {"hf_good", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    HubClient client({hub.URL(), c.token});
    auto p = plan(client);
    if (!c.error.empty()) {
      ASSERT_FALSE(p.has_value());
      EXPECT_TRUE(p.error().message().starts_with(c.error)) << p.error().message();
      continue;
    }
    ASSERT_TRUE(p.has_value()) << p.error().message();
    TempDir out;
    ASSERT_TRUE(FetchFiles(client, kRepo, "main", p->files, out.Path(), {}).has_value());
    EXPECT_EQ(ReadFile(out.Join("model.safetensors")), weights);
  }
  // The weights came from the storage server, which never saw the token.
  const auto stored = hub.Storage().Requests();
  ASSERT_FALSE(stored.empty());
  for (const auto& r : stored) EXPECT_FALSE(r.HasHeader("Authorization")) << r.target;
  bool hubSawToken = false;
  for (const auto& r : hub.Server().Requests()) {
    hubSawToken = hubSawToken || r.Header("Authorization") == "Bearer hf_good";
  }
  EXPECT_TRUE(hubSawToken);
}

TEST_F(FetchTest, CancelStopsTheTransferAndLeavesNothing) {
  hub.Stall("model.safetensors", 50'000);
  HubClient client({hub.URL(), ""});
  auto p = plan(client);
  ASSERT_TRUE(p.has_value());
  FetchOptions opts;
  opts.ctx = Context::WithCancel(Context::Background());
  opts.progress = [&](int64_t done, int64_t) {
    if (done > 50'000) opts.ctx->Cancel();
  };
  auto st = FetchFiles(client, kRepo, "main", p->files, dir.Path(), opts);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "failed downloading model.safetensors: context canceled");
  EXPECT_EQ(tree(dir.Path()), std::vector<std::string>{});
}

TEST_F(FetchTest, MissingRepositoryAndFile) {
  HubClient client({hub.URL(), ""});
  for (auto mode : {FakeHub::Listing::kTree, FakeHub::Listing::kNone}) {
    hub.SetListing(mode);
    auto listing = client.List("org/absent", "main", KnownFileNames(), nullptr);
    ASSERT_FALSE(listing.has_value());
    EXPECT_EQ(listing.error().message(),
              "repository org/absent at revision main was not found on " + hub.URL());
  }
  RepoFile ghost{"ghost.safetensors", 10, ""};
  auto st = FetchFiles(client, kRepo, "main", {ghost}, dir.Path(), {});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "failed downloading ghost.safetensors: not found on the hub");
}

TEST(PlanFetch, ChoosesFilesByKind) {
  auto listing = [](std::vector<std::string> names) {
    RepoListing l;
    for (auto& n : names) l.files.push_back({n, 10, ""});
    return l;
  };
  auto paths = [](const FetchPlan& p) {
    std::vector<std::string> out;
    for (const auto& f : p.files) out.push_back(f.path);
    return out;
  };
  const auto chat = listing({"config.json", "tokenizer.json", "tokenizer_config.json",
                             "model.safetensors", "onnx/model.safetensors", "README.md"});
  auto p = PlanFetch(chat, "q8_0", "");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(paths(*p), (std::vector<std::string>{"config.json", "tokenizer.json",
                                                 "tokenizer_config.json", "model.safetensors"}));
  EXPECT_EQ(p->totalBytes, 40);
  EXPECT_FALSE(PlanFetch(chat, "Q4_K_M", "").has_value());

  const auto sharded =
      listing({"config.json", "tokenizer.json", "model.safetensors.index.json",
               "model-00001-of-00002.safetensors", "model-00002-of-00002.safetensors"});
  p = PlanFetch(sharded, "", "");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(paths(*p).size(), 5u);

  const auto st = listing({"config.json", "tokenizer.json", "model.safetensors", "modules.json",
                           "sentence_bert_config.json", "1_Pooling/config.json", "vocab.txt"});
  p = PlanFetch(st, "", "");
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE(p->sentenceTransformers);
  EXPECT_EQ(paths(*p), (std::vector<std::string>{
                           "config.json", "tokenizer.json", "model.safetensors", "modules.json",
                           "sentence_bert_config.json", "1_Pooling/config.json"}));

  const auto ggufs = listing({"README.md", "tiny-q4_k_m.gguf", "tiny-Q8_0.gguf", "tiny-q4_k.gguf",
                              "big-00001-of-00002.gguf"});
  struct Case {
    std::string type, file, chosen;  // chosen empty: refused
  };
  const Case cases[] = {
      {"", "", "tiny-q4_k_m.gguf"},
      {"Q8_0", "", "tiny-Q8_0.gguf"},
      {"q4_k", "", "tiny-q4_k.gguf"},
      {"Q5_K_M", "", ""},
      {"", "tiny-Q8_0.gguf", "tiny-Q8_0.gguf"},
      {"", "README.md", ""},
      {"", "absent.gguf", ""},
      {"", "big-00001-of-00002.gguf", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + "|" + c.file);
    auto g = PlanFetch(ggufs, c.type, c.file);
    if (c.chosen.empty()) {
      EXPECT_FALSE(g.has_value());
      continue;
    }
    ASSERT_TRUE(g.has_value()) << g.error().message();
    EXPECT_EQ(g->kind, RepoKind::kGGUF);
    EXPECT_EQ(g->ggufFile, c.chosen);
  }
  EXPECT_FALSE(PlanFetch(listing({"tokenizer.json", "README.md"}), "", "").has_value());
  EXPECT_FALSE(PlanFetch(listing({"config.json", "model.safetensors"}), "", "").has_value());
}

TEST_F(FetchTest, CacheKeepsWhatItHasAndFetchesTheRest) {
  tw::testing::ScopedEnv env;
  env.Set("XDG_CACHE_HOME", dir.Path());
  EXPECT_EQ(CacheDir(), dir.Path() + "/tarnwick");
  HubClient client({hub.URL(), ""});
  CacheFetchOptions opts;
  opts.only = {"config.json", "tokenizer.json"};
  auto folder = FetchToCache(client, kRepo, opts);
  ASSERT_TRUE(folder.has_value()) << folder.error().message();
  EXPECT_EQ(*folder, dir.Path() + "/tarnwick/hub/org--tiny/main");
  EXPECT_EQ(tree(*folder), (std::vector<std::string>{"config.json", "tokenizer.json"}));
  auto resolves = [&] {
    size_t n = 0;
    for (const auto& r : hub.Server().Requests())
      n += r.path.find("/resolve/") != std::string::npos;
    return n;
  };
  EXPECT_EQ(resolves(), 2u);
  folder = FetchToCache(client, kRepo, {});
  ASSERT_TRUE(folder.has_value()) << folder.error().message();
  EXPECT_EQ(tree(*folder),
            (std::vector<std::string>{"config.json", "model.safetensors", "tokenizer.json"}));
  EXPECT_EQ(resolves(), 3u);  // only the weights were new
  opts.only = {"absent.json"};
  EXPECT_FALSE(FetchToCache(client, kRepo, opts).has_value());
}

}  // namespace
}  // namespace tw::hub
