#include "internal/hub/hub_names.h"

#include <gtest/gtest.h>

#include "internal/hub/hub_client.h"
#include "tests/support/temp_dir.h"

namespace tw::hub {
namespace {

TEST(HubNames, ParsesReferences) {
  struct Case {
    std::string_view text;
    std::string_view repo;  // empty: refused
    std::string_view type;
  };
  const Case cases[] = {
      {"hf.co/HuggingFaceTB/SmolLM2-135M-Instruct", "HuggingFaceTB/SmolLM2-135M-Instruct", ""},
      {"hf.co/HuggingFaceTB/SmolLM2-135M-Instruct:q8_0", "HuggingFaceTB/SmolLM2-135M-Instruct",
       "q8_0"},
      {"HF.CO/org/repo:Q4_K_M", "org/repo", "Q4_K_M"},
      {"https://huggingface.co/org/repo.v2/", "org/repo.v2", ""},
      {"hf.co/org", "", ""},             // no repository
      {"hf.co/org/repo/extra", "", ""},  // three segments
      {"hf.co/org/..", "", ""},          // climbs
      {"hf.co/../repo", "", ""},
      {"hf.co/org/re po", "", ""},
      {"hf.co/org/repo:", "", ""},      // empty type
      {"hf.co/org/repo:q8/0", "", ""},  // type with a slash
      {"hf.co/org/repo?x=1", "", ""},
      {"org/repo", "", ""},  // no hub prefix
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    auto ref = ParseHubReference(c.text);
    if (c.repo.empty()) {
      ASSERT_FALSE(ref.has_value());
      EXPECT_TRUE(ref.error().message().starts_with("invalid hub reference "))
          << ref.error().message();
      continue;
    }
    ASSERT_TRUE(ref.has_value()) << ref.error().message();
    EXPECT_EQ(ref->repo, c.repo);
    EXPECT_EQ(ref->type, c.type);
  }
  EXPECT_TRUE(IsHubReference("hf.co/a/b"));
  EXPECT_FALSE(IsHubReference("https://example.com/model.gguf"));
}

TEST(HubNames, CatalogueNames) {
  EXPECT_EQ(CatalogueName("", "HuggingFaceTB/SmolLM2-135M-Instruct", ""), "smollm2-135m-instruct");
  EXPECT_EQ(CatalogueName("", "HuggingFaceTB/SmolLM2-135M-Instruct", "q8_0"),
            "smollm2-135m-instruct-q8_0");
  EXPECT_EQ(CatalogueName("", "HuggingFaceTB/SmolLM2-135M-Instruct", "F16"),
            "smollm2-135m-instruct-f16");
  EXPECT_EQ(CatalogueName("MySmol", "HuggingFaceTB/SmolLM2-135M-Instruct", "q8_0"), "MySmol");
}

TEST(HubNames, ChecksPathsRevisionsAndTypes) {
  for (std::string_view ok : {"config.json", "1_Pooling/config.json", "a b/c.gguf"}) {
    EXPECT_TRUE(CheckRepoPath(ok).has_value()) << ok;
  }
  for (std::string_view bad :
       {"", "/etc/passwd", "../x", "a/../b", "a//b", "a/", "a\\b", "a\nb", "./a"}) {
    EXPECT_FALSE(CheckRepoPath(bad).has_value()) << bad;
  }
  EXPECT_TRUE(CheckRevision("main").has_value());
  EXPECT_TRUE(CheckRevision("refs/pr/1").has_value());
  EXPECT_FALSE(CheckRevision("../main").has_value());
  EXPECT_FALSE(CheckRevision("").has_value());
  EXPECT_FALSE(CheckRevision("a b").has_value());
  EXPECT_EQ(ConversionType("Q8_0"), gguf::WeightType::Q8_0);
  EXPECT_EQ(ConversionType("f16"), gguf::WeightType::F16);
  EXPECT_FALSE(ConversionType("Q4_K_M").has_value());
  EXPECT_EQ(EscapeURLPath("a b/c%d"), "a%20b/c%25d");
  EXPECT_EQ(EscapeURLPath("refs/pr/1", false), "refs%2Fpr%2F1");
}

TEST(HubNames, HubAddressAndTokenFromEnvironment) {
  tw::testing::ScopedEnv env;
  env.Unset("TW_HUB_URL");
  env.Unset("HF_ENDPOINT");
  env.Unset("HF_TOKEN");
  EXPECT_EQ(HubConfigFromEnv().baseURL, "https://huggingface.co");
  EXPECT_EQ(HubConfigFromEnv().token, "");
  env.Set("HF_ENDPOINT", "https://mirror.example/");
  EXPECT_EQ(HubConfigFromEnv().baseURL, "https://mirror.example");
  env.Set("TW_HUB_URL", "http://127.0.0.1:9");
  env.Set("HF_TOKEN", "hf_x");
  EXPECT_EQ(HubConfigFromEnv().baseURL, "http://127.0.0.1:9");
  EXPECT_EQ(HubConfigFromEnv().token, "hf_x");
  env.Set("TW_HUB_URL", "");
  EXPECT_EQ(HubConfigFromEnv().baseURL, "https://mirror.example");
}

TEST(HubNames, OriginsAndRedirectTargets) {
  EXPECT_EQ(URLOrigin("https://HuggingFace.co/a/b"), "https://huggingface.co:443");
  EXPECT_EQ(URLOrigin("http://127.0.0.1:8080?x"), "http://127.0.0.1:8080");
  EXPECT_EQ(URLOrigin("https://user@hf.co:443/"), "https://hf.co:443");
  EXPECT_EQ(URLOrigin("ftp://x/"), "");
  EXPECT_NE(URLOrigin("https://huggingface.co.evil.example/"), URLOrigin("https://huggingface.co"));
  EXPECT_EQ(ResolveLocation("https://h/a/b/c?q", "/x/y"), "https://h/x/y");
  EXPECT_EQ(ResolveLocation("https://h/a/b/c", "d"), "https://h/a/b/d");
  EXPECT_EQ(ResolveLocation("https://h/a", "//cdn/x"), "https://cdn/x");
  EXPECT_EQ(ResolveLocation("https://h/a", "http://o/x"), "http://o/x");
}

}  // namespace
}  // namespace tw::hub
