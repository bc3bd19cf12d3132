// Pulls from a fake hub on 127.0.0.1 into a model store in a temporary folder.

#include "internal/hub/pull.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "internal/gguf/gguf.h"
#include "internal/hub/convert.h"
#include "internal/hub/hub_client_testing.h"
#include "internal/hub/pull_defaults.h"
#include "internal/hub/tiny_repos_testing.h"
#include "tests/support/temp_dir.h"

namespace tw::hub {
namespace {

using testing::FakeHub;
using testing::TinyRepoFiles;
using tw::testing::ReadFile;
using tw::testing::ScopedEnv;
using tw::testing::TempDir;

std::vector<std::string> entriesOf(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

class PullTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.Set("XDG_CACHE_HOME", cache.Path());
    auto s = storage::NewModelStore(models.Path());
    ASSERT_TRUE(s.has_value()) << s.error().message();
    store = std::move(*s);
  }

  void addRepo(const std::string& repo, std::string_view architecture) {
    for (auto& [path, content] : TinyRepoFiles(architecture)) {
      hub.AddFile(repo, path, content, path.ends_with(".safetensors"));
    }
  }

  std::expected<PreparedPull, PullError> prepare(const std::string& reference,
                                                 const std::string& name = "") {
    auto target = ResolvePullTarget(name, reference, "", "", "");
    if (!target) return std::unexpected(PullError{PullFault::kInvalid, target.error()});
    return PreparePull(client, *target, Context::Background());
  }

  // How many times the hub was asked for `path`'s content.
  size_t fetchesOf(const std::string& path) {
    size_t n = 0;
    for (const auto& r : hub.Server().Requests()) {
      n += r.method == "GET" && r.path.ends_with("/resolve/main/" + path);
    }
    return n;
  }

  // Files of the model folder other than the catalogue.
  std::vector<std::string> modelFiles() {
    std::vector<std::string> out;
    for (auto& n : entriesOf(models.Path())) {
      if (n != "manifests.json") out.push_back(n);
    }
    return out;
  }

  TempDir cache, models;
  ScopedEnv env;
  FakeHub hub;
  HubClient client{{hub.URL(), ""}};
  std::unique_ptr<storage::ModelStore> store;
};

TEST_F(PullTest, ConvertsEachArchitectureAndRegistersItFromTheFile) {
  struct Case {
    std::string architecture, reference, name, quantization, arch, capability;
  };
  const Case cases[] = {
      {"LlamaForCausalLM", "hf.co/org/Tiny-Llama", "tiny-llama", "Q8_0", "llama", "general"},
      {"Qwen2ForCausalLM", "hf.co/org/tiny-qwen:f16", "tiny-qwen-f16", "F16", "qwen2", "general"},
      {"BertModel", "hf.co/org/tiny-bert", "tiny-bert", "F16", "bert", "embeddings"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.architecture);
    const std::string repo = c.reference.substr(6, c.reference.find(':') - 6);
    addRepo(repo, c.architecture);
    auto p = prepare(c.reference);
    ASSERT_TRUE(p.has_value()) << p.error().error.message();
    EXPECT_EQ(p->catalogueName, c.name);
    std::vector<int64_t> seen;
    std::string converting;
    RunPullOptions o;
    o.progress = [&](int64_t done, int64_t total) {
      EXPECT_EQ(total, p->plan.totalBytes);
      seen.push_back(done);
    };
    o.converting = [&](gguf::WeightType t) { converting = gguf::LayoutOf(t).name; };
    auto st = RunPull(client, *p, *store, o);
    ASSERT_TRUE(st.has_value()) << st.error().message();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), p->plan.totalBytes);
    EXPECT_EQ(converting, c.quantization);

    const std::string path = models.Join(c.name + ".gguf");
    auto entry = store->GetModel(c.name);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->Quantization, c.quantization);
    EXPECT_EQ(entry->Architecture, c.arch);
    ASSERT_TRUE(entry->Capabilities.has_value());
    EXPECT_EQ(*entry->Capabilities, std::vector<types::ModelCapability>{c.capability});
    const std::string bytes = ReadFile(path);
    EXPECT_EQ(entry->Size, static_cast<int64_t>(bytes.size()));
    EXPECT_EQ(entry->ChecksumSHA256, FakeHub::Sha256Hex(bytes));
    auto file = gguf::File::Open(path);
    ASSERT_TRUE(file.has_value()) << file.error().message();
    EXPECT_EQ((*file)->GetString("general.architecture"), c.arch);
  }
  // Only the published files and the catalogue are in the model folder.
  EXPECT_EQ(modelFiles(),
            (std::vector<std::string>{"tiny-bert.gguf", "tiny-llama.gguf", "tiny-qwen-f16.gguf"}));
}

TEST_F(PullTest, ASecondTypeOfOneRepositoryFetchesNothingAgain) {
  addRepo("org/tiny", "LlamaForCausalLM");
  for (const std::string ref : {"hf.co/org/tiny:q8_0", "hf.co/org/tiny:q4_0"}) {
    auto p = prepare(ref);
    ASSERT_TRUE(p.has_value()) << p.error().error.message();
    ASSERT_TRUE(RunPull(client, *p, *store, {}).has_value());
  }
  EXPECT_EQ(fetchesOf("model.safetensors"), 1u);
  EXPECT_EQ(store->GetModel("tiny-q4_0")->Quantization, "Q4_0");
  EXPECT_EQ(store->GetModel("tiny-q8_0")->Quantization, "Q8_0");
}

TEST_F(PullTest, RefusalsComeBeforeAnyWeightIsFetched) {
  addRepo("org/neox", "GPTNeoXForCausalLM");
  addRepo("org/gated", "LlamaForCausalLM");
  hub.Gate("org/gated", "hf_secret");
  hub.AddFile("org/ggufs", "tiny-Q8_0.gguf", "GGUF");
  struct Case {
    std::string reference, file;
    PullFault fault;
    std::string error;
  };
  const Case cases[] = {
      {"org/neox", "", PullFault::kInvalid, "unsupported architecture GPTNeoXForCausalLM"},
      {"org/gated", "", PullFault::kRefused,
       "the hub refused access to org/gated (HTTP 401): the repository does not exist, or is "
       "gated or private; check the name, or set HF_TOKEN to a token that may read it"},
      {"org/absent", "", PullFault::kNotFound,
       "repository org/absent at revision main was not found on " + hub.URL()},
      {"org/ggufs", "absent.gguf", PullFault::kInvalid,
       "repository org/ggufs: the repository has no file absent.gguf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reference);
    auto target = ResolvePullTarget("", c.reference, "", c.file, "");
    ASSERT_TRUE(target.has_value());
    auto p = PreparePull(client, *target, Context::Background());
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().fault, c.fault);
    EXPECT_EQ(p.error().error.message(), c.error);
  }
  EXPECT_EQ(fetchesOf("model.safetensors"), 0u);
  EXPECT_EQ(modelFiles(), std::vector<std::string>{});
}

TEST_F(PullTest, FailuresLeaveNoEntryAndNoFile) {
  addRepo("org/tiny", "LlamaForCausalLM");
  hub.CorruptChecksum("model.safetensors");
  auto p = prepare("org/tiny");
  ASSERT_TRUE(p.has_value()) << p.error().error.message();
  auto st = RunPull(client, *p, *store, {});
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message().find("failed downloading model.safetensors: checksum mismatch"),
            std::string::npos)
      << st.error().message();
  EXPECT_EQ(store->GetModel("tiny"), nullptr);
  EXPECT_EQ(modelFiles(), std::vector<std::string>{});
  // The cache keeps only what was checked.
  auto folder = CacheFolder("org/tiny", "main");
  ASSERT_TRUE(folder.has_value());
  EXPECT_EQ(entriesOf(*folder), std::vector<std::string>{"config.json"});
}

TEST_F(PullTest, ABrokenTransferResumesAndACancelLeavesNothing) {
  addRepo("org/tiny", "LlamaForCausalLM");
  hub.CutOnce("model.safetensors", 3000);
  auto p = prepare("org/tiny");
  ASSERT_TRUE(p.has_value());
  ASSERT_TRUE(RunPull(client, *p, *store, {}).has_value());
  bool resumed = false;
  for (const auto& r : hub.Server().Requests()) resumed |= r.Header("Range") == "bytes=3000-";
  EXPECT_TRUE(resumed);

  addRepo("org/slow", "LlamaForCausalLM");
  hub.Stall("model.safetensors", 2000);
  auto slow = prepare("org/slow");
  ASSERT_TRUE(slow.has_value());
  RunPullOptions o;
  o.ctx = Context::WithCancel(Context::Background());
  int64_t weights = 0;
  for (const auto& f : slow->plan.files) weights += f.path == "model.safetensors" ? f.size : 0;
  // Cancelled once the weights have sent what the stall lets through.
  o.progress = [&](int64_t done, int64_t total) {
    if (done >= total - weights + 2000) o.ctx->Cancel();
  };
  auto st = RunPull(client, *slow, *store, o);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "failed downloading model.safetensors: context canceled");
  EXPECT_EQ(store->GetModel("slow"), nullptr);
  EXPECT_EQ(modelFiles(), std::vector<std::string>{"tiny.gguf"});
}

TEST_F(PullTest, AGGUFFileIsTakenAsItIsAndDescribedFromItself) {
  // Real GGUF files of two types, converted from a tiny folder.
  TempDir folder;
  for (auto& [path, content] : TinyRepoFiles("LlamaForCausalLM")) folder.WriteFile(path, content);
  std::map<std::string, std::string> ggufs;
  for (auto type : {gguf::WeightType::Q8_0, gguf::WeightType::F16}) {
    const std::string out = folder.Join("out.gguf");
    ASSERT_TRUE(ConvertModelFolder(folder.Path(), type, out).has_value());
    ggufs[std::string(gguf::LayoutOf(type).name)] = ReadFile(out);
  }
  hub.AddFile("org/ggufs", "tiny-Q8_0.gguf", ggufs["Q8_0"]);
  hub.AddFile("org/ggufs", "tiny-F16.gguf", ggufs["F16"]);
  hub.AddFile("org/junk", "junk-Q4_K_M.gguf", "GGUF but nothing a reader takes");
  struct Case {
    std::string reference, name, quantization;  // quantization empty: the pull fails
  };
  const Case cases[] = {{"hf.co/org/ggufs:Q8_0", "ggufs-q8_0", "Q8_0"},
                        {"hf.co/org/ggufs:f16", "ggufs-f16", "F16"},
                        {"hf.co/org/junk", "junk", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reference);
    auto p = prepare(c.reference);
    ASSERT_TRUE(p.has_value()) << p.error().error.message();
    EXPECT_EQ(p->catalogueName, c.name);
    auto st = RunPull(client, *p, *store, {});
    if (c.quantization.empty()) {
      ASSERT_FALSE(st.has_value());
      EXPECT_TRUE(st.error().message().starts_with(
          "junk-Q4_K_M.gguf is not a GGUF model this server can run: invalid model file"))
          << st.error().message();
      EXPECT_EQ(store->GetModel(c.name), nullptr);
      continue;
    }
    ASSERT_TRUE(st.has_value()) << st.error().message();
    const std::string bytes = ReadFile(models.Join(c.name + ".gguf"));
    EXPECT_EQ(bytes, ggufs[c.quantization]);
    auto entry = store->GetModel(c.name);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->ChecksumSHA256, FakeHub::Sha256Hex(bytes));
    EXPECT_EQ(entry->Quantization, c.quantization);
    EXPECT_EQ(entry->Architecture, "llama");
    EXPECT_EQ(entry->ContextWindow, 256);
    EXPECT_TRUE(entry->GGUF.has_value());
  }
  EXPECT_EQ(modelFiles(), (std::vector<std::string>{"ggufs-f16.gguf", "ggufs-q8_0.gguf"}));
}

// A pull killed while converting leaves only temporary files, which the next start removes.
TEST_F(PullTest, KillDuringConversionLeavesNothingAfterRestart) {
  addRepo("org/tiny", "LlamaForCausalLM");
  auto p = prepare("org/tiny");
  ASSERT_TRUE(p.has_value());
  // Fetch the files first, so that the child only converts (it makes no request).
  CacheFetchOptions fetch;
  ASSERT_TRUE(FetchToCache(client, "org/tiny", fetch).has_value());

  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    RunPullOptions o;
    o.convertProgress = [&](size_t, size_t) {
      const char c = 'x';
      (void)!::write(ready[1], &c, 1);
      for (;;) ::pause();
    };
    (void)RunPull(client, *p, *store, o);
    ::_exit(0);
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));

  const auto left = modelFiles();
  ASSERT_EQ(left.size(), 1u);  // the conversion's temporary file
  EXPECT_NE(left[0].find(".tiny.gguf.part-"), std::string::npos) << left[0];

  store.reset();
  auto restarted = storage::NewModelStore(models.Path());
  ASSERT_TRUE(restarted.has_value());
  EXPECT_EQ((*restarted)->GetModel("tiny"), nullptr);
  EXPECT_EQ(modelFiles(), std::vector<std::string>{});
}

TEST_F(PullTest, DefaultModelsAreFetchedOnceAndAnUnreachableHubIsAWarning) {
  addRepo("org/chat", "LlamaForCausalLM");
  addRepo("org/embed", "BertModel");
  const std::vector<std::string> refs = {"hf.co/org/chat", "hf.co/org/embed"};
  std::vector<std::string> said;
  auto say = [&](const std::string& line) { said.push_back(line); };
  auto first = EnsureModels(client, *store, refs, say);
  ASSERT_EQ(first.size(), 2u);
  for (const auto& o : first) {
    EXPECT_TRUE(o.pulled) << o.reference << ": " << o.warning;
  }
  EXPECT_EQ(store->GetModel("embed")->Quantization, "F16");
  const size_t asked = hub.Server().Requests().size();
  auto second = EnsureModels(client, *store, refs, say);
  for (const auto& o : second) EXPECT_TRUE(o.present) << o.reference;
  EXPECT_EQ(hub.Server().Requests().size(), asked);  // nothing asked again

  // A weights file that went missing is fetched again; a hub that cannot be reached warns.
  ASSERT_EQ(::unlink(models.Join("chat.gguf").c_str()), 0);
  HubClient gone({"http://127.0.0.1:1", ""});
  auto third = EnsureModels(gone, *store, refs, say);
  ASSERT_EQ(third.size(), 2u);
  EXPECT_FALSE(third[0].pulled);
  EXPECT_FALSE(third[0].warning.empty());
  EXPECT_TRUE(third[1].present);
  EXPECT_TRUE(said.back().starts_with("embed is present"));
  EXPECT_TRUE(said[said.size() - 2].starts_with("warning: could not fetch hf.co/org/chat: "));
}

TEST(PullTargetTest, FieldsAndReferences) {
  struct Case {
    std::string name, repo, revision, file, quantization;
    std::string wantRepo, wantName, wantType, wantRevision;  // wantRepo empty: refused
  };
  const Case cases[] = {
      {"hf.co/Org/Repo:Q8_0", "", "", "", "", "Org/Repo", "", "Q8_0", "main"},
      {"mine", "hf.co/Org/Repo:f16", "v1", "", "", "Org/Repo", "mine", "f16", "v1"},
      {"mine", "Org/Repo", "", "", "q4_0", "Org/Repo", "mine", "q4_0", "main"},
      {"", "https://huggingface.co/Org/Repo", "", "", "", "Org/Repo", "", "", "main"},
      {"", "Org/../x", "", "", "", "", "", "", ""},
      {"", "Org/Repo", "../main", "", "", "", "", "", ""},
      {"", "Org/Repo", "", "../x.gguf", "", "", "", "", ""},
      {"", "Org/Repo", "", "", "q8 0", "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + "|" + c.repo);
    auto s = ResolvePullTarget(c.name, c.repo, c.revision, c.file, c.quantization);
    if (c.wantRepo.empty()) {
      EXPECT_FALSE(s.has_value());
      continue;
    }
    ASSERT_TRUE(s.has_value()) << s.error().message();
    EXPECT_EQ(s->repo, c.wantRepo);
    EXPECT_EQ(s->name, c.wantName);
    EXPECT_EQ(s->type, c.wantType);
    EXPECT_EQ(s->revision, c.wantRevision);
  }
  EXPECT_TRUE(IsHubPull("hf.co/a/b", ""));
  EXPECT_TRUE(IsHubPull("x", "a/b"));
  EXPECT_FALSE(IsHubPull("tarnwick-coder", ""));
}

}  // namespace
}  // namespace tw::hub
